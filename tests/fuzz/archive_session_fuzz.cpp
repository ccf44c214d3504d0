// Session files: any text reads as a session record or is refused, and a
// record that reads writes back (pretty and compact) to one that reads the same.
#include "server/archives/extract.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace archive = quillory::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = archive::read_archive_result(qy::fuzz::text(data, size));
  if (!r) return 0;
  const std::string compact = archive::write_archive_result(*r, false);
  auto back = archive::read_archive_result(archive::write_archive_result(*r, true));
  QL_FUZZ_CHECK(back.has_value());
  QL_FUZZ_CHECK(archive::write_archive_result(*back, false) == compact);
  return 0;
}
