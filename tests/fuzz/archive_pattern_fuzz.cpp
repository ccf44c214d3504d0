// Pattern selection: the first line is the pattern, every further line a
// path (a final "/" makes a directory). Any pattern selects a sorted
// subset of the files; the glob matcher never fails.
#include <algorithm>

#include "server/archives/patterns.hpp"
#include "lib/text/text.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace au = quillory::archive_utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = qy::text::utf8_lossy(qy::fuzz::text(data, size));
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::vector<quillory::archive::ArchiveEntry> entries;
  for (std::size_t i = 1; i < lines.size() && i < 512; ++i)
    entries.push_back({lines[i], 1, lines[i].ends_with('/'), std::nullopt});
  const auto store = au::PatternStore::from_archive_entries(entries);
  const auto picked = store.select(lines[0]);
  QL_FUZZ_CHECK(picked.size() <= store.files.size());
  QL_FUZZ_CHECK(std::is_sorted(picked.begin(), picked.end(),
                               [](const au::FilePattern& a, const au::FilePattern& b) { return a.path < b.path; }));
  for (const auto& e : entries) (void)au::glob_match(lines[0], e.path);
  return 0;
}
