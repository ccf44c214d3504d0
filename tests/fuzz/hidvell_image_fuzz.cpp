// Images read by the collection plug-in: the hidden-object PNG reader and
// the payload decoder over a small carrier. A found object is whole UTF-8
// text from "{" to "}"; a decoded payload fits the carrier's frame.
#include "server/cards_forge/hidvell_codec.hpp"
#include "lib/text/text.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace h = quillory::plugins::hidvell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto obj = h::decode_payload(bytes)) {
    QL_FUZZ_CHECK(obj->size() >= 2 && obj->front() == '{' && obj->back() == '}');
    QL_FUZZ_CHECK(qy::text::is_valid_utf8(*obj));
  }
  if (auto p = h::dq_decode(bytes, 32, 16, 1, 90)) QL_FUZZ_CHECK(p->size() + 7 <= h::frame_capacity(32, 16));
  return 0;
}
