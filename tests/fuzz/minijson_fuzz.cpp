// The deployment plug-ins' JSON reader on any bytes: it never crashes or
// recurses past its depth limit, a document it reads writes back as text
// that reads to the same writing, and the cursor walks exactly the
// documents the reader reads (skipping checks them the same way).
#include "plugins/common/kit/minijson.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using qy::plugin::kit::Json;
using qy::plugin::kit::JsonCursor;
using qy::plugin::kit::q;

// The value at the cursor written back, containers entered through it.
std::string walk(JsonCursor& c) {
  if (c.begin_object()) {
    std::string out = "{";
    while (auto key = c.next_key()) {
      out += (out.size() > 1 ? "," : "") + q(*key) + ":" + walk(c);
      if (c.failed()) return {};
    }
    return out + "}";
  }
  if (c.begin_array()) {
    std::string out = "[";
    while (c.next_item()) {
      out += (out.size() > 1 ? "," : "") + walk(c);
      if (c.failed()) return {};
    }
    return out + "]";
  }
  return c.failed() ? std::string() : c.value().json();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  Json v = Json::parse(text);
  JsonCursor c(text);
  std::string walked = walk(c);
  JsonCursor s(text);
  bool skipped = s.skip();
  QL_FUZZ_CHECK(c.failed() == v.is_error());
  QL_FUZZ_CHECK(skipped != v.is_error());
  if (v.is_error()) return 0;
  std::string once = v.json();
  QL_FUZZ_CHECK(walked == once);
  QL_FUZZ_CHECK(s.position() == c.position());
  Json back = Json::parse(once);
  QL_FUZZ_CHECK(!back.is_error());
  QL_FUZZ_CHECK(back.json() == once);
  return 0;
}
