// The invitation readers (free text, codes, join input): a code that
// decodes re-encodes to a code that decodes to the same invitation and
// room; find_code returns a run of the input; joining never fails on
// anything but an error text.
#include "server/rooms/room_yeb/room_yeb.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  if (auto code = room_yeb::find_code(text)) {
    QL_FUZZ_CHECK(text.find(*code) != std::string_view::npos);
    QL_FUZZ_CHECK(code->size() >= 16);
  }
  if (auto inv = room_yeb::decode_invite(text)) {
    QL_FUZZ_CHECK(!inv->secret.empty() && inv->secret.size() <= 1024);
    auto again = room_yeb::decode_invite(inv->encode());
    QL_FUZZ_CHECK(again.has_value());
    QL_FUZZ_CHECK(again->secret == inv->secret && again->extra == inv->extra);
    QL_FUZZ_CHECK(again->room() == inv->room() && again->room().size() == 64);
    QL_FUZZ_CHECK(again->encode() == inv->encode());
  } else {
    QL_FUZZ_CHECK(!inv.error().empty());
  }
  auto joined = room_yeb::room_join(room_yeb::Config{}, text);
  if (joined) QL_FUZZ_CHECK((*joined)["room"].get<std::string>().size() == 64);
  auto linked = room_yeb::room_link(room_yeb::Config{}, text);
  if (linked && joined) QL_FUZZ_CHECK((*linked)["room"] == (*joined)["room"]);
  return 0;
}
