// The strict JSON reader: a value it reads must write out and read back
// the same, and skipping a value must accept exactly what reading accepts.
#include <nlohmann/json.hpp>

#include "lib/json/reader.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

template <class J>
bool read_whole(std::string_view text, J& out) {
  qy::json::Reader r(text);
  bool ok = r.read_value(out) && r.finish();
  if (!ok) QL_FUZZ_CHECK(!r.error().empty());
  return ok;
}

template <class J>
void round_trip(std::string_view text, bool skip_ok) {
  J value;
  bool ok = read_whole(text, value);
  QL_FUZZ_CHECK(ok == skip_ok);
  if (!ok) return;
  std::string again = value.dump();
  J back;
  QL_FUZZ_CHECK(read_whole(again, back));
  QL_FUZZ_CHECK(back == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  bool skip_ok;
  {
    qy::json::Reader r(text);
    skip_ok = r.skip_value() && r.finish();
  }
  round_trip<nlohmann::json>(text, skip_ok);
  round_trip<nlohmann::ordered_json>(text, skip_ok);
  return 0;
}
