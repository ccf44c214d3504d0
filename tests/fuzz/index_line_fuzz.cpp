// Lines of the spool index: any text parses line by line, and a record
// that reads writes back as one line that reads to the same record.
#include "server/model/index.hpp"
#include "server/model/records.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace model = quillory::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  auto records = quillory::handlers::parse_index_text(text);
  for (const auto& r : records) {
    std::string line = model::write_paste_index(r);
    QL_FUZZ_CHECK(line.find('\n') == std::string::npos);
    auto back = model::read_paste_index(line);
    QL_FUZZ_CHECK(back.has_value());
    QL_FUZZ_CHECK(*back == r);
  }
  if (auto r = model::read_paste_index(text)) {
    auto back = model::read_paste_index(model::write_paste_index(*r));
    QL_FUZZ_CHECK(back.has_value());
    QL_FUZZ_CHECK(*back == *r);
  }
  return 0;
}
