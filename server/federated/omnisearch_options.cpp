/*
 * Reads settings from the environment and from a decoded query map, and holds the text helpers the
 * other sources share. Both environment readers go through env_value, so an unset variable and one
 * that is not UTF-8 look alike to them and give the fallback.
 */
#include "server/federated/omnisearch_options.hpp"

#include <cstdlib>
#include <optional>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/core/settings.hpp"

namespace quillory::omnisearch {

std::optional<std::uint64_t> read_count(std::string_view text) {
  auto t = qy::text::trim(text);
  // The empty test must come first, since front() needs at least one character.
  if (t.empty() || t.front() == '-') return std::nullopt;
  // parse_unsigned takes one optional "+" and refuses any other character.
  auto v = qy::text::parse_unsigned<std::uint64_t>(t);
  if (!v) return std::nullopt;
  return *v;
}

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!qy::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

std::string env_string(const char* name, std::string_view fallback) {
  auto v = env_value(name);
  if (!v) return std::string(fallback);
  auto t = qy::text::trim(*v);
  if (t.empty()) return std::string(fallback);
  return std::string(t);
}

std::uint64_t env_usize(const char* name, std::uint64_t fallback) {
  auto v = env_value(name);
  if (!v) return fallback;
  // Only a value that fails to parse gives way to the fallback; "0" comes back as 0, so a caller
  // that needs at least 1 must bound it.
  return read_count(*v).value_or(fallback);
}

bool query_bool(const QueryMap& query, const std::string& key, bool fallback) {
  auto it = query.find(key);
  if (it == query.end()) return fallback;
  std::string v = qy::text::ascii_lower(qy::text::trim(it->second));
  return !(v == "0" || v == "no" || v == "off" || v == "none" || v == "false");
}

std::string self_base() {
  std::string base = env_string("JOLV_OMNISEARCH_SELF", core::default_base_url());
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string truncate(std::string_view text, std::size_t n) {
  // Counts characters, not bytes, and the mark comes on top: "abcdefgh" with n = 5 gives "abcde…",
  // six characters.
  if (qy::text::char_count(text) <= n) return std::string(text);
  std::string out(qy::text::cut_chars(text, n));
  out += "…";
  return out;
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string cur;
  std::size_t pos = 0;
  while (pos < query.size()) {
    std::size_t start = pos;
    // Moves pos past the character, so start to pos spans its bytes and they are copied unchanged.
    char32_t cp = qy::text::next_code_point(query, pos);
    if (qy::text::is_unicode_space(cp)) {
      if (!cur.empty()) terms.push_back(qy::text::ascii_lower(cur));
      cur.clear();
    } else {
      cur.append(query.substr(start, pos - start));
    }
  }
  // The last word has no space after it to push it.
  if (!cur.empty()) terms.push_back(qy::text::ascii_lower(cur));
  return terms;
}

}  // namespace quillory::omnisearch
