// The task-posts.json reader (the cached attachment scan): whatever it
// reads writes out and reads back to the same text.
#include <string>

#include "server/work/attachment_scan.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ta = quillory::task_attachments;
  auto s = ta::read_scan(qy::fuzz::text(data, size));
  if (!s) {
    QL_FUZZ_CHECK(!s.error().empty());
    return 0;
  }
  const std::string out = ta::write_scan(*s);
  auto back = ta::read_scan(out);
  QL_FUZZ_CHECK(back.has_value());
  QL_FUZZ_CHECK(ta::write_scan(*back) == out);
  return 0;
}
