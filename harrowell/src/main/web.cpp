/*
 * Turns raw request text into checked values and builds the responses that go back. Coding,
 * trimming, number parsing and header checks are left to the qy libraries; the functions here add
 * the defaults, caps and fallbacks around them. Unusable input gives an empty optional, false or
 * the caller's default. No state is kept between calls, so they can run in any order.
 */
#include "harrowell/src/main/web.hpp"

#include "harrowell/src/main/app.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/http/forwarded.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace harrowell {

namespace {

// Bytes above 0x7F lie outside all three ranges whether char is signed or not, so text outside
// ASCII is refused. Refusing a leading "." also rules out "." and ".." as parts.
bool repo_part(std::string_view p) {
  if (p.empty() || p.front() == '-' || p.front() == '.') return false;
  for (char c : p) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }

std::string url_encode(std::string_view s) { return qy::text::percent_encode(s); }

std::string url_decode(std::string_view s) { return qy::text::form_decode(s); }

FormMap form_map(std::string_view body) {
  FormMap out;
  std::size_t start = 0;
  // "<=" admits the empty piece after a final "&": for "a=1&" start becomes 4, the body's size,
  // where substr is still valid. An empty body is one empty piece and gives an empty map.
  while (start <= body.size()) {
    std::size_t amp = body.find('&', start);
    std::string_view piece = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // The split uses the raw text and the first "=", and decoding follows. Decoding first would
    // let an escaped "&" or "=" in a value act as a separator.
    if (auto eq = piece.find('='); eq != std::string_view::npos)
      out.insert_or_assign(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::optional<std::string> valid_repo(std::string_view s) {
  std::string_view t = qy::text::trim(s);
  std::size_t slash = t.find('/');
  // Exactly one slash is required: in "a/b/c" the first is at 1 and the search from 2 finds
  // another at 3, so there is no result.
  if (slash == std::string_view::npos || t.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  if (!repo_part(t.substr(0, slash)) || !repo_part(t.substr(slash + 1))) return std::nullopt;
  return std::string(t);
}

std::string prefix_of(std::string_view configured, const qy::http::Headers& headers) {
  auto p = qy::http::forwarded_prefix(headers);
  // An empty prefix counts as none, so a header cannot clear the configured one.
  if (!p || p->empty()) return std::string(configured);
  return std::move(*p);
}

std::string prefix_of(const App& app, const qy::http::Headers& headers) {
  return prefix_of(app.public_prefix, headers);
}

std::uint64_t limit_of(const QueryMap& query, std::uint64_t fallback) {
  std::uint64_t n = fallback;
  if (auto it = query.find("limit"); it != query.end())
    if (auto v = qy::text::parse_unsigned<std::uint64_t>(it->second)) n = *v;
  // The cap comes after the choice, so it bounds the caller's fallback as well. There is no lower
  // bound: a limit of 0 stays 0.
  return std::min<std::uint64_t>(n, 1000);
}

bool wants_mirrors(const QueryMap& query) {
  auto it = query.find("mirrors");
  if (it == query.end()) return false;
  const auto& v = it->second;
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool wants_refresh(const QueryMap& query) {
  auto it = query.find("refresh");
  if (it == query.end()) return false;
  const auto& v = it->second;
  return v == "1" || v == "yes" || v == "true";
}

std::string tail(std::string_view text, std::size_t max) {
  std::string_view t = qy::text::trim_end(text);
  if (t.size() <= max) return std::string(t);
  // The size check above keeps this from wrapping below zero. Moving start forward only shortens
  // the tail, so at most max bytes of text follow the ellipsis; a max of 0 leaves the ellipsis
  // alone.
  std::size_t start = t.size() - max;
  // Move forward to the next character start.
  while (start < t.size() && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) ++start;
  return "\xE2\x80\xA6" + std::string(t.substr(start));
}

qy::http::Response tile_response(const qy::http::Headers& headers, std::string_view title, std::string fragment) {
  auto dest = headers.get("Sec-Fetch-Dest");
  // Without the header the fragment goes out unchanged. When wrapped, only the title is escaped;
  // the fragment is inserted as it is, so it must already be HTML.
  if (dest && qy::text::ascii_lower(*dest) == "document")
    fragment = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\">"
               "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
               html_escape(title) +
               "</title><style>:root{color-scheme:dark}body{background:#0d0d1a;color:#ddd;margin:0 auto;"
               "max-width:1400px;padding:8px 16px;font-family:ui-monospace,Menlo,Consolas,monospace}"
               "a{color:#4af}a:visited{color:#c9f}th{color:#aaa;text-align:left}</style></head><body>\n" +
               fragment + "\n</body></html>\n";
  return qy::http::Response::bytes(200, std::move(fragment), "text/html; charset=utf-8");
}

qy::http::Response json_response(int status, const nlohmann::json& value) {
  return qy::http::Response::bytes(status, qy::json::dump(value), "application/json");
}

// An empty result means the request may go on; otherwise the caller has to send the returned
// response and stop.
std::optional<qy::http::Response> refuse_cross_site(const App& app, const qy::http::Request& req) {
  if (!qy::http::is_cross_site(req, app.allowed_origins)) return std::nullopt;
  return json_response(403, {{"error", "cross-site request refused"}});
}

}  // namespace harrowell
