// The request desk's readers of arbitrary post text: ask detection, brief
// fields, tokens and clipping never fail, and keep their bounds (at most
// six asks, each one line of 24..400 bytes before clipping, valid UTF-8 out
// of valid UTF-8 in).
#include <string>

#include "lib/text/text.hpp"
#include "server/desk/desk.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory::ostrevo;
  const std::string_view text = qy::fuzz::text(data, size);
  const bool utf8 = qy::text::is_valid_utf8(text);

  const auto a = asks(text);
  QL_FUZZ_CHECK(a.size() <= 6);
  for (const auto& s : a) {
    QL_FUZZ_CHECK(!s.empty() && s.find('\n') == std::string::npos);
    if (utf8) QL_FUZZ_CHECK(qy::text::is_valid_utf8(s));
  }
  for (const auto& t : tokens(text)) QL_FUZZ_CHECK(t.size() >= 4);
  const std::string c = clip(text, 90);
  if (utf8) QL_FUZZ_CHECK(qy::text::is_valid_utf8(c));
  for (char ch : esc(text)) QL_FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20 && ch != '<' && ch != '"' && ch != '\'');
  (void)field(text, "Status");
  return 0;
}
