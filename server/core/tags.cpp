/*
 * Reduces free text to a short list of distinct tags. The list functions all end in one helper,
 * which splits a text at commas, cleans each piece and appends it if the list does not hold it
 * yet. That list is shared by all texts of one call, so repeats are found across texts, and the
 * helper's result tells the loop to stop once the list is full.
 */
#include "server/core/tags.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace quillory::room_control {

namespace {

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':' ||
         c == '/';
}

// Cleans every piece of text (split at ",") into out; false once full.
bool add_pieces(std::string_view text, std::vector<std::string>& out) {
  for (;;) {
    auto comma = text.find(',');
    if (auto tag = clean_tag(text.substr(0, comma));
        tag && std::find(out.begin(), out.end(), *tag) == out.end())
      out.push_back(std::move(*tag));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // The limit is applied after the whole text is split, so out may pass 16 before it is cut.
  // Repeats were dropped earlier and use up no place. Exactly 16 also counts as full.
  if (out.size() < kTagMaxCount) return true;
  out.resize(kTagMaxCount);
  return false;
}

}  // namespace

std::optional<std::string> clean_tag(std::string_view text) {
  std::string_view t = qy::text::trim(text);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  std::string lower = qy::text::to_lower(t);
  std::string out;
  for (char c : lower) {
    // Upper-case ASCII cannot survive to_lower; everything kept is ASCII.
    if (tag_char(c)) out += c;
    // This counts bytes, but out holds only ASCII, so the cut cannot split a character; dropped
    // characters do not count.
    if (out.size() == kTagMaxChars) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> clean_tags(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (!add_pieces(t, out)) break;
  return out;
}

std::vector<std::string> clean_tags(std::string_view text) {
  std::vector<std::string> out;
  add_pieces(text, out);
  return out;
}

}  // namespace quillory::room_control

namespace quillory::rooms {

std::vector<std::string> clean_tags_value(const nlohmann::json& value) {
  if (value.is_string()) return room_control::clean_tags(value.get_ref<const std::string&>());
  std::vector<std::string> texts;
  if (value.is_array())
    for (const auto& e : value)
      if (e.is_string()) texts.push_back(e.get<std::string>());
  return room_control::clean_tags(texts);
}

}  // namespace quillory::rooms
