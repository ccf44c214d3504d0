#include "drovemark/monitors.hpp"

#include <cerrno>
#include <charconv>
#include <optional>

#include "lib/http_raw/transfer.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"

namespace drovemark {

namespace {

Json fetch_error(std::string text, const std::string& url) {
  return Json{{"_error", std::move(text)}, {"_url", url}};
}

std::string errno_text(int n) {
  switch (n) {
    case 1: return "Operation not permitted";
    case 2: return "No such file or directory";
    case 13: return "Permission denied";
    case 104: return "Connection reset by peer";
    case 110: return "Connection timed out";
    case 111: return "Connection refused";
    case 113: return "No route to host";
    default: return "OS error";
  }
}

std::string reason_of(unsigned status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Unsigned decimal or hex with one optional leading "+", nothing else.
template <class T>
std::optional<T> read_unsigned(std::string_view s, int base) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && qy::text::is_ascii_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !qy::text::is_ascii_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Json member_or_null(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? Json() : *it;
}

}  // namespace

std::optional<FetchTarget> fetch_target(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(scheme.size());
  auto slash = rest.find('/');
  FetchTarget t;
  t.authority = std::string(rest.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  t.host = t.authority;
  if (auto colon = t.authority.rfind(':'); colon != std::string::npos) {
    t.host = t.authority.substr(0, colon);
    if (auto p = read_unsigned<std::uint16_t>(std::string_view(t.authority).substr(colon + 1), 10)) t.port = *p;
  }
  return t;
}

Json fetch(const std::string& url, const FetchLimits& limits) {
  auto target = fetch_target(url);
  if (!target) return fetch_error("unknown url type: '" + url + "'", url);
  const auto& [host, port, authority, path] = *target;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority +
                        "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  qy::http::raw::Phases phases{.connect = limits.connect, .write = limits.exchange, .read = limits.exchange};
  auto answer = qy::http::raw::transfer({host, port, path}, request, phases, limits.reply_cap);
  if (!answer) {
    using Stage = qy::http::raw::Failure::Stage;
    const auto& f = answer.error();
    switch (f.stage) {
      case Stage::resolve: return fetch_error("<urlopen error " + f.detail + ">", url);
      case Stage::connect:
        if (f.deadline) return fetch_error("<urlopen error timed out>", url);
        return fetch_error("<urlopen error [Errno " + std::to_string(f.error) + "] " + errno_text(f.error) + ">", url);
      case Stage::write: return fetch_error("<urlopen error write failed>", url);
      default: return fetch_error("<urlopen error timed out>", url);
    }
  }

  std::string_view all = *answer;
  auto split = all.find("\r\n\r\n");
  std::string head = qy::text::utf8_lossy(all.substr(0, split));
  std::string body = split == std::string_view::npos ? std::string() : std::string(all.substr(split + 4));
  auto lines = qy::text::split_lines(head);
  unsigned status = 200;
  if (!lines.empty()) {
    auto w = words(lines.front());
    if (w.size() >= 2)
      if (auto s = read_unsigned<std::uint16_t>(w[1], 10)) status = *s;
  }
  for (auto line : lines) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (qy::text::ascii_lower(line.substr(0, colon)) == "transfer-encoding" &&
        qy::text::ascii_lower(line.substr(colon + 1)).find("chunked") != std::string::npos) {
      body = dechunk(body);
      break;
    }
  }
  if (status != 200)
    return fetch_error("HTTP Error " + std::to_string(status) + ": " + reason_of(status), url);
  if (auto v = qy::json::parse(body)) return std::move(*v);
  std::size_t n = body.empty() ? 0 : qy::text::utf8_lossy(body).size();
  return fetch_error("Expecting value: line 1 column 1 (char " + std::to_string(n) + ")", url);
}

std::string dechunk(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    std::string line = qy::text::utf8_lossy(body.substr(pos, eol - pos));
    std::string_view size_text = line;
    if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    auto size = read_unsigned<std::uint64_t>(qy::text::trim(size_text), 16);
    if (!size || *size == 0) break;
    std::size_t start = eol + 2;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(*size, body.size() - start));
    out.append(body.substr(start, take));
    pos = start + take + 2;
    if (pos >= body.size()) break;
  }
  return out;
}

Json alarm_list(const Json& snapshot) {
  Json out = Json::array();
  if (!snapshot.is_object()) return out;
  auto na = snapshot.find("nagios_alerts");
  if (na == snapshot.end()) return out;
  const Json* alerts = nullptr;
  if (na->is_array()) {
    alerts = &*na;
  } else if (na->is_object()) {
    auto inner = na->find("alerts");
    if (inner != na->end() && inner->is_array()) alerts = &*inner;
  }
  if (!alerts) return out;
  for (const auto& a : *alerts) {
    Json alarm{{"source", "nagios"}};
    for (const char* k : {"category", "severity", "id", "title", "message"})
      alarm[k] = a.is_object() ? member_or_null(a, k) : Json();
    out.push_back(std::move(alarm));
  }
  auto tb = snapshot.find("task_browser_errors");
  if (tb == snapshot.end() || !tb->is_object()) return out;
  const std::pair<const char*, const char*> lists[] = {
      {"failed_services", "unit"}, {"missing_tasks", "name"}, {"unassigned_tasks", "name"}};
  for (auto [list, key] : lists) {
    auto it = tb->find(list);
    if (it == tb->end() || !it->is_array()) continue;
    for (const auto& e : *it)
      out.push_back(Json{{"source", "task-browser"}, {"category", list}, {key, e.is_object() ? member_or_null(e, key) : Json()}});
  }
  if (auto it = tb->find("nginx_failures"); it != tb->end() && it->is_array())
    for (const auto& e : *it) out.push_back(Json{{"source", "task-browser"}, {"category", "nginx_failures"}, {"detail", e}});
  return out;
}

}  // namespace drovemark
