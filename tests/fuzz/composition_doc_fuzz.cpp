// The "composition/1" reader: any text reads or gives one error whose
// position lies inside the text; a dependency line likewise.
#include "tessoran/compose/document.hpp"
#include "tessoran/compose/position.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace compose = tessoran::compose;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  auto doc = compose::read_document(text);
  if (!doc) {
    QL_FUZZ_CHECK(!doc.error().display.empty());
    if (doc.error().offset) {
      QL_FUZZ_CHECK(*doc.error().offset <= size);
      QL_FUZZ_CHECK(compose::line_col(text, *doc.error().offset).has_value());
    }
  }
  auto dep = compose::read_dependency_line(text);
  if (!dep) QL_FUZZ_CHECK(!dep.error().display.empty());
  return 0;
}
