/*
 * Ranks repositories by likeness to a given one, and groups those whose names reduce to the same
 * text. The ranking runs in two passes: a cheap one compares reduced names over the whole index,
 * and only its best entries get the disk and git work for sizes, READMEs and commits. Sizes go
 * through a cache the caller passes in, so repeated searches can share it. A size or README that
 * cannot be had drops out of the weighted score instead of counting as zero. Groups hold pointers
 * into the caller's entries, which must outlive them.
 */
#include "harrowell/src/similar/similar.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/meta/git.hpp"
#include "harrowell/src/meta/readme.hpp"
#include "harrowell/src/meta/store.hpp"
#include "harrowell/src/similar/human.hpp"
#include "lib/fs/fs.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace harrowell::similar {
namespace {

using Path = std::filesystem::path;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above a, because a + b itself would wrap before it could be
  // tested.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  // The division finds overflow without multiplying; a is tested first because it is the divisor.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::uint64_t> lstat_size(const Path& p) {
  struct stat st {};
  // lstat does not follow links, so a symlink counts with its own size, not its target's.
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Names of a directory's entries; none when it cannot be listed.
std::optional<std::vector<std::string>> names_in(const Path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway keeps the names read so far; only a failure to open the
    // directory gives nullopt.
    if (ec) break;
    out.push_back(it->path().filename().string());
  }
  return out;
}

// Reads one file of the HEAD commit without a work tree. Sets no_git when the command gives no
// result at all, so the caller can stop trying other names; a missing file, a timeout or empty
// output just returns nullopt.
std::optional<std::pair<std::string, std::string>> git_show(const Path& dir, const std::string& name, bool& no_git) {
  qy::proc::Command cmd("git", {"--no-optional-locks", "-C", dir.string(), "show", "HEAD:" + name});
  cmd.search_path = true;
  cmd.env.set("GIT_OPTIONAL_LOCKS", "0").set("GIT_TERMINAL_PROMPT", "0").set("LC_ALL", "C");
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.stdout_cap = kGitReadmeCap + 1;  // the rest is drained, not kept
  opts.stderr_cap = 4096;
  auto out = qy::proc::run(cmd, opts);
  if (!out) {
    no_git = true;
    return std::nullopt;
  }
  if (out->timed_out || !out->status.success() || out->out.bytes.empty()) return std::nullopt;
  std::string_view bytes = out->out.bytes;
  // The cut is made on raw bytes before decoding, so a character split at the limit is left to
  // utf8_lossy.
  if (bytes.size() > kGitReadmeCap) bytes = bytes.substr(0, kGitReadmeCap);
  return std::make_pair(name, qy::text::utf8_lossy(bytes));
}

double round2(double x) { return std::round(x * 100) / 100; }

nlohmann::json num(const std::optional<double>& x) {
  if (!x || !std::isfinite(*x)) return nullptr;
  double r = round2(*x);
  // Checked again because x * 100 can overflow to infinity for a huge but finite x.
  if (!std::isfinite(r)) return nullptr;
  return r;
}

// For members that go out as they are; doubles use num, which also rounds.
template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// Shared words over distinct words in both sets: two sets of 4 sharing 2 give 2 / (4 + 4 - 2) =
// 1/3. An empty set on either side gives 0, which also avoids 0 / 0.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return 0;
  std::size_t both = 0;
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  for (const auto& w : small) both += large.count(w);
  return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
}

std::string_view name_of_key(std::string_view key) {
  std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

}  // namespace

std::string normalise(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kSuffixes = {"c",  "rs", "go", "py", "js", "ts",  "cc",  "rb",
                                                                 "jl", "hs", "ml", "ex", "sh", "cpp", "zig", "nim"};
  std::string s(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::size_t sep = s.find_last_of("-._");
  // A separator at position 0 does not start a suffix: "-rs" stays and becomes "rs" instead of an
  // empty name. Only the last separator is looked at, so at most one suffix is cut.
  if (sep != std::string::npos && sep != 0) {
    std::string_view tail = std::string_view(s).substr(sep + 1);
    if (std::find(kSuffixes.begin(), kSuffixes.end(), tail) != kSuffixes.end()) s.resize(sep);
  }
  std::string out;
  // Works on bytes, so each byte of a non-ASCII character is dropped.
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out;
}

// A text of n code points gives n + 1 pairs. The end marks make first and last characters count,
// and even an empty text has one pair.
std::vector<std::pair<char32_t, char32_t>> bigrams(std::string_view s) {
  std::vector<std::pair<char32_t, char32_t>> out;
  char32_t prev = U'^';
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = qy::text::next_code_point(s, pos);
    out.emplace_back(prev, cp);
    prev = cp;
  }
  out.emplace_back(prev, U'$');
  return out;
}

double name_similarity(std::string_view q, std::string_view c) {
  if (q.empty() || c.empty()) return q.empty() && c.empty() ? 1.0 : 0.0;
  if (q == c) return 1.0;
  auto qp = bigrams(q);
  auto cp = bigrams(c);
  // Counts how often each pair of q is still unmatched. Each match uses one up, so a pair repeated
  // in c cannot match more often than it occurs in q.
  std::map<std::pair<char32_t, char32_t>, std::size_t> counts;
  for (const auto& p : qp) ++counts[p];
  std::size_t matches = 0;
  for (const auto& p : cp) {
    auto it = counts.find(p);
    if (it != counts.end() && it->second > 0) {
      --it->second;
      ++matches;
    }
  }
  return 2.0 * static_cast<double>(matches) / static_cast<double>(qp.size() + cp.size());
}

std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  std::size_t kept = 0;
  std::size_t pos = 0, start = 0;
  auto piece = [&](std::size_t end) {
    // Only pieces that are long enough count towards the cap, and repeats count too although the
    // set keeps one copy.
    if (end - start >= 4 && kept < kWordPieces) {
      ++kept;
      out.insert(qy::text::to_lower(text.substr(start, end - start)));
    }
  };
  while (pos < text.size() && kept < kWordPieces) {
    std::size_t at = pos;
    char32_t cp = qy::text::next_code_point(text, pos);
    if (!qy::text::is_alphanumeric(cp)) {
      // The piece ends where the separator starts and the next begins after it, so separators of
      // several bytes stay out of both.
      piece(at);
      start = pos;
    }
  }
  // Closes the last piece, which has no separator after it when the text ends in a letter or
  // digit.
  if (kept < kWordPieces) piece(pos);
  return out;
}

std::optional<std::pair<std::string, std::string>> readme_text(const Path& dir) {
  if (auto r = meta::readme_text(dir)) return r;
  struct stat st {};
  // A regular file HEAD directly in the directory marks a bare repository; a checkout keeps it
  // under .git, so git is not started for one without a README.
  if (::stat((dir / "HEAD").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  bool no_git = false;
  // The first name with text wins, so an empty README.md gives way to README.rst.
  for (const char* name : {"README.md", "README.rst", "README.txt", "README"}) {
    if (auto r = git_show(dir, name, no_git)) return r;
    if (no_git) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Path> dir_of(const Entry& e) {
  auto exists = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  const std::optional<std::string>& first = e.path ? e.path : e.mirror;
  if (!first) return std::nullopt;
  if (exists(*first)) return Path(*first);
  // Reached when the first choice is gone. The mirror is tried only if the path was that choice;
  // otherwise it has already been checked.
  if (e.path && e.mirror && exists(*e.mirror)) return Path(*e.mirror);
  return std::nullopt;
}

Sizes::Sizes() : Sizes(Options{}) {}
Sizes::Sizes(Options options) : options_(std::move(options)) {
  // Guarantees a callable clock, so `of` need not test it; on_measure may stay empty and is tested
  // there.
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
}

std::size_t Sizes::len() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

// Looks up by key alone; dir matters only when a measurement is due. The lock is released while
// measuring, so slow disk work does not hold up other threads. Two threads that miss the same key
// may both measure, and the later one to store wins.
std::optional<std::uint64_t> Sizes::of(const std::string& key, const Path& dir) {
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(options_.clock() - it->second.at).count();
      // Age is in whole seconds: 21599 is still a hit, 21600 measures again.
      if (age < kSizeMaxAgeSeconds) return it->second.size;
    }
  }
  if (options_.on_measure) options_.on_measure(key);
  auto size = measure(dir);
  // Read after measuring, so the slot's age starts when the result is ready.
  auto now = options_.clock();
  std::lock_guard lock(mu_);
  map_[key] = Slot{size, now};
  return size;
}

std::optional<std::uint64_t> Sizes::measure(const Path& dir) {
  auto gd = meta::git_dir(dir);
  if (!gd) return std::nullopt;
  // Linked worktrees keep their objects in the common directory, not in their own git directory.
  Path objects = meta::common_dir(*gd) / "objects";
  std::uint64_t total = 0;
  std::size_t packs = 0;
  if (auto names = names_in(objects / "pack")) {
    for (const auto& n : *names) {
      // The decoded copy serves only the suffix test; the path is built from the raw name, which
      // decoding might alter.
      std::string name = qy::text::utf8_lossy(n);
      if (!ends_with(name, ".pack") && !ends_with(name, ".idx")) continue;
      if (auto sz = lstat_size(objects / "pack" / n)) {
        total = add_sat(total, *sz);
        ++packs;
      }
    }
  }
  if (packs > 0) return total;
  auto subs = names_in(objects);
  if (!subs) return std::nullopt;
  std::uint64_t count = 0;
  for (const auto& s : *subs) {
    // Loose objects sit in folders named by two hex digits; this skips "pack" and "info".
    if (s.size() != 2 || !is_hex(s[0]) || !is_hex(s[1])) continue;
    auto entries = names_in(objects / s);
    if (!entries) continue;
    for (const auto& e : *entries) {
      // Past the cap the answer is absent, not the partial sum, which would understate the size.
      if (++count > kLooseObjectCap) return std::nullopt;
      if (auto sz = lstat_size(objects / s / e)) total = add_sat(total, *sz);
    }
  }
  if (count == 0) return std::nullopt;
  return total;
}

nlohmann::json Candidate::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  if (commit)
    j["commit"] = {{"date", commit->date}, {"sha", commit->sha}, {"subject", commit->subject}};
  else
    j["commit"] = nullptr;
  j["name"] = num(name);
  j["pushed"] = opt(pushed);
  j["readme"] = opt(readme);
  j["readme_bytes"] = opt(readme_bytes);
  j["readme_score"] = num(readme_score);
  j["repo"] = repo;
  j["score"] = num(score);
  j["size"] = opt(size);
  // Both branches are wrapped in json because the conditional operator needs a common type.
  j["size_human"] = size ? nlohmann::json(human(*size)) : nlohmann::json(nullptr);
  j["size_score"] = num(size_score);
  j["size_source"] = opt(size_source);
  j["stars"] = opt(stars);
  j["stars_human"] = opt(stars_human);
  j["status"] = status;
  return j;
}

std::vector<Group> groups(const std::vector<Entry>& entries, std::size_t min_size, std::size_t max_groups) {
  std::map<std::string, std::vector<const Entry*>> by_name;
  for (const auto& e : entries) {
    std::string n = normalise(e.name);
    // Names without ASCII letters or digits reduce to nothing; without this test, "---" and ".."
    // would form a group.
    if (!n.empty()) by_name[n].push_back(&e);
  }
  std::vector<Group> out;
  for (auto& [n, list] : by_name)
    if (list.size() >= min_size) out.emplace_back(n, std::move(list));
  // by_name is already in name order, so a stable sort by size suffices.
  std::stable_sort(out.begin(), out.end(),
                   [](const Group& a, const Group& b) { return a.second.size() > b.second.size(); });
  if (out.size() > max_groups) out.resize(max_groups);
  return out;
}

std::vector<Candidate> neighbours(const std::vector<Entry>& entries, const std::string& key, const meta::Meta& m,
                                  const meta::Store& metas, Sizes& sizes, const github::Store& facts,
                                  std::size_t limit) {
  const std::string qname = normalise(name_of_key(key));
  std::optional<std::uint64_t> qsize;
  if (!m.dir.empty()) qsize = sizes.of(key, m.dir);
  if (!qsize) {
    // A reported size of 0 is treated as unknown. The figure is in KB, hence the factor 1024.
    if (auto gh = facts.get(key); gh && gh->size_kb != 0) qsize = mul_sat(gh->size_kb, 1024);
  }
  std::set<std::string> qwords;
  if (!m.dir.empty())
    if (auto r = readme_text(m.dir)) qwords = words(r->second);

  std::vector<std::pair<const Entry*, double>> pool;
  for (const auto& e : entries) {
    // The length test is cheap and comes first, so key() is called only for entries that could
    // match.
    if (e.owner.size() + 1 + e.name.size() == key.size() && e.key() == key) continue;
    double s = name_similarity(qname, normalise(e.name));
    if (s >= 0.5) pool.emplace_back(&e, s);
  }
  // Stable, so entries with equal names scores keep index order and the cut below is repeatable.
  std::stable_sort(pool.begin(), pool.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Limit 5 keeps 16 and limit 12 keeps 24. The spare entries let size and README lift a weaker
  // name into the result; the comparison keeps 2 * limit from overflowing.
  std::size_t keep = std::max<std::size_t>(16, limit > std::numeric_limits<std::size_t>::max() / 2 ? limit : 2 * limit);
  if (pool.size() > keep) pool.resize(keep);

  std::vector<Candidate> out;
  out.reserve(pool.size());
  for (const auto& [e, sim] : pool) {
    Candidate c;
    c.repo = e->key();
    c.status = e->status;
    c.name = sim;
    auto dir = dir_of(*e);
    std::optional<std::uint64_t> disk;
    if (dir) {
      disk = sizes.of(c.repo, *dir);
      if (auto r = readme_text(*dir)) {
        c.readme = r->first;
        c.readme_score = jaccard(qwords, words(r->second));
        struct stat st {};
        // A README read through git from a bare repository is no file in the directory, so its
        // byte count stays absent.
        if (::stat((*dir / r->first).c_str(), &st) == 0) c.readme_bytes = static_cast<std::uint64_t>(st.st_size);
      }
    }
    auto gh = facts.get(c.repo);
    if (disk) {
      c.size = disk;
      c.size_source = "disk";
    } else if (gh && gh->size_kb != 0) {
      c.size = mul_sat(gh->size_kb, 1024);
      c.size_source = "github";
    }
    // Zero sizes are left out: 0 / 0 would give NaN, which the sort by score cannot order.
    if (c.size && *c.size != 0 && qsize && *qsize != 0) {
      double a = static_cast<double>(*c.size), b = static_cast<double>(*qsize);
      c.size_score = std::min(a, b) / std::max(a, b);
    }
    // A stored commit is preferred; the repository is read only when the store has none.
    if (auto stored = metas.get(c.repo); stored && stored->commit) {
      c.commit = stored->commit;
    } else if (dir && (meta::is_bare(*dir) || meta::git_dir(*dir))) {
      c.commit = meta::commit_of(*dir);
    }
    if (gh) {
      c.stars = gh->stars;
      c.stars_human = gh->stars_human();
      if (!gh->pushed.empty()) c.pushed = gh->pushed;
    }
    // Weighted mean over the measures present: name 0.5, size and README 0.25 each. With name 0.8,
    // size 0.4 and no README it is (0.4 + 0.1) / 0.75 = 0.67.
    double n = 0.5 * c.name, d = 0.5;
    if (c.size_score) {
      n += 0.25 * *c.size_score;
      d += 0.25;
    }
    if (c.readme_score) {
      n += 0.25 * *c.readme_score;
      d += 0.25;
    }
    c.score = n / d;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace harrowell::similar
