/*
 * Reads typed members out of a JSON object and reports failures as text, without throwing for a
 * wrong type. Each field reader first asks member(), which folds absent and null into one null
 * pointer, then checks the type before fetching the value. tags_field builds on tag_texts_field,
 * so both accept and refuse the same input.
 */
#include "server/core/request_fields.hpp"

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/core/tags.hpp"

namespace quillory::room_control {

namespace {

// The pointer leads into obj, so it is valid only while obj lives unchanged. A value that is not
// an object has no members, which spares callers that check.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string got(std::string_view key, std::string_view what, const nlohmann::json& v) {
  return std::string(key) + std::string(what) + qy::json::dump(v);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_object(std::string_view text) {
  std::string_view t = qy::text::trim(text);
  // An empty body thus reads as a request with every field absent, not as a parse error.
  if (t.empty()) return nlohmann::json::object();
  auto v = qy::json::parse(t);
  if (!v) return std::unexpected("input is not JSON: " + v.error());
  if (!v->is_object()) return std::unexpected("input must be a JSON object");
  return std::move(*v);
}

std::expected<std::optional<std::string>, std::string> str_field(const nlohmann::json& obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(got(key, " must be a string, got ", *v));
  // get_ref throws on a type mismatch, so the is_string test has to come first.
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{s};
}

std::expected<std::optional<std::uint64_t>, std::string> u64_field(const nlohmann::json& obj,
                                                                   std::string_view key) {
  const auto* v = member(obj, key);
  if (!v) return std::optional<std::uint64_t>{};
  const std::string bad = std::string(key) + " must be a non-negative integer";
  // The parser stores integers written without a minus sign as unsigned when they fit in 64 bits,
  // so this branch needs no range check.
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>{v->get<std::uint64_t>()};
  // Negative integers, fractions and numbers past 64 bits (read as floating
  // point) are all refused alike.
  if (v->is_number()) return std::unexpected(bad);
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Catches both "" and a lone "+". Unlike in str_field, an empty string here is an error, not
    // an absent field.
    if (s.empty()) return std::unexpected(bad);
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::unexpected(bad);
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, since unsigned arithmetic would wrap silently. With n at
      // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the
      // limit to 1844674407370955160 and is refused.
      if (n > (UINT64_MAX - d) / 10) return std::unexpected(bad);
      n = n * 10 + d;
    }
    return std::optional<std::uint64_t>{n};
  }
  return std::unexpected(got(key, " must be a number, got ", *v));
}

std::expected<std::vector<std::string>, std::string> tag_texts_field(const nlohmann::json& obj,
                                                                     std::string_view key) {
  const auto* v = member(obj, key);
  if (!v) return std::vector<std::string>{};
  if (v->is_string()) return std::vector<std::string>{v->get<std::string>()};
  if (!v->is_array()) return std::unexpected(got(key, " must be an array of strings, got ", *v));
  std::vector<std::string> texts;
  for (const auto& e : *v) {
    // One bad entry fails the whole field; the texts gathered so far are dropped.
    if (!e.is_string()) return std::unexpected(got(key, " entries must be strings, got ", e));
    texts.push_back(e.get<std::string>());
  }
  return texts;
}

std::expected<std::vector<std::string>, std::string> tags_field(const nlohmann::json& obj, std::string_view key) {
  auto texts = tag_texts_field(obj, key);
  if (!texts) return std::unexpected(texts.error());
  return clean_tags(*texts);
}

std::string tags_scan_text(const std::vector<std::string>& given, const std::vector<std::string>& cleaned) {
  // The newline is there even when both lists are empty, so the result is never an empty string.
  return qy::text::join(given, " ") + "\n" + qy::text::join(cleaned, " ");
}

}  // namespace quillory::room_control
