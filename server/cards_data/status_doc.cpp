/*
 * Finds the JSON object inside a pasted status text and reads members from it with empty
 * fallbacks, so callers can chain lookups without checking each shape first.
 */
#include "server/cards_data/status_doc.hpp"

#include "lib/json/reader.hpp"

namespace quillory::cards {

std::optional<nlohmann::json> first_json_object(std::string_view text) {
  std::size_t at = text.find('{');
  if (at == std::string_view::npos) return std::nullopt;
  qy::json::Reader r(text.substr(at));
  nlohmann::json v;
  if (!r.read_value(v)) return std::nullopt;
  return v;
}

std::string text_member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

const nlohmann::json& array_member(const nlohmann::json& v, std::string_view key) {
  // The fallback is static because the function returns a reference, which must outlive the call.
  static const nlohmann::json empty = nlohmann::json::array();
  if (!v.is_object()) return empty;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return empty;
  return *it;
}

}  // namespace quillory::cards
