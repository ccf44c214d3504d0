// The task-attachments.json reader (the hand-filed list): whatever it reads
// writes out and reads back to the same text.
#include <string>

#include "server/work/manual_attachments.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ta = quillory::task_attachments;
  auto l = ta::read_manual(qy::fuzz::text(data, size));
  if (!l) {
    QL_FUZZ_CHECK(!l.error().empty());
    return 0;
  }
  const std::string out = ta::write_manual(*l);
  auto back = ta::read_manual(out);
  QL_FUZZ_CHECK(back.has_value());
  QL_FUZZ_CHECK(ta::write_manual(*back) == out);
  return 0;
}
