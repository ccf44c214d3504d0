// Archive extraction: the first byte picks the file name (each suffix of
// the reader table, and one that no reader takes), the rest is the file.
// Whatever the bytes, extraction answers a result or an error, and a
// result keeps its invariants. Small bounds keep each run quick.
#include "server/archives/extract.hpp"
#include "lib/text/text.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace archive = quillory::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {"a.tar.gz", "a.tgz",   "a.tar.bz2", "a.tbz", "a.tar.xz", "a.txz",
                                       "a.tar",    "a.zip",   "a.gz",      "a.bz2", "a.xz",     "a.txt"};
  const std::string name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  archive::Limits lim;
  lim.max_entries = 1000;
  lim.max_decoded = 8 << 20;
  lim.xz_memory = 64 << 20;
  lim.max_single = 4 << 20;
  lim.max_text = 4 << 20;
  auto r = archive::extract(qy::fuzz::text(data + 1, size - 1), name, lim);
  if (!r) {
    QL_FUZZ_CHECK(!r.error().empty());
    return 0;
  }
  QL_FUZZ_CHECK(r->entry_count == r->entries.size());
  QL_FUZZ_CHECK(r->entries.size() <= lim.max_entries);
  std::uint64_t text = 0;
  for (const auto& e : r->entries) {
    QL_FUZZ_CHECK(qy::text::is_valid_utf8(e.path));
    if (e.is_dir) QL_FUZZ_CHECK(e.size == 0 && !e.content);
    if (e.content) {
      QL_FUZZ_CHECK(qy::text::is_valid_utf8(*e.content));
      text += e.content->size();
    }
    (void)archive::is_text(e);
  }
  QL_FUZZ_CHECK(text <= lim.max_text);
  // The session file form reads back to the same record.
  auto back = archive::read_archive_result(archive::write_archive_result(*r, true));
  QL_FUZZ_CHECK(back.has_value());
  QL_FUZZ_CHECK(archive::write_archive_result(*back, false) == archive::write_archive_result(*r, false));
  return 0;
}
