/*
 * Two process-wide values are made here on first call and kept in function-local statics: the
 * share that bounds anonymous outbound requests, and the random token that marks this process's
 * own calls. The check on incoming requests compares against the same token the sender reads.
 */
#include "server/core/outbound_roads.hpp"

#include <unistd.h>

#include <cstdint>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"

namespace quillory::core {

qy::http::OutboundShare& anonymous_fetch_share() {
  static qy::http::OutboundShare* share = [] {
    unsigned n = 64;
    // A value that does not parse, or parses as 0, leaves 64 in place.
    if (auto v = process_env("ANONYMOUS_FETCH_SHARE"))
      if (auto parsed = qy::text::parse_unsigned<unsigned>(qy::text::trim(*v)); parsed && *parsed > 0) n = *parsed;
    return new qy::http::OutboundShare(n);  // never destroyed: routes keep its address
  }();
  return *share;
}

const std::string& self_call_token() {
  static const std::string token = [] {
    std::uint8_t bytes[16] = {};
    // With no randomness the token stays empty, and is_self_call then matches no request.
    if (::getentropy(bytes, sizeof bytes) != 0) return std::string();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    return out;
  }();
  return token;
}

bool is_self_call(const qy::http::Request& req) {
  const std::string& token = self_call_token();
  auto given = req.header(kSelfCallHeader);
  // Equal lengths keep the loop's index inside both strings.
  if (token.empty() || !given || given->size() != token.size()) return false;
  // Compared in constant time: the value is a credential.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>((*given)[i] ^ token[i]);
  return diff == 0;
}

}  // namespace quillory::core
