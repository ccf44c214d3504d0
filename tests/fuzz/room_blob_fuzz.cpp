// The sealed-blob reader: any input either opens (only a blob sealed under
// the key can) or gives one of the two texts; a blob sealed from the input
// opens back to it.
#include "server/rooms/seal.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory::room_control;
  static const RoomKey key = derive_key({1, 2, 3});
  std::string_view text = qy::fuzz::text(data, size);
  auto opened = open_blob(key, text);
  if (!opened)
    QL_FUZZ_CHECK(opened.error() == "not a room paste ciphertext" ||
                  opened.error() == "decryption failed: wrong room key or changed ciphertext");
  else
    QL_FUZZ_CHECK(opened->size() + 32 == text.size());
  auto blob = seal(key, text);
  QL_FUZZ_CHECK(blob.has_value() && blob->size() == text.size() + 32);
  auto back = open_blob(key, *blob);
  QL_FUZZ_CHECK(back.has_value() && *back == text);
  return 0;
}
