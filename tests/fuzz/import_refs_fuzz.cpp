// The reference import's walk over another catalogue's lines. Every line it
// makes reads back as an index record with a clean id and a trimmed CID,
// points into the destination spool, and the counts add up.
#include <string>
#include <unordered_set>

#include "server/cids/index_rows.hpp"
#include "server/model/records.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  std::unordered_set<std::string> known{"known"};
  auto plan = quillory::ipfs_refs::plan_import(text, known, "/spool", 1000);
  const auto& c = plan.counts;
  QL_FUZZ_CHECK(c.added + c.already_present + c.without_cid + c.invalid <= c.scanned);
  std::string_view rest = plan.lines;
  std::uint64_t lines = 0;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    QL_FUZZ_CHECK(nl != std::string_view::npos);
    auto rec = quillory::model::read_paste_index(rest.substr(0, nl));
    QL_FUZZ_CHECK(rec.has_value());
    QL_FUZZ_CHECK(quillory::ipfs_refs::acceptable_id(rec->id));
    QL_FUZZ_CHECK(rec->uucp_path == "/spool/" + rec->id + ".txt");
    QL_FUZZ_CHECK(rec->ipfs_cid && !rec->ipfs_cid->empty());
    rest = rest.substr(nl + 1);
    ++lines;
  }
  QL_FUZZ_CHECK(lines == c.added);
  return 0;
}
