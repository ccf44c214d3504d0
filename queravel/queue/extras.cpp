/*
 * Supplies the two extra sources of the queue's selection: mention counts from the newest activity
 * record, and listed repositories whose mirror holds a Cargo.toml. Both treat unreadable input as
 * nothing found, so the selection goes on with what the listing alone gives.
 */
#include "queravel/queue/extras.hpp"

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "queravel/base/conf.hpp"
#include "queravel/base/gitcmd.hpp"
#include "queravel/base/newest.hpp"
#include "queravel/queue/listing.hpp"
#include "queravel/queue/mirror.hpp"

namespace queravel::queue {

RefCounts referenced_ours() {
  RefCounts out;
  auto newest = newest_named(conf::watch_dir(), "activity-", ".json");
  if (!newest) return out;
  // The record lists every org reference the pastes name; the cap only
  // stops a stray huge file from being read whole.
  auto text = qy::fs::read_file(*newest, 64u << 20);
  if (!text) return out;
  auto doc = qy::json::parse(*text);
  if (!doc || !doc->is_object()) return out;
  auto it = doc->find("referenced_ours");
  if (it == doc->end() || !it->is_array()) return out;
  for (const auto& el : *it) {
    if (!el.is_object()) continue;
    auto repo = el.find("repo");
    if (repo == el.end() || !repo->is_string()) continue;
    std::uint64_t n = 0;
    // A missing, negative or fractional count becomes 0, but the key is still stored. That matters
    // because choose() asks only whether the key exists.
    if (auto m = el.find("mentions"); m != el.end()) {
      if (m->is_number_unsigned()) n = m->get<std::uint64_t>();
      else if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
        n = static_cast<std::uint64_t>(m->get<std::int64_t>());
    }
    // Names that differ only in case share a key, and the last entry's count wins; counts are not
    // added up.
    out[qy::text::to_lower(repo->get<std::string>())] = n;
  }
  return out;
}

std::vector<Listing> local_rust_extras(const std::vector<Listing>& listings, const Env& env) {
  std::vector<Listing> out;
  // Holds pointers into listings, which stay valid because that vector is not changed here.
  std::unordered_map<std::string, const Listing*> by_name;
  for (const auto& l : listings) by_name[l.name] = &l;
  auto entries = qy::fs::list_dir(env.mirror_dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::string name = qy::text::utf8_lossy(e.name);
    // Lets a bare mirror match its listing: "tool.git" is looked up as "tool". The path below
    // still uses the entry's original name.
    if (name.ends_with(".git")) name.resize(name.size() - 4);
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;
    const Listing& l = *it->second;
    if (selected(l)) continue;
    const auto path = env.mirror_dir / e.name;
    // cat-file -e prints no content and exits with 0 only if the object exists.
    auto o = gitcmd::run({"cat-file", "-e", "HEAD:Cargo.toml"}, path, env.timeouts.cargo);
    if (o.code == 0) out.push_back(l);
    else if (refused_as_foreign(o.code, o.stderr))
      say(env, fmt::format("  {}: git refuses {} (safe.directory)", l.full_name, path.string()));
  }
  return out;
}

}  // namespace queravel::queue
