/*
 * Answers queries about a corpus of forks and keeps local git mirrors of them, with every result
 * returned as JSON text. The two listings reread the inventory on each call, build a lookup map
 * from one of its arrays, then walk the other to filter, count and page it. The fetch needs
 * "write":true, checks its names, takes a lock beside the mirror, and then clones or updates it
 * and lists its branches. Failures come back as an error object in the same string form, so
 * callers have one kind of answer to handle.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "plugins/herdlet/herdlet.hpp"

namespace herdlet {

namespace {

using kit::q;

// Gives a finished JSON fragment, quoted or the bare word null, so callers can splice it after a
// key without further escaping.
std::string str_or_null(const Json& o, std::string_view key) {
  auto v = o.get_str(key);
  return v ? q(*v) : std::string("null");
}

// Passes the number on as its own text, with no conversion to a C++ type here. A value of another
// kind, such as a quoted number, becomes null.
std::string num_or_null(const Json& o, std::string_view key) {
  Json v = o.get(key);
  return v.kind() == Json::Kind::Number ? v.text() : std::string("null");
}

const char* b(bool v) { return v ? "true" : "false"; }

// A missing key or a value that is not an array counts as 0 instead of failing the answer.
std::size_t items_of(const Json& o, std::string_view key) {
  Json v = o.get(key);
  return v.kind() == Json::Kind::Array ? v.items().size() : 0;
}

// Paging over matched items: item i (0-based among the matched) is on the
// page when it is at or past offset and fewer than limit (0: all) precede it.
struct Page {
  // The offset test comes first, so the unsigned i - offset cannot wrap below zero. Comparing the
  // difference also avoids offset + limit, which could overflow for huge arguments. With offset 10
  // and limit 5, items 10 to 14 are held.
  std::uint64_t offset, limit;
  bool holds(std::uint64_t i) const { return i >= offset && (limit == 0 || i - offset < limit); }
};

// An absent value lowers to the empty string, which the listings treat as no filter when it is an
// argument and as a field that matches no non-empty filter when it is an item's.
std::string lowered(const std::optional<std::string>& s) { return s ? qy::text::to_lower(*s) : std::string(); }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Leaves the JSON object open: the caller must append fields that begin with a comma and then the
// closing brace.
std::string head(const Inventory& inv, std::string_view operation) {
  return R"({"ok":true,"operation":)" + q(operation) + R"(,"inventory":)" + q(inv.path) + R"(,"generated_at":)" +
         (inv.generated_at ? q(*inv.generated_at) : std::string("null")) + R"(,"counts":)" + counts_json(inv.counts);
}


}  // namespace

// Makes two passes over the inventory, branches first, so that each listed fork finds its branch
// count by lookup instead of by another scan.
std::string json_forks(std::string_view args, std::string_view config) {
  auto inv = read_inventory(config);
  if (!inv) return kit::json_error(inv.error());
  Json a = Json::parse(args);
  std::string filter = lowered(text(a, "filter", false));
  // Without a limit all matching forks are returned; the branch listing below defaults to 100
  // instead.
  Page page{count(a, "offset").value_or(0), count(a, "limit").value_or(0)};

  // Keyed by the fork name exactly as the branch row spells it. The lookup below is just as exact,
  // although the filter ignores case.
  std::unordered_map<std::string, std::uint64_t> branch_counts;
  each_item(*inv, inv->branches_at, [&](const Json& br) {
    if (auto fork = br.get_str("fork")) ++branch_counts[*fork];
  });

  std::uint64_t total = 0, matched = 0;
  std::vector<std::string> forks;
  each_item(*inv, inv->forks_at, [&](const Json& f) {
    ++total;
    // A fork passes when the filter occurs in any one of its three name fields.
    if (!filter.empty() && !contains(lowered(f.get_str("full_name")), filter) &&
        !contains(lowered(f.get_str("owner")), filter) && !contains(lowered(f.get_str("name")), filter))
      return;
    // The increment happens whether or not the item is on the page, so matched ends as the full
    // number of matches. With 7 matches, offset 2 and limit 3, items 2, 3 and 4 are listed and
    // matched is 7.
    if (!page.holds(matched++)) return;
    auto found = branch_counts.find(f.get_str("full_name").value_or(""));
    std::uint64_t n = found == branch_counts.end() ? 0 : found->second;
    forks.push_back(R"({"full_name":)" + str_or_null(f, "full_name") + R"(,"owner":)" + str_or_null(f, "owner") +
                    R"(,"name":)" + str_or_null(f, "name") + R"(,"default_branch":)" +
                    str_or_null(f, "default_branch") + R"(,"pushed_at":)" + str_or_null(f, "pushed_at") +
                    R"(,"created_at":)" + str_or_null(f, "created_at") + R"(,"size_kb":)" +
                    num_or_null(f, "size_kb") + R"(,"archived":)" + b(f.get("archived").is_true()) +
                    R"(,"disabled":)" + b(f.get("disabled").is_true()) + R"(,"stars":)" + num_or_null(f, "stars") +
                    R"(,"language":)" + str_or_null(f, "language") + R"(,"branch_count":)" + std::to_string(n) +
                    R"(,"clone_url":)" + str_or_null(f, "clone_url") + R"(,"html_url":)" +
                    str_or_null(f, "html_url") + "}");
  });

  // Refers into inv, which stays alive until the answer has been built.
  const Json& up = inv->upstream;
  return head(*inv, "wrangler_forks") + R"(,"upstream":{"full_name":)" + str_or_null(up, "full_name") +
         R"(,"default_branch":)" + str_or_null(up, "default_branch") + R"(,"upstream_branches":)" +
         std::to_string(items_of(up, "branches")) + R"(,"tags":)" + std::to_string(items_of(up, "tags")) +
         R"(},"total":)" + std::to_string(total) + R"(,"matched":)" + std::to_string(matched) + R"(,"offset":)" +
         std::to_string(page.offset) + R"(,"limit":)" + std::to_string(page.limit) + R"(,"forks":[)" +
         qy::text::join(forks, ",") + "]}";
}

// Lists branches across the forks. Whether a branch is its fork's default is worked out by
// comparing names with the fork rows, so those are read first.
std::string json_branches(std::string_view args, std::string_view config) {
  auto inv = read_inventory(config);
  if (!inv) return kit::json_error(inv.error());
  Json a = Json::parse(args);
  std::string fork_filter = lowered(text(a, "fork", false)), name_filter = lowered(text(a, "name", false)),
              filter = lowered(text(a, "filter", false));
  bool default_only = flag(a, "default_only");
  Page page{count(a, "offset").value_or(0), count(a, "limit").value_or(100)};

  // Maps a fork's full name to its default branch. Forks lacking either field are left out, and if
  // a name occurs twice the later row wins.
  std::unordered_map<std::string, std::string> defaults;
  each_item(*inv, inv->forks_at, [&](const Json& f) {
    auto full = f.get_str("full_name");
    auto def = f.get_str("default_branch");
    if (full && def) defaults[*full] = *def;
  });

  std::uint64_t total = 0, matched = 0;
  std::vector<std::string> branches;
  // With no text filter given, the lowercase copies of each row's fork and name are skipped.
  bool lower = !fork_filter.empty() || !name_filter.empty() || !filter.empty();
  each_item(*inv, inv->branches_at, [&](const Json& br) {
    ++total;
    std::string fork = br.get_str("fork").value_or(""), name = br.get_str("name").value_or("");
    if (lower) {
      std::string f = qy::text::to_lower(fork), n = qy::text::to_lower(name);
      // The fork and name filters must both match, while the general filter may match either
      // field. A filter left out is the empty string, which occurs in any text and so lets the row
      // through.
      if (!contains(f, fork_filter) || !contains(n, name_filter) || (!contains(f, filter) && !contains(n, filter)))
        return;
    }
    auto d = defaults.find(fork);
    // A branch whose fork has no entry in the map is reported as not default.
    bool is_default = d != defaults.end() && d->second == name;
    // Tested before matched is raised, so matched and the page offsets count default branches
    // alone when default_only is set.
    if (default_only && !is_default) return;
    if (!page.holds(matched++)) return;
    branches.push_back(R"({"fork":)" + q(fork) + R"(,"name":)" + q(name) + R"(,"sha":)" + str_or_null(br, "sha") +
                       R"(,"protected":)" + b(br.get("protected").is_true()) + R"(,"default":)" + b(is_default) +
                       R"(,"upstream":)" + b(fork == "cloudflare/wrangler-legacy") + "}");
  });

  return head(*inv, "wrangler_branches") + R"(,"total":)" + std::to_string(total) + R"(,"matched":)" +
         std::to_string(matched) + R"(,"offset":)" + std::to_string(page.offset) + R"(,"limit":)" +
         std::to_string(page.limit) + R"(,"branches":[)" + qy::text::join(branches, ",") + "]}";
}

namespace {

constexpr std::string_view kGitHub = "https://github.com/";

// An exclusive flock on a mirror's lock file, waited for at most `wait`.
class MirrorLock {
 public:
  // Polls with a non-blocking flock because a blocking one has no time limit. The lock is tried
  // before the deadline is looked at, so even a wait of zero makes one attempt.
  static Result<MirrorLock> take(const std::string& mirror, std::chrono::seconds wait) {
    // The lock sits beside the mirror and not inside it, because git clone refuses a destination
    // directory that already has files. The file itself stays on disk after release; what counts
    // is the lock held on it.
    std::string path = mirror + ".lock";
    // A link planted at the lock's name would have it create a file there.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ELOOP) return std::unexpected("cannot create " + path + ": a symbolic link, not followed");
    if (fd < 0) return std::unexpected("cannot create " + path + ": " + qy::text::last_os_error());
    // The steady clock keeps the wait correct when the system time is changed.
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return MirrorLock(fd);
      // EWOULDBLOCK means another holder and EINTR a signal; both lead to another try until the
      // deadline. Other errors will not clear by waiting.
      if (errno != EWOULDBLOCK && errno != EINTR) {
        // The error text is taken before close, which may overwrite errno.
        std::string why = qy::text::last_os_error();
        ::close(fd);
        return std::unexpected("cannot lock " + path + ": " + why);
      }
      if (std::chrono::steady_clock::now() >= until) {
        ::close(fd);
        return std::unexpected("mirror " + mirror + " is busy");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Clears the source's descriptor, so the lock is closed once, by the object that now owns it.
  // The move is what lets take return a lock inside a Result.
  MirrorLock(MirrorLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  MirrorLock& operator=(MirrorLock&&) = delete;
  // Closing the descriptor releases the flock. O_CLOEXEC at the open keeps a git process started
  // meanwhile from inheriting the descriptor and holding the lock on.
  ~MirrorLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit MirrorLock(int fd) : fd_(fd) {}
  int fd_;
};

// Owner and repo become path components and part of a URL: "." and ".." would change which
// directory is meant, a leading '-' looks like an option, and a NUL would cut the text short in a
// C call.
bool bad_part(std::string_view p) {
  return p.empty() || p == "." || p == ".." || p.front() == '-' || p.find('\0') != std::string_view::npos;
}

// With GIT_TERMINAL_PROMPT at 0, git fails when it needs credentials instead of waiting at a
// prompt.
qy::proc::Command git(std::vector<std::string> args) {
  qy::proc::Command cmd("git", std::move(args));
  cmd.search_path = true;
  cmd.env.set("GIT_TERMINAL_PROMPT", "0");
  return cmd;
}

}  // namespace

// Works in a fixed order: check the arguments, find the clone address, lock, clone or update,
// fetch the named branch if there is one, then read back what the mirror holds. An early return at
// any step drops the lock through its destructor.
std::string json_fetch(std::string_view args, std::string_view config) {
  Json a = Json::parse(args);
  if (!flag(a, "write"))
    return kit::json_error(
        "wrangler_fetch clones/fetches a fork mirror onto local disk; repeat with \"write\":true if that is what you "
        "mean");
  std::string fork(qy::text::trim(text(a, "fork", false).value_or("")));
  if (fork.empty()) return kit::json_error(R"(name a fork, e.g. {"fork":"owner/wrangler","write":true})");
  std::size_t slash = fork.find('/');
  // Splits at the first slash. "a/b/c" gives owner "a" and repo "b/c", which the slash test below
  // refuses; a name without a slash is refused as well.
  std::string owner = slash == std::string::npos ? fork : fork.substr(0, slash);
  std::string repo = slash == std::string::npos ? "" : fork.substr(slash + 1);
  if (slash == std::string::npos || bad_part(owner) || bad_part(repo) || repo.find('/') != std::string::npos)
    return kit::json_error("fork must be owner/repo");
  // The branch is checked before any git run.
  std::optional<std::string> branch;
  if (auto t = text(a, "branch", false)) {
    std::string trimmed(qy::text::trim(*t));
    if (!trimmed.empty()) branch = trimmed;
  }
  // The branch is placed at the start of a git argument, where a leading '-' would be read as an
  // option.
  if (branch && (branch->front() == '-' || branch->find('\0') != std::string::npos))
    return kit::json_error("branch " + *branch + " is not a branch name");

  Settings s = Settings::of(config);
  std::string clone_url = std::string(kGitHub) + fork + ".git";
  // The inventory is optional here: if it cannot be read or does not list the fork, the address
  // built from the fork's name stands.
  if (auto inv = read_inventory(config)) {
    bool found = false;
    each_item(*inv, inv->forks_at, [&](const Json& f) {
      // The callback has no way to stop the walk, so the flag makes the first matching row win and
      // the rest pass quickly. The comparison is case-sensitive.
      if (found || f.get_str("full_name") != fork) return;
      found = true;
      if (auto url = f.get_str("clone_url")) clone_url = *url;
    });
  }
  if (!clone_url.empty() && clone_url.front() == '-')
    return kit::json_error("fork clone address " + clone_url + " is not a URL");

  std::string parent = kit::join_path(mirror_root(s.corpus), owner);
  std::string mirror = kit::join_path(parent, repo + ".git");
  std::error_code ec;
  // The owner's directory must exist before the lock is taken, because the lock file is created in
  // it. A directory already there is not an error.
  std::filesystem::create_directories(parent, ec);
  if (ec) return kit::json_error("cannot create " + parent + ": " + qy::text::os_error_text(ec.value()));

  auto wait = kit::deadline_for(kit::Wait::vcs, config);
  // Held to the end of the function, so the git runs and the listing of branches see a mirror that
  // no other holder of this lock is changing.
  auto lock = MirrorLock::take(mirror, wait);
  if (!lock) return kit::json_error(lock.error());

  // Looked at under the lock. Checked earlier, two callers could both find no mirror and both try
  // to clone into the same place.
  bool existed = kit::is_directory(mirror);
  std::vector<std::string> actions;
  unsigned __int128 ms = 0;
  {
    // A bare clone records no fetch refspec, so the update spells one out: it maps remote branches
    // straight onto local ones, '+' accepts rewritten history, and --prune drops branches deleted
    // at the origin. The blob filter leaves file contents out until they are needed.
    std::string action = existed ? "fetch" : "clone";
    auto cmd = existed ? git({"-C", mirror, "fetch", "--filter=blob:none", "--prune", "origin",
                              "+refs/heads/*:refs/heads/*"})
                       : git({"clone", "--bare", "--filter=blob:none", "--no-tags", "--", clone_url, mirror});
    auto ran = run_command(cmd, wait);
    if (!ran) return kit::json_error(ran.error());
    std::string err = kit::tail(ran->err, 10);
    actions.push_back(R"({"action":)" + q(action) + R"(,"exit":)" + std::to_string(ran->exit) + R"(,"stderr":)" +
                      q(err) + "}");
    ms += ran->ms;
    // A non-zero exit discards the actions gathered so far, so those that reach the final answer
    // all have exit 0.
    if (ran->exit != 0) return kit::json_error("git " + action + " failed for " + fork + ": " + err);
  }
  if (branch) {
    // Branch "dev" becomes "dev:refs/heads/dev". There is no '+' here, so git refuses an update
    // that is not a fast-forward.
    auto ran = run_command(git({"-C", mirror, "fetch", "--filter=blob:none", "origin", *branch + ":refs/heads/" + *branch}),
                           wait);
    if (!ran) return kit::json_error(ran.error());
    std::string err = kit::tail(ran->err, 10);
    actions.push_back(R"({"action":"fetch-branch","branch":)" + q(*branch) + R"(,"exit":)" +
                      std::to_string(ran->exit) + R"(,"stderr":)" + q(err) + "}");
    ms += ran->ms;
    if (ran->exit != 0)
      return kit::json_error("git fetch branch " + *branch + " failed for " + fork + ": " + err);
  }
  // Asks the mirror and not the remote, so the list includes whatever the steps above left in
  // place.
  auto refs = run_command(git({"-C", mirror, "for-each-ref", "--format=%(refname:short)", "refs/heads"}), wait);
  if (!refs) return kit::json_error(refs.error());
  if (refs->exit != 0) return kit::json_error("git for-each-ref failed: " + kit::tail(refs->err, 10));
  std::vector<std::string> names;
  for (std::string_view line : qy::text::split_lines(refs->out)) {
    std::string_view t = qy::text::trim(line);
    // Names are quoted as they are collected, so the join below yields a valid JSON array.
    if (!t.empty()) names.push_back(q(t));
  }
  std::string head_sha = "null";
  if (branch) {
    auto rev = run_command(git({"-C", mirror, "rev-parse", *branch}), wait);
    // A branch that cannot be resolved leaves head_sha null instead of failing the call, since the
    // mirror has already been updated by then.
    if (rev && rev->exit == 0) head_sha = q(qy::text::trim(rev->out));
  }
  return R"({"ok":true,"operation":"wrangler_fetch","fork":)" + q(fork) + R"(,"clone_url":)" + q(clone_url) +
         R"(,"mirror":)" + q(mirror) + R"(,"mirror_existed":)" + b(existed) + R"(,"branch_count":)" +
         std::to_string(names.size()) + R"(,"branches":[)" + qy::text::join(names, ",") + R"(],"head_sha":)" + head_sha +
         R"(,"ms":)" + kit::decimal(ms) + R"(,"actions":[)" + qy::text::join(actions, ",") + "]}";
}

}  // namespace herdlet
