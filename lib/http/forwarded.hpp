// What a proxy in front of a program says about a request: the public path
// prefix it announces ("X-Forwarded-Prefix"), and the client it forwarded
// for (the one field of "X-Forwarded-For", "Forwarded" and "X-Real-IP" the
// operator names). Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.hpp"

namespace qy::http {

// The first "X-Forwarded-Prefix" value with every trailing "/" removed ("/"
// alone gives ""). None when the field is absent or its value is no base
// path by qy::text::is_base_path: such a value would put another site or a
// climb in front of the links a page writes.
std::optional<std::string> forwarded_prefix(const Headers& headers);

// The field a listed proxy writes the client into; the other two are the
// client's own words and ignored.
enum class ForwardedField { x_forwarded_for, forwarded, x_real_ip };

// The field a setting's text names ("X-Forwarded-For", "Forwarded",
// "X-Real-IP", in any case, trimmed); none for any other text.
std::optional<ForwardedField> forwarded_field_named(std::string_view name);

// The proxies the operator listed (TRUSTED_PROXIES): comma-separated
// addresses ("127.0.0.1", "::1") or prefixes ("10.0.0.0/8", "fd00::/8").
// Anyone can write a forwarding field, so only a listed proxy's count:
// empty, the peer is always the client. An entry that reads as neither is
// left out. Immutable once built.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  static TrustedProxies from_setting(std::string_view list,
                                     ForwardedField field = ForwardedField::x_forwarded_for);
  // The entries left out, for a warning at start.
  const std::vector<std::string>& unread() const { return unread_; }
  bool empty() const { return nets_.empty(); }
  // The address (as a peer or a forwarding entry writes it) is listed.
  bool lists(std::string_view address) const;
  ForwardedField field() const { return field_; }

 private:
  struct Net {
    unsigned char bytes[16] = {};
    bool v6 = false;
    unsigned bits = 0;
  };
  std::vector<Net> nets_;
  std::vector<std::string> unread_;
  ForwardedField field_ = ForwardedField::x_forwarded_for;
};

// One address of a forwarding field: quotes, brackets and a port dropped
// when what remains reads as an address ("[2001:db8::1]:443" gives
// "2001:db8::1"); the trimmed text otherwise.
std::string forwarded_address(std::string_view item);

// The client a request comes from: the connection's peer, unless the peer
// is a listed proxy. From a listed proxy it is read from the proxies' field
// alone: the right-most address of X-Forwarded-For (all its fields in
// order), or of the Forwarded "for=" values, that is not itself a listed
// proxy (when every entry is one, the left-most); or the X-Real-IP value.
// The peer when that field is absent. At most 64 bytes; "" for an
// in-process request.
std::string client_address(const Request& req, const TrustedProxies& proxies);

// The key a client is counted under: an IPv4 address (an IPv4-mapped IPv6
// one included) in dotted form; an IPv6 address as its /64 in one normal
// form ("2001:db8::/64"), as one connection holds the whole /64; any other
// text as given.
std::string address_key(std::string_view address);

}  // namespace qy::http
