#include "queravel/base/opts.hpp"

#include <limits>

#include "lib/json/value.hpp"
#include "lib/text/text.hpp"

namespace queravel::opts {

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = qy::text::next_code_point(text, pos);
    if (qy::text::is_unicode_space(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text.substr(start, pos - start));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t v = 0;
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v < (lo + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == lo) return std::nullopt;
    v = -v;
  }
  return v;
}

std::expected<Opts, std::string> Opts::parse(std::string_view text) {
  Opts o;
  const std::string_view t = qy::text::trim(text);
  if (t.starts_with('{')) {
    auto j = qy::json::parse(t);
    if (!j) return std::unexpected("bad JSON arguments: " + j.error());
    if (!j->is_object()) return std::unexpected(std::string("JSON arguments must be an object"));
    o.json_ = std::move(*j);
    return o;
  }
  const std::vector<std::string> words = split_words(t);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!w.starts_with("--")) return std::unexpected("unexpected argument: " + w);
    const std::string rest = w.substr(2);
    std::string key, value;
    if (auto eq = rest.find('='); eq != std::string::npos) {
      key = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    } else {
      key = rest;
      if (i + 1 < words.size() && !words[i + 1].starts_with("--")) value = words[++i];
      else value = "true";
    }
    for (char& c : key)
      if (c == '-') c = '_';
    o.words_[key] = std::move(value);
  }
  return o;
}

const nlohmann::json* Opts::member(std::string_view key) const {
  if (!json_.is_object()) return nullptr;
  auto it = json_.find(key);
  return it == json_.end() ? nullptr : &*it;
}

std::optional<std::string> Opts::text(std::string_view key) const {
  if (const auto* m = member(key); m && m->is_string()) return m->get<std::string>();
  if (auto it = words_.find(std::string(key)); it != words_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::int64_t> Opts::num(std::string_view key) const {
  if (const auto* m = member(key)) {
    if (m->is_number_unsigned()) {
      const auto u = m->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
    } else if (m->is_number_integer()) {
      return m->get<std::int64_t>();
    }
  }
  if (auto it = words_.find(std::string(key)); it != words_.end()) return parse_i64(it->second);
  return std::nullopt;
}

bool Opts::flag(std::string_view key) const {
  if (const auto* m = member(key)) {
    if (m->is_boolean()) return m->get<bool>();
    if (!m->is_null()) return true;
  }
  return words_.contains(std::string(key));
}

bool wants_help(const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (w == "--help" || w == "help" || w == "-h") return true;
  return false;
}

}  // namespace queravel::opts
