/*
 * Works out the scheme and host a client used and joins them with the base path into the address
 * that links start from. connection_info() fills the two separately, each from the first source
 * with a non-empty value, so they may come from different headers. normalized_base_url() asks it
 * only when BASE_URL is unset or blank.
 */
#include "server/core/base_url.hpp"

#include <cctype>
#include <cstdlib>

#include <fmt/core.h>

#include "lib/text/text.hpp"

namespace quillory::handlers {

namespace {

std::string_view first_list_item(std::string_view v) {
  auto comma = v.find(',');
  return qy::text::trim_ascii(v.substr(0, comma));
}

// Reads proto= and host= of the first element of a Forwarded header.
void read_forwarded(std::string_view v, std::string& proto, std::string& host) {
  // For proto=https;host="h:8080", the first turn sets proto to https and the second sets host to
  // h:8080, without the quotes. Later list elements are ignored.
  std::string_view first = first_list_item(v);
  while (!first.empty()) {
    auto semi = first.find(';');
    std::string_view pair = qy::text::trim_ascii(first.substr(0, semi));
    first = semi == std::string_view::npos ? std::string_view{} : first.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(qy::text::trim_ascii(pair.substr(0, eq)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view val = qy::text::trim_ascii(pair.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    if (key == "proto") proto = std::string(val);
    if (key == "host") host = std::string(val);
  }
}

}  // namespace

ConnectionInfo connection_info(const qy::http::Request& req) {
  std::string proto, host;
  if (auto f = req.header("forwarded")) read_forwarded(*f, proto, host);
  if (proto.empty())
    if (auto p = req.header("x-forwarded-proto")) proto = std::string(first_list_item(*p));
  if (host.empty())
    if (auto h = req.header("x-forwarded-host")) host = std::string(first_list_item(*h));
  if (host.empty())
    if (auto h = req.header("host")) host = std::string(qy::text::trim_ascii(*h));
  // No Host header: the address the request came in on, port included.
  if (host.empty()) host = req.local_address.empty() ? "127.0.0.1" : req.local_address;
  if (proto.empty()) proto = "http";
  return {proto, host};
}

std::string normalized_base_url(const qy::http::Request& req, std::string_view base_path) {
  std::string base;
  if (!base_path.empty()) base = base_path.starts_with('/') ? std::string(base_path) : fmt::format("/{}", base_path);
  const char* raw = std::getenv("BASE_URL");
  if (raw && !qy::text::trim(raw).empty()) {
    std::string_view v = raw;
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (!base.empty() && !v.ends_with(base)) return fmt::format("{}{}", v, base);
    return std::string(v);
  }
  ConnectionInfo info = connection_info(req);
  return fmt::format("{}://{}{}", info.scheme, info.host, base);
}

}  // namespace quillory::handlers
