/*
 * Fetches the organisation's repository listing, picks the repositories that qualify by name or
 * language, and filters finished rows for the report's groups. The listing is cached in one file
 * per date, so later runs for that date need no request unless a refresh is asked for. The row
 * filters return pointers into the vector they are given, so that vector must outlive the result
 * and stay unchanged.
 */
#include "queravel/queue/listing.hpp"

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "queravel/base/conf.hpp"

namespace queravel::queue {

bool name_has_mcp(std::string_view name) {
  // Only ASCII letters lower-case to 'm', 'c' and 'p', so ASCII folding
  // finds exactly what full Unicode lower-casing would.
  return qy::text::ascii_lower(name).find("mcp") != std::string::npos;
}

// The language must match exactly, capital included.
bool selected(const Listing& l) { return name_has_mcp(l.name) || l.language == "Rust"; }

std::vector<Listing> select(const std::vector<Listing>& all) {
  std::vector<Listing> out;
  for (const auto& l : all)
    if (selected(l)) out.push_back(l);
  return out;
}

// If a full name occurs twice, the later listing replaces the earlier one.
std::map<std::string, Listing> index_by_full_name(const std::vector<Listing>& all) {
  std::map<std::string, Listing> m;
  for (const auto& l : all) m[l.full_name] = l;
  return m;
}

// Splits the header at commas and reads the entry marked last. From `<...?page=2>; rel="next",
// <...?page=7>; rel="last"` it returns 7; without a last entry it returns nothing.
std::optional<std::uint64_t> last_page(std::string_view link) {
  std::size_t start = 0;
  while (start <= link.size()) {
    std::size_t comma = link.find(',', start);
    if (comma == std::string_view::npos) comma = link.size();
    const std::string_view entry = link.substr(start, comma - start);
    if (entry.find("rel=\"last\"") != std::string_view::npos) {
      // The first "page=" of the entry; in a "per_page=100&page=N" link that
      // is per_page's 100, which the open-PR note rule relies on.
      const auto at = entry.find("page=");
      if (at == std::string_view::npos) return std::nullopt;
      std::uint64_t v = 0;
      std::size_t i = at + 5, n = 0;
      for (; i < entry.size() && entry[i] >= '0' && entry[i] <= '9'; ++i, ++n) {
        // Stops before overflow: below this bound v * 10 + 9 still fits in 64 bits.
        if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(entry[i] - '0');
      }
      // Tells "page=" without digits apart from a real 0.
      if (n == 0) return std::nullopt;
      return v;
    }
    if (comma == link.size()) break;
    start = comma + 1;
  }
  return std::nullopt;
}

std::expected<std::vector<Listing>, std::string> org_repos(gh::Api& api, std::string_view date,
                                                           bool refresh) {
  const auto dir = conf::watch_dir();
  const auto cache = dir / fmt::format("org-{}.json", date);
  if (!refresh) {
    // A cache that cannot be read or parsed is no error; the listing is requested again and the
    // file replaced.
    if (auto text = qy::fs::read_file(cache, 256u << 20)) {
      if (auto list = read_listings(*text)) return std::move(*list);
    }
  }
  std::vector<Listing> list;
  // Pages 1 to 59 at 100 each, so at most 5900 repositories are read.
  for (int page = 1; page < 60; ++page) {
    auto r = api.get(fmt::format("/orgs/{}/repos?per_page=100&page={}&sort=pushed", kOrg, page));
    if (!r) return std::unexpected(r.error());
    if (!r->json.is_array()) return std::unexpected(std::string("org listing is not an array"));
    // Needed when the total is a multiple of 100: with 200 repositories, page 3 is empty and ends
    // the loop.
    if (r->json.empty()) break;
    for (const auto& el : r->json) {
      auto l = read_listing(qy::json::dump(el));
      // One unreadable row fails the whole listing. The cache is written only after the loop, so a
      // partial list is never stored.
      if (!l) return std::unexpected("org listing row: " + l.error());
      list.push_back(std::move(*l));
    }
    if (r->json.size() < 100) break;
  }
  if (auto m = qy::fs::make_dirs(dir, 0777); !m) return std::unexpected(m.error());
  if (auto w = qy::fs::write_atomic(cache, write_listings(list)); !w)
    return std::unexpected(fmt::format("write {}: {}", cache.string(), w.error()));
  return list;
}

namespace {
template <class P>
std::vector<const Row*> keep(const std::vector<Row>& rows, P p) {
  std::vector<const Row*> out;
  for (const auto& r : rows)
    if (p(r)) out.push_back(&r);
  return out;
}
}  // namespace

std::vector<const Row*> with_open_prs(const std::vector<Row>& rows) {
  return keep(rows, [](const Row& r) { return r.open_prs && *r.open_prs > 0; });
}
// A row whose comparison failed has no behind_by and is left out, as is one with 0.
std::vector<const Row*> behind_parent(const std::vector<Row>& rows) {
  return keep(rows, [](const Row& r) {
    return r.upstream && r.upstream->behind_by && *r.upstream->behind_by > 0;
  });
}
// New refs are enough on their own, even when HEAD stayed where it was.
std::vector<const Row*> moved(const std::vector<Row>& rows) {
  return keep(rows, [](const Row& r) { return r.head_moved || !r.new_refs.empty(); });
}
std::vector<const Row*> without_mirror(const std::vector<Row>& rows) {
  return keep(rows, [](const Row& r) { return !r.mirror; });
}
// Rows without a fetch record are not failures; only a non-zero exit code counts.
std::vector<const Row*> fetch_failed(const std::vector<Row>& rows) {
  return keep(rows, [](const Row& r) { return r.fetch && r.fetch->rc != 0; });
}
// One pair per fork, so a repository with three recent forks appears three times and one with none
// does not appear.
std::vector<std::pair<const Row*, const ForkFact*>> fork_pairs(const std::vector<Row>& rows) {
  std::vector<std::pair<const Row*, const ForkFact*>> out;
  for (const auto& r : rows)
    for (const auto& f : r.recent_forks) out.emplace_back(&r, &f);
  return out;
}

}  // namespace queravel::queue
