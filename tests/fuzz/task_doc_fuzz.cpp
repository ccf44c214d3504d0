// The task document readers (fields, title, headline, code-span paths,
// repository mentions, cited pull requests) on arbitrary text: they never
// fail, and what they give keeps its shape.
#include <algorithm>
#include <string>

#include "lib/text/text.hpp"
#include "server/work/task_scan.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace s = quillory::surface;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  if (!qy::text::is_valid_utf8(text)) text = {};  // documents that are not UTF-8 are skipped before these run
  for (const auto& [k, v] : s::fields(text)) {
    QL_FUZZ_CHECK(!k.empty() && k.size() <= 24 && k.find(' ') == std::string::npos);
    QL_FUZZ_CHECK(k == qy::text::ascii_lower(k));
    QL_FUZZ_CHECK(!v.empty());
  }
  if (auto t = s::title_of(text)) QL_FUZZ_CHECK(!t->empty());
  const std::string h = s::headline(text);
  QL_FUZZ_CHECK(qy::text::is_valid_utf8(h));
  if (h.find(' ') != std::string::npos) {
    // Past the first word the cut keeps to 48 bytes (the mark excepted).
    std::string body = h;
    if (body.ends_with("\u2026")) body.resize(body.size() - 3);
    QL_FUZZ_CHECK(body.size() <= 48);
  }
  for (const auto& p : s::code_span_paths(text)) QL_FUZZ_CHECK(p.starts_with("/") || p.starts_with("~/"));
  auto repos = s::repos_of(text);
  for (const auto& r : repos) QL_FUZZ_CHECK(std::count(r.begin(), r.end(), '/') == 1 && !r.starts_with("/") && !r.ends_with("/"));
  auto prs = s::cited_prs(text);
  std::sort(prs.begin(), prs.end());
  QL_FUZZ_CHECK(std::adjacent_find(prs.begin(), prs.end()) == prs.end());
  return 0;
}
