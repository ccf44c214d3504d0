// Microsite names from outside text: a slug made from any title holds only
// a-z, 0-9 and single inner "-", at most 40 characters; a paste id's tail is
// a suffix of at most eight bytes that starts at a character boundary.
#include "lib/text/text.hpp"
#include "server/rooms/microsite.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  std::string slug = quillory::rooms::slugify_title(text);
  QL_FUZZ_CHECK(!slug.empty() && slug.size() <= 40);
  QL_FUZZ_CHECK(slug.front() != '-' && slug.back() != '-');
  QL_FUZZ_CHECK(slug.find("--") == std::string::npos);
  for (char c : slug) QL_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  std::string tail = quillory::rooms::microsite_id_tail(text);
  QL_FUZZ_CHECK(tail.size() <= 8 || tail == text);
  QL_FUZZ_CHECK(text.ends_with(tail));
  if (qy::text::is_valid_utf8(text)) QL_FUZZ_CHECK(qy::text::is_valid_utf8(tail));
  return 0;
}
