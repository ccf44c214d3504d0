/*
 * Turns one listing into a row by asking git about the local mirror twice, with an optional fetch
 * between the two readings. fetch_one drives the rest: it settles the path, takes HEAD and the ref
 * names, fetches, takes both again, and derives the moved head and the new refs from the two
 * pairs. The first readings have to come before the fetch, which may replace the state they
 * record. The functions keep no state of their own between calls.
 */
#include "queravel/queue/mirror.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "queravel/base/cut.hpp"
#include "queravel/base/gitcmd.hpp"

namespace queravel::queue {

namespace {

constexpr std::string_view kForeignLine =
    "git refuses this mirror: it belongs to another user (safe.directory)";

struct Listed {
  RefSet set;
  bool ok = false;  // git answered 0 and the listing is whole
  bool cut = false;  // the listing passed the output cap
};

Listed list_refs(const std::filesystem::path& mirror, const Env& env) {
  Listed l;
  auto o = gitcmd::run({"for-each-ref", "--format=%(refname)"}, mirror, env.timeouts.refs,
                       std::nullopt, env.ref_listing_cap);
  // A cut listing may end in half a name, so none of it is parsed; the set stays empty and `cut`
  // tells fetch_one why.
  l.cut = o.truncated;
  if (o.code != 0 || o.truncated) return l;
  l.ok = true;
  std::string_view rest = o.stdout;
  while (!rest.empty()) {
    // When the last line has no newline, nl is npos: substr takes all that remains, rest becomes
    // empty and the loop ends.
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) l.set.emplace(line);
  }
  return l;
}

struct Head {
  std::optional<std::string> id;
  bool foreign = false;
};

// A commit id as git writes it (SHA-1 or SHA-256).
bool object_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Head read_head(const std::filesystem::path& mirror, const Env& env) {
  // The output is tested whole, without trimming: a 40-digit id with a newline behind it would be
  // 41 characters and count as no head.
  auto o = gitcmd::run({"rev-parse", "HEAD"}, mirror, env.timeouts.head);
  Head h;
  // In a bare mirror whose HEAD names no commit yet, git answers the word
  // "HEAD" with status 0; that is no head.
  if (o.code == 0 && object_id(o.stdout)) h.id = std::move(o.stdout);
  h.foreign = refused_as_foreign(o.code, o.stderr);
  return h;
}

std::optional<std::uint64_t> read_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161 a next digit 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Row row_of(const Listing& l) {
  Row r;
  r.repo = l.full_name;
  r.name = l.name;
  r.language = l.language;
  r.fork = l.fork;
  r.pushed_at = l.pushed_at;
  r.default_branch = l.default_branch;
  return r;
}

bool mirror_name_ok(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> find_mirror(const Listing& l, const Env& env) {
  // Checked before a path is built: operator/ drops mirror_dir when the right side is absolute,
  // and ".." would climb out of it.
  if (!mirror_name_ok(l.name)) return std::nullopt;
  for (const std::string& cand : {l.name, l.name + ".git"}) {
    auto p = env.mirror_dir / cand;
    std::error_code ec;
    // The error_code form does not throw; a lookup that fails counts as absent and the next
    // candidate is tried. If both entries exist, the plain name wins.
    if (std::filesystem::exists(p, ec)) return p;
  }
  return std::nullopt;
}

bool refused_as_foreign(std::int32_t code, std::string_view stderr) {
  // Status 128 is git's general fatal exit, so the message has to mention the ownership check as
  // well.
  return code == 128 && (stderr.find("dubious ownership") != std::string_view::npos ||
                         stderr.find("safe.directory") != std::string_view::npos);
}

// For example 2.25 becomes 22.5, rounds to 23 and returns 2.3.
double tenths(double seconds) { return std::round(seconds * 10.0) / 10.0; }

std::vector<std::string> new_refs(const RefSet& before, const RefSet& after) {
  std::vector<std::string> out;
  for (const auto& r : after) {  // a std::set iterates in byte order
    if (before.contains(r)) continue;
    if (!r.starts_with("refs/heads/") && !r.starts_with("refs/tags/") &&
        !r.starts_with("refs/pull/"))
      continue;
    out.push_back(r);
    // Byte order puts heads before pull and pull before tags, so 20 new branches leave no room for
    // a new tag.
    if (out.size() == 20) break;
  }
  return out;
}

RefSet refs(const std::filesystem::path& mirror, const Env& env) {
  auto l = list_refs(mirror, env);
  return l.ok ? std::move(l.set) : RefSet{};
}

Row fetch_one(const Listing& l, bool fetch, const Env& env) {
  Row row = row_of(l);
  const auto mirror = find_mirror(l, env);
  if (!mirror) return row;
  row.mirror = mirror->string();

  const Head before = read_head(*mirror, env);
  if (before.foreign)
    say(env, fmt::format("  {}: git refuses {} (safe.directory)", row.repo, row.mirror.value()));
  const Listed refs_before = list_refs(*mirror, env);

  if (fetch) {
    // A steady clock, so that setting the system time during a fetch cannot distort the duration.
    const auto start = std::chrono::steady_clock::now();
    auto o = gitcmd::run({"fetch", "--all", "--prune", "--quiet"}, *mirror, env.timeouts.fetch);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    FetchFact f;
    f.rc = o.code;
    f.seconds = tenths(took.count());
    // git's four-line advice about safe.directory would spill over the
    // report; one line says what is wrong.
    if (refused_as_foreign(o.code, o.stderr)) f.stderr = kForeignLine;
    else f.stderr = first_chars(o.stderr.empty() ? o.stdout : o.stderr, 300);
    row.fetch = std::move(f);
  }

  const Head after = read_head(*mirror, env);
  const Listed refs_after = list_refs(*mirror, env);
  // A listing that failed counts as empty; one that was cut counts for
  // nothing, so it cannot invent new refs.
  if (!refs_before.cut && !refs_after.cut) row.new_refs = new_refs(refs_before.set, refs_after.set);

  // Both ids are needed: a mirror whose HEAD was unreadable on either side records no move.
  if (before.id && after.id && *before.id != *after.id) {
    HeadMoved m;
    m.from = *before.id;
    m.to = *after.id;
    // Counts commits reachable from the new head but not from the old, so a head moved back to an
    // ancestor gives 0. Output that is not a number leaves commits absent.
    auto o = gitcmd::run({"rev-list", "--count", *before.id + ".." + *after.id}, *mirror,
                         env.timeouts.count);
    m.commits = read_count(o.stdout);
    row.head_moved = std::move(m);
  }
  row.head = after.id;
  return row;
}

}  // namespace queravel::queue
