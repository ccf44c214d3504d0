// What a proof run reads from outside: a body in a declared charset, a
// decrypted registry, the ip tool's output, and any text searched for
// leaks. Decoding always gives UTF-8; kept tokens are 16 bytes or more; no
// loopback address is listed; a leak description never holds the token.
#include <string>

#include "lib/text/text.hpp"
#include "lib/text/web_encoding.hpp"
#include "marrowcap/engine/probe.hpp"
#include "marrowcap/engine/registry.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = qy::fuzz::text(data, size);
  std::size_t cut = in.find('\n');
  std::string_view label = cut == std::string_view::npos ? std::string_view() : in.substr(0, cut);
  std::string_view body = cut == std::string_view::npos ? in : in.substr(cut + 1);

  QL_FUZZ_CHECK(qy::text::is_valid_utf8(qy::text::decode_web(body, label)));
  (void)qy::text::charset_param(in);

  for (const auto& t : marrowcap::engine::tokens_of_registry(in)) QL_FUZZ_CHECK(t.size() >= 16);
  for (const auto& a : marrowcap::engine::parse_ipv4_addrs(in)) QL_FUZZ_CHECK(!a.starts_with("127.") && a != "0.0.0.0");

  // A description is at most 27 bytes, so a shorter token could be spelt
  // by its fixed words alone; these are longer.
  if (body.size() >= 32) {
    std::string token(body.substr(0, 32 + body.size() % 8));
    auto hit = marrowcap::engine::find_leak(in, {token}, "abcd");
    QL_FUZZ_CHECK(hit.has_value());
    QL_FUZZ_CHECK(hit->size() <= 27);
    QL_FUZZ_CHECK(hit->find(token) == std::string::npos);
  }
  return 0;
}
