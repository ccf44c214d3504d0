#include "lib/http/cross_origin.hpp"

#include <cstdlib>

#include "lib/text/text.hpp"

namespace qy::http {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if ((s[i] | 0x20) != prefix[i]) return false;
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool loopback_v4(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (!all_digits(part) || part.size() > 3) return false;
    int v = std::atoi(std::string(part).c_str());
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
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
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    port = rest.substr(close + 1);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon);
  }
  if (!port.empty()) {
    if (port.front() != ':') return false;
    port.remove_prefix(1);
    if (!all_digits(port) || port.size() > 5 || std::atoi(std::string(port).c_str()) > 65535) return false;
  }
  std::string lower = qy::text::ascii_lower(host);
  return lower == "localhost" || lower == "[::1]" || loopback_v4(lower);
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
