/*
 * Reduces origins, page URLs and settings lists to one comparable spelling and decides from it
 * which origins are allowed. An origin goes through origin_host() for its scheme and port, then
 * normal_origin() for the full form. CrossOrigin keeps such forms in extra_ and bare host names in
 * hosts_; allows() takes an incoming origin through the same steps before comparing strings, and
 * frame_sources() prints the same two lists as policy sources.
 */
#include "lib/http/cross_origin.hpp"

#include <cstdlib>
#include <optional>

#include "lib/http/allowed_hosts.hpp"
#include "lib/text/text.hpp"

namespace qy::http {

namespace {

// Only s is folded, so prefix must be given in lower case; ":" and "/" already have the 0x20 bit
// set and compare unchanged.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if ((s[i] | 0x20) != prefix[i]) return false;
  return true;
}

std::string_view without_slash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The host of an "http" or "https" origin with a valid port or none.
std::optional<std::string_view> origin_host(std::string_view origin) {
  std::string_view rest;
  if (starts_with_nocase(origin, "http://"))
    rest = origin.substr(7);
  else if (starts_with_nocase(origin, "https://"))
    rest = origin.substr(8);
  else
    return std::nullopt;
  auto a = split_authority(rest);
  if (!a || a->host.empty()) return std::nullopt;
  // The length test comes before atoi, so at most five characters are converted and the int cannot
  // overflow.
  if (a->port && (a->port->empty() || a->port->size() > 5 || std::atoi(std::string(*a->port).c_str()) > 65535))
    return std::nullopt;
  return a->host;
}

// Without the brackets, "[::1]" from an origin and "::1" from a host list compare equal.
std::string comparable_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return qy::text::ascii_lower(host);
}

// Letters, digits, "-", "." and "_", or a bracketed IPv6 literal: no path,
// query, credentials or blanks.
bool plain_host(std::string_view host) {
  std::string_view allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    allowed = "0123456789abcdefABCDEF:.";
  }
  return !host.empty() && host.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> normal_origin(std::string_view origin) {
  auto host = origin_host(origin);
  if (!host || !plain_host(*host)) return std::nullopt;
  const bool https = starts_with_nocase(origin, "https://");
  std::string out = https ? "https://" : "http://";
  out += qy::text::ascii_lower(*host);
  auto a = split_authority(origin.substr(https ? 8 : 7));
  if (a && a->port) {
    const int port = std::atoi(std::string(*a->port).c_str());
    if (port != (https ? 443 : 80)) out += ":" + std::to_string(port);
  }
  return out;
}

std::string page_origins(std::string_view url) {
  url = qy::text::trim(url);
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // The search starts behind "://" so that its slashes are not taken for the path; with no path,
  // npos keeps the whole text.
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  auto origin = normal_origin(url.substr(0, path));
  if (!origin) return {};
  const std::string& o = *origin;
  const auto host_at = o.find("://") + 3;
  for (auto [name, twin] : {std::pair<std::string_view, std::string_view>{"127.0.0.1", "localhost"},
                            {"localhost", "127.0.0.1"}}) {
    if (o.compare(host_at, name.size(), name) == 0 &&
        (o.size() == host_at + name.size() || o[host_at + name.size()] == ':'))
      return o + "," + o.substr(0, host_at) + std::string(twin) + o.substr(host_at + name.size());
  }
  return o;
}

bool is_loopback_origin(std::string_view origin) {
  auto host = origin_host(origin);
  return host && is_loopback_host(*host);
}

CrossOrigin CrossOrigin::from_setting(std::string_view list) {
  CrossOrigin c;
  for (;;) {
    auto comma = list.find(',');
    std::string_view item = qy::text::trim(list.substr(0, comma));
    // An entry normal_origin() cannot read, such as "null", is kept as text and matches only an
    // origin spelled the same. Entries beside a "*" are still stored.
    if (item == "*")
      c.any_ = true;
    else if (!item.empty())
      c.extra_.push_back(normal_origin(without_slash(item)).value_or(std::string(without_slash(item))));
    // Must come before remove_prefix: npos + 1 wraps to 0, and the last entry would be read
    // forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return c;
}

// The fallback is a default object, with the layer still enabled and no origin allowed, unlike
// none().
CrossOrigin CrossOrigin::from_environment() {
  const char* v = std::getenv("QUILLORY_CORS_ORIGINS");
  if (!v || !qy::text::is_valid_utf8(v)) return {};
  return from_setting(v);
}

CrossOrigin CrossOrigin::none() {
  CrossOrigin c;
  c.enabled_ = false;
  return c;
}

// Copies enabled_ too: on a none() object the layer stays off, though allows() then accepts these
// hosts, as it does not look at enabled_.
CrossOrigin CrossOrigin::with_hosts(const AllowedHosts& hosts) const {
  CrossOrigin c = *this;
  for (const auto& name : hosts.names()) c.hosts_.push_back(comparable_host(name));
  return c;
}

bool CrossOrigin::allows(std::string_view origin) const {
  if (any_) return true;
  if (!hosts_.empty()) {
    if (auto host = origin_host(origin)) {
      const std::string h = comparable_host(*host);
      for (const auto& name : hosts_)
        if (name == h) return true;
    }
  }
  // Has to mirror how from_setting() stores an entry, fallback included, or listed origins stop
  // matching.
  const std::string o = normal_origin(without_slash(origin)).value_or(std::string(without_slash(origin)));
  for (const auto& e : extra_)
    if (e == o) return true;
  return false;
}

std::string CrossOrigin::frame_sources() const {
  std::string out = "'self'";
  if (!enabled_) return out;
  if (any_) return out + " *";
  // A CSP source is a plain scheme, host and port: an entry holding
  // anything else (a quote, a ";") would change the policy, so it goes.
  auto plain = [](std::string_view s) {
    // Capitals are absent because normalised entries are lower case; an entry kept as raw text
    // with a capital in it is left out.
    return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-._:/[]*") == std::string_view::npos;
  };
  for (const auto& name : hosts_) {
    // Address literals of IPv6 have no host-source form.
    if (!plain(name) || name.find(':') != std::string::npos) continue;
    out += " http://" + name + ":* https://" + name + ":*";
  }
  for (const auto& e : extra_)
    if (e.starts_with("http://") || e.starts_with("https://"))
      if (plain(e)) out += " " + e;
  return out;
}

}  // namespace qy::http
