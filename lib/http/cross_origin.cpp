#include "lib/http/cross_origin.hpp"

#include <cstdlib>

#include "lib/http/allowed_hosts.hpp"
#include "lib/text/text.hpp"

namespace qy::http {

namespace {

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

}  // namespace

bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (starts_with_nocase(origin, "http://"))
    rest = origin.substr(7);
  else if (starts_with_nocase(origin, "https://"))
    rest = origin.substr(8);
  else
    return false;
  auto a = split_authority(rest);
  if (!a) return false;
  if (a->port && (a->port->empty() || a->port->size() > 5 || std::atoi(std::string(*a->port).c_str()) > 65535))
    return false;
  return is_loopback_host(a->host);
}

CrossOrigin CrossOrigin::from_setting(std::string_view list) {
  CrossOrigin c;
  for (;;) {
    auto comma = list.find(',');
    std::string_view item = qy::text::trim(list.substr(0, comma));
    if (item == "*")
      c.any_ = true;
    else if (!item.empty())
      c.extra_.emplace_back(without_slash(item));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return c;
}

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

bool CrossOrigin::allows(std::string_view origin) const {
  if (any_ || is_loopback_origin(origin)) return true;
  origin = without_slash(origin);
  for (const auto& o : extra_)
    if (o == origin) return true;
  return false;
}

}  // namespace qy::http
