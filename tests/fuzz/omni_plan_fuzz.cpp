// The stored-plan reader on arbitrary files: a value or a "stored plan: "
// error; a value written out and read again is the same value.
#include "lib/json/writer.hpp"
#include "server/federated/omnisearch_plan.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace os = quillory::omnisearch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto plan = os::read_stored_plan(qy::fuzz::text(data, size));
  if (!plan) {
    QL_FUZZ_CHECK(plan.error().starts_with("stored plan: "));
    return 0;
  }
  std::string pretty = qy::json::dump(*plan, qy::json::Style::pretty);
  auto back = os::read_stored_plan(pretty);
  QL_FUZZ_CHECK(back.has_value());
  QL_FUZZ_CHECK(qy::json::dump(*back) == qy::json::dump(*plan));
  return 0;
}
