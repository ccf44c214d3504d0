/*
 * Turns ledger rows into one entry per repository, with a state found by looking at the disk.
 * build_index reads the ledger and passes its rows to index_of_rows, which groups them by owner
 * and name, judges the copies of each group and sorts the result. A checkout with a .git is split
 * by dated_place into time root and relative path, and the relative path is then looked up in the
 * submodule set read from that root. Groups hold views and pointers into the caller's rows, while
 * the finished entries own their strings.
 */
#include "harrowell/src/index/index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"

namespace harrowell {

namespace {

// stat follows symbolic links, so a dangling link counts as absent. Any other stat failure, such
// as a directory that may not be searched, also reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// "/p" and "/p/" both give "/p/.git".
std::string join_git(const std::string& path) {
  if (path.empty()) return ".git";
  return path.back() == '/' ? path + ".git" : path + "/.git";
}

// The pointers aim at path strings inside the caller's rows, so those rows must stay unchanged
// while groups are in use. Ledger order is kept, because it settles ties later.
struct Group {
  std::vector<const std::string*> checkouts;
  std::vector<const std::string*> mirrors;
  std::string url;
};

using Submodules = std::set<std::string, std::less<>>;

// Lives for one index_of_rows call, so a root's .gitmodules is read at most once per index and a
// later index sees fresh content.
struct SubmoduleCache {
  std::unordered_map<std::string, Submodules> sets;
  // Most checkouts of a ledger share a few time roots: the last one found.
  std::string last_root;
  // Points into sets. An unordered_map keeps its elements in place when it rehashes, so adding
  // other roots does not invalidate it.
  const Submodules* last = nullptr;
};

const Submodules& submodules_of(SubmoduleCache& c, std::string_view root) {
  if (c.last && c.last_root == root) return *c.last;
  auto& cache = c.sets;
  auto [it, fresh] = cache.try_emplace(std::string(root));
  if (fresh) {
    // A file that cannot be read or is not UTF-8 leaves an empty set. That set is cached too, so
    // checkouts under the root come out untracked and the file is not tried again.
    auto text = qy::fs::read_file(std::filesystem::path(it->first) / ".gitmodules");
    if (text && qy::text::is_valid_utf8(*text))
      for (auto& p : submodule_paths(*text)) it->second.insert(std::move(p));
  }
  c.last_root = it->first;
  c.last = &it->second;
  return it->second;
}

}  // namespace

// Finds the first component made of tag plus four digits and requires "NN-…/NN/name" below it.
// With tag "time-", "/srv/time-2025/12-dec/25/w" gives "/srv/time-2025" and "12-dec/25/w". The
// returned views point into path, which must outlive them.
std::optional<DatedPlace> dated_place(std::string_view path, std::string_view tag, std::string_view name) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return std::nullopt;  // the last component has no "/" after it
    std::string_view comp = path.substr(start, slash - start);
    if (comp.size() == tag.size() + 4 && comp.starts_with(tag) &&
        std::all_of(comp.begin() + static_cast<std::ptrdiff_t>(tag.size()), comp.end(), digit)) {
      // From here a failed check returns instead of moving on to a later component that might
      // match.
      std::string_view rel = path.substr(slash + 1);
      std::size_t s1 = rel.find('/');
      if (s1 == std::string_view::npos) return std::nullopt;
      std::size_t s2 = rel.find('/', s1 + 1);
      // Exactly two slashes may follow the root, so a trailing "/" or a deeper path is off the
      // layout.
      if (s2 == std::string_view::npos || rel.find('/', s2 + 1) != std::string_view::npos) return std::nullopt;
      std::string_view a = rel.substr(0, s1), b = rel.substr(s1 + 1, s2 - s1 - 1), c = rel.substr(s2 + 1);
      // The text after the dash is free and may be empty: "12-" passes, "1-dec" does not. Digits
      // are not checked for a real month or day.
      if (a.size() < 3 || !digit(a[0]) || !digit(a[1]) || a[2] != '-') return std::nullopt;
      if (b.size() != 2 || !digit(b[0]) || !digit(b[1])) return std::nullopt;
      if (c != name) return std::nullopt;
      return DatedPlace{path.substr(0, slash), rel};
    }
    start = slash + 1;
  }
}

// Section headers are not looked at, so a path line counts wherever it stands.
std::vector<std::string> submodule_paths(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : qy::text::split_lines(text)) {
    std::string_view t = qy::text::trim(line);
    if (!t.starts_with("path")) continue;
    t = qy::text::trim_start(t.substr(4));
    // Drops longer keys that merely begin with "path": "pathx = no" leaves "x = no" here.
    if (!t.starts_with('=')) continue;
    out.emplace_back(qy::text::trim(t.substr(1)));
  }
  return out;
}

// The map's keys are views into the rows' owner and name strings, so grouping copies no names.
Index index_of_rows(const std::vector<LedgerRow>& rows, std::string_view prefix) {
  std::map<std::pair<std::string_view, std::string_view>, Group> groups;
  for (const auto& r : rows) {
    auto [it, fresh] = groups.try_emplace({r.owner, r.name});
    Group& g = it->second;
    if (fresh) g.url = r.url;
    // A row of another kind still creates its group and can supply the url, but adds no copy to
    // judge.
    if (r.kind == "mirror")
      g.mirrors.push_back(&r.path);
    else if (r.kind == "checkout" || r.kind == "worktree")
      g.checkouts.push_back(&r.path);
    if (g.url.empty()) g.url = r.url;
  }
  // "/d/time-" gives the tag "time-". The directory part is dropped, so a checkout in another
  // place can still be on the layout.
  const std::size_t cut = prefix.rfind('/');
  const std::string_view tag = cut == std::string_view::npos ? prefix : prefix.substr(cut + 1);
  SubmoduleCache cache;

  std::vector<std::pair<LedgerState, Entry>> judged;
  judged.reserve(groups.size());
  for (auto& [key, g] : groups) {
    Entry e;
    e.owner = std::string(key.first);
    e.name = std::string(key.second);
    e.url = std::move(g.url);
    std::optional<std::pair<LedgerState, const std::string*>> best;
    for (const std::string* p : g.checkouts) {
      LedgerState code;
      // "{path}/.git" found means the path exists too: one stat for the
      // usual checkout, a second only when it is not one.
      if (!exists(join_git(*p)))
        code = exists(*p) ? LedgerState::no_checkout : LedgerState::missing;
      else if (auto place = dated_place(*p, tag, e.name); !place)
        code = LedgerState::off_layout;
      else
        code = submodules_of(cache, place->time_root).contains(place->relative) ? LedgerState::onboarded
                                                                                 : LedgerState::untracked;
      // The strict comparison keeps the earliest ledger row when two checkouts share the best
      // state.
      if (!best || code < best->first) best.emplace(code, p);
    }
    bool mirror_exists = false;
    for (const std::string* m : g.mirrors)
      if (exists(*m)) {
        e.mirror = *m;
        mirror_exists = true;
        break;
      }
    // With no mirror on disk, the first listed one is still named in the entry.
    if (!e.mirror && !g.mirrors.empty()) e.mirror = *g.mirrors.front();
    LedgerState state;
    // Any checkout row outranks the mirrors, even when it is gone: a missing checkout beside an
    // existing mirror gives MISSING, with the mirror path filled in.
    if (best) {
      state = best->first;
      e.path = *best->second;
    } else if (e.mirror) {
      state = mirror_exists ? LedgerState::mirror_only : LedgerState::mirror_missing;
    } else {
      state = LedgerState::missing;
    }
    e.status = std::string(label(state));
    judged.emplace_back(state, std::move(e));
  }
  // Onboarded last, then by state, then by the joined key text.
  std::vector<std::string> keys;
  keys.reserve(judged.size());
  for (const auto& [s, e] : judged) keys.push_back(e.key());
  std::vector<std::size_t> order(judged.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // 99 lies above the highest other code, 6, which puts onboarded at the end.
  auto rank = [](LedgerState s) { return s == LedgerState::onboarded ? 99 : static_cast<int>(s); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int ra = rank(judged[a].first), rb = rank(judged[b].first);
    if (ra != rb) return ra < rb;
    // Joined text sorts differently from the map's pairs: "a-b/x" comes before "a/x" because "-"
    // is below "/", whereas by owner alone "a" would be first.
    return keys[a] < keys[b];
  });
  Index idx;
  idx.rows = rows.size();
  idx.entries.reserve(judged.size());
  // order holds each index once, so no entry is moved from twice.
  for (std::size_t i : order) idx.entries.push_back(std::move(judged[i].second));
  return idx;
}

Index build_index(const std::filesystem::path& master_list, std::string_view prefix, std::string_view github_web) {
  auto rows = read_ledger(master_list, github_web);
  if (!rows) {
    Index idx;
    idx.ledger_error = rows.error();
    return idx;
  }
  return index_of_rows(*rows, prefix);
}

nlohmann::json entry_json(const Entry& e) {
  nlohmann::json j = nlohmann::json::object();
  j["mirror"] = e.mirror ? nlohmann::json(*e.mirror) : nlohmann::json(nullptr);
  j["name"] = e.name;
  j["owner"] = e.owner;
  j["path"] = e.path ? nlohmann::json(*e.path) : nlohmann::json(nullptr);
  j["repo"] = e.key();
  j["status"] = e.status;
  j["url"] = e.url;
  return j;
}

}  // namespace harrowell
