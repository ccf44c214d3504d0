#include "queravel/base/newest.hpp"

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"

namespace queravel {

std::optional<Newest> newest_of_kind(
    const std::filesystem::path& dir,
    const std::function<std::optional<std::string>(std::string_view name)>& kind) {
  auto entries = qy::fs::list_dir(dir);
  if (!entries) return std::nullopt;
  std::optional<Newest> best;
  for (const auto& e : *entries) {
    if (!qy::text::is_valid_utf8(e.name)) continue;
    auto key = kind(e.name);
    if (!key) continue;
    if (!best || *key > best->key) best = Newest{e.name, std::move(*key)};
  }
  return best;
}

std::optional<std::filesystem::path> newest_named(const std::filesystem::path& dir,
                                                  std::string_view prefix, std::string_view suffix) {
  auto n = newest_of_kind(dir, [&](std::string_view name) -> std::optional<std::string> {
    if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    return std::string(name);
  });
  if (!n) return std::nullopt;
  return dir / n->name;
}

}  // namespace queravel
