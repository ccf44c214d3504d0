#include "lib/http/body.hpp"

#include "lib/text/text.hpp"

namespace qy::http {

namespace {

// Lower-cased media type without parameters.
std::string media_type(std::string_view ct) {
  auto semi = ct.find(';');
  auto t = qy::text::trim_ascii(ct.substr(0, semi));
  std::string out(t);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c += 32;
  return out;
}

}  // namespace

std::expected<std::string, Response> raw_body(Request& req, std::uint64_t limit) {
  auto b = req.read_all(limit);
  if (b) return std::move(*b);
  if (b.error().kind == BodyError::too_large) return std::unexpected(refusal::payload_too_large());
  return std::unexpected(refusal::body_io(b.error().message));
}

bool is_json_content_type(std::string_view content_type) {
  auto t = media_type(content_type);
  auto slash = t.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  // The subtype "json" of any type ("application/json", "text/json") or a
  // "+json" suffix.
  auto sub = std::string_view(t).substr(slash + 1);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

std::expected<std::string, Response> json_text(Request& req, std::uint64_t limit) {
  auto ct = req.header("content-type");
  if (!ct || !is_json_content_type(*ct)) return std::unexpected(refusal::content_type());
  auto b = req.read_all(limit);
  if (b) return std::move(*b);
  if (b.error().kind == BodyError::too_large) {
    if (b.error().declared) return std::unexpected(refusal::json_declared_too_large(*b.error().declared, limit));
    return std::unexpected(refusal::json_overflow(limit));
  }
  return std::unexpected(refusal::body_io(b.error().message));
}

std::expected<Pairs, Response> form_pairs(Request& req, std::uint64_t limit) {
  auto ct = req.header("content-type");
  if (!ct || media_type(*ct) != "application/x-www-form-urlencoded")
    return std::unexpected(refusal::form_content_type());
  auto b = req.read_all(limit);
  if (!b) {
    if (b.error().kind == BodyError::too_large) {
      return std::unexpected(refusal::form_too_large(b.error().declared.value_or(b.error().received), limit));
    }
    return std::unexpected(refusal::body_io(b.error().message));
  }
  return qy::text::parse_form(*b);
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view s) {
  return qy::text::parse_unsigned<std::uint64_t>(s);
}

std::expected<std::int64_t, std::string> parse_i64(std::string_view s) {
  return qy::text::parse_signed<std::int64_t>(s);
}

std::expected<std::string_view, Response> path_text(const Request& req, std::string_view name) {
  std::string_view v = req.param(name).value_or("");
  if (!qy::text::is_valid_utf8(v)) return std::unexpected(refusal::path_not_utf8(name));
  return v;
}

std::expected<std::uint64_t, Response> path_u64(const Request& req, std::string_view name) {
  std::string_view v = req.param(name).value_or("");
  auto n = parse_u64(v);
  if (!n) return std::unexpected(refusal::path_parse(v, "u64"));
  return *n;
}

std::optional<Response> refuse_non_utf8_params(const Request& req) {
  for (const auto& [name, value] : req.params)
    if (!qy::text::is_valid_utf8(value)) return refusal::path_not_utf8(name);
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> Fields::text(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : pairs_) {
    if (n != name) continue;
    if (found) return std::unexpected("duplicate field `" + std::string(name) + "`");
    found = v;
  }
  return found;
}

std::expected<std::string, std::string> Fields::required_text(std::string_view name) const {
  auto v = text(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected("missing field `" + std::string(name) + "`");
  return std::move(**v);
}

std::expected<std::optional<std::uint64_t>, std::string> Fields::u64(std::string_view name) const {
  auto v = text(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint64_t>{};
  auto n = parse_u64(**v);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>{*n};
}

std::expected<std::optional<std::int64_t>, std::string> Fields::i64(std::string_view name) const {
  auto v = text(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::int64_t>{};
  auto n = parse_i64(**v);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::int64_t>{*n};
}

std::expected<std::optional<bool>, std::string> Fields::boolean(std::string_view name) const {
  auto v = text(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<bool>{};
  if (**v == "true") return std::optional<bool>{true};
  if (**v == "false") return std::optional<bool>{false};
  return std::unexpected("provided string was not `true` or `false`");
}

}  // namespace qy::http
