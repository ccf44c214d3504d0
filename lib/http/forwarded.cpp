/*
 * Works out which client a request came from when proxies may stand in front, and turns that
 * address into a key for counting. TrustedProxies parses the operator's list into byte prefixes;
 * client_address() reads a forwarding field only if the connection's peer matches one of them,
 * cleans each entry with forwarded_address() and lets client_of() choose. Addresses are compared
 * as bytes from parse_ip(), so different spellings of one address are equal. The public path
 * prefix is read separately, without regard to the proxy list.
 */
#include "lib/http/forwarded.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "lib/text/guards.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace qy::http {

std::optional<std::string> forwarded_prefix(const Headers& headers) {
  auto v = headers.get("x-forwarded-prefix");
  if (!v) return std::nullopt;
  std::string_view p = *v;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // An empty rest skips the check, so "/" yields "" (a prefix of nothing) and stays distinct from
  // the none of a refused value.
  if (!p.empty() && !qy::text::is_base_path(p)) return std::nullopt;
  return std::string(p);
}

namespace {

// The longest text form of an IPv6 address is 45 characters, so the cut affects only text that is
// no address.
constexpr std::size_t kKeyBytes = 64;

std::string cut_key(std::string_view s) { return std::string(qy::text::cut_bytes(qy::text::trim(s), kKeyBytes)); }

// The address as 4 or 16 bytes; an IPv4-mapped IPv6 address reads as IPv4.
bool parse_ip(std::string_view text, unsigned char (&bytes)[16], bool& v6) {
  // inet_pton needs a terminated string, which a view does not promise. For IPv4 only the first 4
  // of the 16 bytes are written, and on failure none are.
  const std::string s(text);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(bytes, &a4, 4);
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(bytes, reinterpret_cast<const unsigned char*>(&a6) + 12, 4);
    v6 = false;
    return true;
  }
  std::memcpy(bytes, &a6, 16);
  v6 = true;
  return true;
}

std::string_view strip_brackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// The elements of every field of that name, left to right.
std::vector<std::string_view> items(const Headers& headers, std::string_view name) {
  // Empty elements are kept, so "a,,b" gives three; client_of() skips the blank one.
  std::vector<std::string_view> out;
  for (std::string_view field : headers.all(name)) {
    for (;;) {
      auto comma = field.find(',');
      out.push_back(qy::text::trim(field.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The "for=" of one Forwarded element, "" when it has none.
std::string forwarded_for(std::string_view element) {
  while (!element.empty()) {
    auto semi = element.find(';');
    std::string_view pair = qy::text::trim(element.substr(0, semi));
    // Moves on before the pair is examined, so the continue below cannot loop on a pair without
    // "=".
    element = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (iequals(qy::text::trim(pair.substr(0, eq)), "for")) return forwarded_address(pair.substr(eq + 1));
  }
  return {};
}

// Right to left, the first entry that is no listed proxy; the left-most
// when all are.
std::optional<std::string> client_of(const std::vector<std::string>& chain, const TrustedProxies& proxies) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (!it->empty() && !proxies.lists(*it)) return *it;
  for (const auto& a : chain)
    if (!a.empty()) return a;
  return std::nullopt;
}

}  // namespace

std::optional<ForwardedField> forwarded_field_named(std::string_view name) {
  name = qy::text::trim(name);
  if (iequals(name, "X-Forwarded-For")) return ForwardedField::x_forwarded_for;
  if (iequals(name, "Forwarded")) return ForwardedField::forwarded;
  if (iequals(name, "X-Real-IP")) return ForwardedField::x_real_ip;
  return std::nullopt;
}

TrustedProxies TrustedProxies::from_setting(std::string_view list, ForwardedField field) {
  TrustedProxies t;
  t.field_ = field;
  for (;;) {
    auto comma = list.find(',');
    std::string_view item = qy::text::trim(list.substr(0, comma));
    if (!item.empty()) {
      Net n;
      std::string_view addr = item;
      std::optional<unsigned> bits;
      if (auto slash = item.find('/'); slash != std::string_view::npos) {
        addr = item.substr(0, slash);
        // An unreadable length blanks addr, which sends the whole entry to unread_ rather than
        // widening it or treating it as a single address.
        if (auto parsed = qy::text::parse_unsigned<unsigned>(item.substr(slash + 1)))
          bits = *parsed;
        else
          addr = {};
      }
      if (!addr.empty() && parse_ip(strip_brackets(addr), n.bytes, n.v6) && (!bits || *bits <= (n.v6 ? 128u : 32u))) {
        n.bits = bits.value_or(n.v6 ? 128u : 32u);
        t.nets_.push_back(n);
      } else {
        t.unread_.emplace_back(item);
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return t;
}

bool TrustedProxies::lists(std::string_view address) const {
  unsigned char b[16] = {};
  bool v6 = false;
  if (nets_.empty() || !parse_ip(strip_brackets(qy::text::trim(address)), b, v6)) return false;
  for (const Net& n : nets_) {
    // The families must match first, since the leading bytes of an IPv4 and an IPv6 address mean
    // different things.
    if (n.v6 != v6) continue;
    const unsigned whole = n.bits / 8, rest = n.bits % 8;
    if (std::memcmp(b, n.bytes, whole) != 0) continue;
    // Also a bounds guard: at /128 whole is 16, one past the end of the array.
    if (rest != 0) {
      const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
      if ((b[whole] & mask) != (n.bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string forwarded_address(std::string_view item) {
  item = qy::text::trim(item);
  // Quotes go first, since a quoted entry may hold brackets and a port.
  if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = qy::text::trim(item.substr(1, item.size() - 2));
  std::string_view host = item;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one ":" means a port follows; a bare IPv6 address has at least two and is left
    // whole.
    host = host.substr(0, host.find(':'));
  }
  unsigned char b[16];
  bool v6 = false;
  if (parse_ip(host, b, v6)) return cut_key(host);
  // The port was dropped from host only, so "example:80" comes back complete.
  return cut_key(item);
}

std::string client_address(const Request& req, const TrustedProxies& proxies) {
  const std::string& peer = req.peer_address;
  // For an unlisted peer no forwarding field is looked at, so a direct caller cannot choose its
  // own address.
  if (peer.empty() || !proxies.lists(peer)) return cut_key(peer);
  std::vector<std::string> chain;
  switch (proxies.field()) {
    case ForwardedField::x_forwarded_for:
      for (std::string_view item : items(req.headers, "x-forwarded-for")) chain.push_back(forwarded_address(item));
      break;
    case ForwardedField::forwarded:
      for (std::string_view element : items(req.headers, "forwarded")) chain.push_back(forwarded_for(element));
      break;
    case ForwardedField::x_real_ip:
      // This single value bypasses client_of(), so it is returned even when it names a listed
      // proxy; a blank one falls back to the peer.
      if (auto v = req.header("x-real-ip"); v && !qy::text::trim(*v).empty()) return forwarded_address(*v);
      break;
  }
  return client_of(chain, proxies).value_or(cut_key(peer));
}

std::string address_key(std::string_view address) {
  unsigned char b[16] = {};
  bool v6 = false;
  if (!parse_ip(strip_brackets(qy::text::trim(address)), b, v6)) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    inet_ntop(AF_INET, b, text, sizeof text);
    return text;
  }
  // Clears the lower 64 bits, so all addresses of one /64 share a key: "2001:db8:0:1:aaaa::5"
  // gives "2001:db8:0:1::/64".
  std::memset(b + 8, 0, 8);
  inet_ntop(AF_INET6, b, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace qy::http
