// The form and query readers: URL-encoded pairs from a body and from a
// query, percent-decoding, and the typed field access over the pairs.
#include <string>

#include "lib/http/body.hpp"
#include "lib/text/text.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);

  // Decoding undoes encoding for every byte string.
  QL_FUZZ_CHECK(qy::text::percent_decode(qy::text::percent_encode(text)) == text);
  (void)qy::text::form_decode(text);
  (void)qy::text::parse_form(text);

  qy::http::Headers headers;
  headers.add("Content-Type", "application/x-www-form-urlencoded");
  auto req = qy::http::Request::with_body("POST", "/form?" + std::string(text), std::string(text), headers);
  auto body = qy::http::form_pairs(req);
  auto query = req.query_pairs();
  if (body && text.find('#') == std::string_view::npos) QL_FUZZ_CHECK(*body == query);

  qy::http::Fields f(query);
  for (const auto& [name, value] : query) {
    (void)f.text(name);
    (void)f.boolean(name);
    if (auto n = f.u64(name); n && *n) QL_FUZZ_CHECK(qy::http::parse_u64(std::to_string(**n)) == **n);
    if (auto n = f.i64(name); n && *n) QL_FUZZ_CHECK(qy::http::parse_i64(std::to_string(**n)) == **n);
  }
  return 0;
}
