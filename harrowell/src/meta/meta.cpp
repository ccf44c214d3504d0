#include "harrowell/src/meta/meta.hpp"

#include <chrono>

#include "lib/text/text.hpp"

namespace harrowell::meta {
namespace {

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::optional<std::string> str_member(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string str_or_empty(const nlohmann::json& o, const char* name) {
  return str_member(o, name).value_or("");
}

std::uint64_t count_member(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

// An optional sign, then at least one ASCII digit; the parts of a ten
// character date cannot overflow.
std::optional<std::int64_t> parse_part(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  return qy::text::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

std::optional<std::string> ago(std::string_view date) { return ago(date, system_now()); }

std::optional<std::string> ago(std::string_view date, std::int64_t now_seconds) {
  if (date.size() < 10 || qy::text::floor_char_boundary(date, 10) != 10) return std::nullopt;
  std::string_view head = date.substr(0, 10);
  std::int64_t parts[3];
  std::size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    if (start > head.size()) return std::nullopt;
    std::size_t dash = head.find('-', start);
    std::string_view piece = head.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    auto v = parse_part(piece);
    if (!v) return std::nullopt;
    parts[k] = *v;
    start = dash == std::string_view::npos ? head.size() + 1 : dash + 1;
  }
  if (now_seconds < 0) return std::nullopt;
  // Months and days are never negative here: "-" is the separator.
  std::int64_t d = now_seconds / 86400 - days_from_civil(parts[0], parts[1], parts[2]);
  if (d < 1) return "today";
  if (d == 1) return "yesterday";
  if (d <= 30) return std::to_string(d) + "d ago";
  if (d <= 364) return std::to_string(d / 30) + "mo ago";
  return std::to_string(d / 365) + "y ago";
}

std::string Meta::summary() const { return summary(system_now()); }

std::string Meta::summary(std::int64_t now_seconds) const {
  std::vector<std::string> parts;
  if (commit)
    if (auto a = ago(commit->date, now_seconds)) parts.push_back(*a);
  if (branch) parts.push_back(*branch);
  if (readme) parts.push_back("\xF0\x9F\x93\x84");
  if (!parts.empty()) return qy::text::join(parts, " \xC2\xB7 ");
  return error.value_or("");
}

nlohmann::json Meta::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["dir"] = dir;
  j["git_dir"] = opt(git_dir);
  j["branch"] = opt(branch);
  j["detached"] = detached;
  j["sha"] = opt(sha);
  if (commit)
    j["commit"] = {{"sha", commit->sha}, {"date", commit->date}, {"subject", commit->subject}, {"author", commit->author}};
  else
    j["commit"] = nullptr;
  j["branches"] = branches;
  j["tags"] = tags;
  nlohmann::json rs = nlohmann::json::array();
  for (const auto& [name, url] : remotes) rs.push_back({{"name", name}, {"url", url}});
  j["remotes"] = std::move(rs);
  if (readme)
    j["readme"] = {{"file", readme->file},
                   {"path", readme->path},
                   {"title", readme->title},
                   {"excerpt", readme->excerpt},
                   {"bytes", readme->bytes}};
  else
    j["readme"] = nullptr;
  j["error"] = opt(error);
  j["stamp"] = stamp;
  return j;
}

std::optional<Meta> Meta::from_json(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto dir = str_member(v, "dir");
  if (!dir) return std::nullopt;
  Meta m;
  m.dir = *dir;
  m.git_dir = str_member(v, "git_dir");
  m.branch = str_member(v, "branch");
  m.sha = str_member(v, "sha");
  m.error = str_member(v, "error");
  if (auto it = v.find("detached"); it != v.end() && it->is_boolean()) m.detached = it->get<bool>();
  m.branches = count_member(v, "branches");
  m.tags = count_member(v, "tags");
  if (auto it = v.find("commit"); it != v.end() && it->is_object())
    m.commit = Commit{str_or_empty(*it, "sha"), str_or_empty(*it, "date"), str_or_empty(*it, "subject"),
                      str_or_empty(*it, "author")};
  if (auto it = v.find("remotes"); it != v.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto name = str_member(e, "name");
      auto url = str_member(e, "url");
      if (name && url) m.remotes.emplace_back(*name, *url);
    }
  }
  if (auto it = v.find("readme"); it != v.end() && it->is_object()) {
    auto file = str_member(*it, "file");
    auto path = str_member(*it, "path");
    if (file && path)
      m.readme = Readme{*file, *path, str_or_empty(*it, "title"), str_or_empty(*it, "excerpt"),
                        count_member(*it, "bytes"), 0};
  }
  m.stamp = str_or_empty(v, "stamp");
  return m;
}

}  // namespace harrowell::meta
