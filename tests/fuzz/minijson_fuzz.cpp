// The deployment plug-ins' JSON reader on any bytes: it never crashes or
// recurses past its depth limit, and a document it reads writes back as
// text that reads to the same writing.
#include "plugins/common/kit/minijson.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qy::plugin::kit::Json;
  Json v = Json::parse(qy::fuzz::text(data, size));
  if (v.is_error()) return 0;
  std::string once = v.json();
  Json back = Json::parse(once);
  QL_FUZZ_CHECK(!back.is_error());
  QL_FUZZ_CHECK(back.json() == once);
  return 0;
}
