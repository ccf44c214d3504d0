/*
 * Decides whether a Host value may be answered. Names from a comma-separated setting, an
 * environment variable or a URL all pass through add(), which stores them in lower case without
 * port or brackets. allows() brings the incoming host to the same form before comparing, so a
 * change to comparable() affects both sides. Loopback hosts and bound addresses pass without being
 * listed, and refusal() names the setting in its 403.
 */
#include "lib/http/allowed_hosts.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "lib/text/text.hpp"

namespace qy::http {

namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool loopback_v4(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    // At most three digits reach atoi, so the number cannot overflow.
    if (part.empty() || !all_digits(part) || part.size() > 3) return false;
    int v = std::atoi(std::string(part).c_str());
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Lower case, IPv6 brackets dropped: the form names are kept and compared in.
std::string comparable(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return qy::text::ascii_lower(host);
}

bool wildcard(std::string_view address) { return address == "0.0.0.0" || address == "::"; }

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string h = qy::text::ascii_lower(host);
  if (h.starts_with('[')) return h == "[::1]";
  return h == "localhost" || h == "::1" || loopback_v4(h);
}

std::optional<Authority> split_authority(std::string_view a) {
  // For "[::1]:80" the first colon lies inside the address, so the search goes to "]" at 4 and end
  // becomes 5, the colon before the port.
  std::size_t end = a.find(':');
  if (!a.empty() && a.front() == '[') {
    end = a.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
    if (end < a.size() && a[end] != ':') return std::nullopt;
  }
  // Covers both no colon at all (npos) and a bracketed host that ends the text. "name:" goes on
  // instead and gets an empty port, because all_digits accepts empty text.
  if (end >= a.size()) return Authority{a, std::nullopt};
  std::string_view port = a.substr(end + 1);
  if (!all_digits(port)) return std::nullopt;
  return Authority{a.substr(0, end), port};
}

std::string_view host_without_port(std::string_view field) {
  auto a = split_authority(field);
  // A bare "::1" splits at its first colon into the non-digit port ":1", so it is kept whole here,
  // as unbracketed IPv6 needs.
  return a ? a->host : field;
}

AllowedHosts::AllowedHosts(std::string setting) : setting_(std::move(setting)) {}

AllowedHosts AllowedHosts::from_setting(std::string setting, std::string_view list) {
  AllowedHosts a(std::move(setting));
  for (;;) {
    auto comma = list.find(',');
    std::string_view item = qy::text::trim(list.substr(0, comma));
    if (!item.empty()) {
      a.add(item);
      // Set only for entries of the setting, so a blank list or ", ," leaves it false.
      a.listed_ = true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return a;
}

AllowedHosts AllowedHosts::from_environment(std::string setting) {
  const char* v = std::getenv(setting.c_str());
  if (!v || !qy::text::is_valid_utf8(v)) return AllowedHosts(std::move(setting));
  return from_setting(std::move(setting), v);
}

void AllowedHosts::add(std::string_view host) {
  std::string h = comparable(host_without_port(qy::text::trim(host)));
  if (!h.empty() && std::find(names_.begin(), names_.end(), h) == names_.end()) names_.push_back(std::move(h));
}

void AllowedHosts::add_url(std::string_view url) {
  url = qy::text::trim(url);
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return;
  std::string_view authority = url.substr(scheme + 3);
  // The path is cut off before the search for "@", since a path may hold one too. Taking the last
  // "@" then drops the whole user part.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  add(authority);
}

bool AllowedHosts::allows(std::string_view field, std::span<const std::string> bound, std::string_view local) const {
  const std::string_view host = host_without_port(field);
  if (host.empty()) return false;
  if (is_loopback_host(host)) return true;
  const std::string h = comparable(host);
  for (const auto& b : bound) {
    if (comparable(b) == h) return true;
    // A wildcard bind names no address a client could use, so the host is compared with the
    // address the connection came in on; with local empty, this way in is closed.
    if (wildcard(b) && !local.empty() && comparable(host_without_port(local)) == h) return true;
  }
  return std::find(names_.begin(), names_.end(), h) != names_.end();
}

Response AllowedHosts::refusal(std::string_view field) const {
  return Response::text(403, "host not allowed: " + std::string(host_without_port(field)) +
                                 " (allowed hosts: " + setting_ + ")");
}

}  // namespace qy::http
