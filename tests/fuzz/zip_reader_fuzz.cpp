// The zip central-directory reader: any bytes open or are refused, and no
// member ever delivers more than it declares or than the limit asked.
#include "lib/archive/zip_reader.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = qy::archive::ZipReader::open(qy::fuzz::text(data, size), 4096);
  if (!r) return 0;
  QL_FUZZ_CHECK(r->members().size() <= 4096);
  for (std::size_t i = 0; i < r->members().size(); ++i) {
    const auto& m = r->members()[i];
    const auto checked = r->check(i);
    const auto d = r->read(i, 1 << 20);
    QL_FUZZ_CHECK(d.bytes.size() <= m.size && d.bytes.size() <= (1u << 20));
    if (!checked) QL_FUZZ_CHECK(d.error.has_value() && d.bytes.empty());
  }
  return 0;
}
