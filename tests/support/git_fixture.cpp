/*
 * Runs the real git as a child process and waits for it, one process per step, so a test works on
 * true repositories. Everything goes through run_git, which fixes the environment; the member
 * functions add "-C dir" by way of git(), while init and the clones name their directories
 * themselves. A GitRepo holds a path, a commit count and the last date used; commit moves the
 * count and date forward before it calls git, because git() passes that date on.
 */
#include "tests/support/git_fixture.hpp"

#include <stdexcept>

#include "lib/fs/fs.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"

namespace qy::testing {

namespace stdfs = std::filesystem;

std::string run_git(const std::vector<std::string>& args, std::int64_t date) {
  qy::proc::Command cmd("git", args);
  cmd.search_path = true;
  // The "@" makes git read the number as epoch seconds, not as some other date form, as in
  // "@1767225600 +0000".
  const std::string stamp = "@" + std::to_string(date) + " +0000";
  // The variables unset at the end would override "-C" and send the command to another repository,
  // for instance when the tests run inside a git hook. LC_ALL=C keeps git's messages untranslated.
  cmd.env.set("GIT_CONFIG_NOSYSTEM", "1")
      .set("GIT_CONFIG_GLOBAL", "/dev/null")
      .set("GIT_TERMINAL_PROMPT", "0")
      .set("GIT_AUTHOR_NAME", GitRepo::kName)
      .set("GIT_AUTHOR_EMAIL", GitRepo::kEmail)
      .set("GIT_COMMITTER_NAME", GitRepo::kName)
      .set("GIT_COMMITTER_EMAIL", GitRepo::kEmail)
      .set("GIT_AUTHOR_DATE", stamp)
      .set("GIT_COMMITTER_DATE", stamp)
      .set("LC_ALL", "C")
      .unset("GIT_DIR")
      .unset("GIT_WORK_TREE")
      .unset("GIT_INDEX_FILE")
      .unset("GIT_OBJECT_DIRECTORY");
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  auto r = qy::proc::run(cmd, opts);
  if (!r) throw std::runtime_error("git: " + r.error());
  if (!r->success()) {
    // Named by its subcommand, past "-C dir" and "-c name=value".
    std::size_t at = 0;
    while (at + 1 < args.size() && (args[at] == "-C" || args[at] == "-c")) at += 2;
    // For {"-C", "/t/up", "commit", "-q"} the loop stops at index 2, giving "git commit".
    std::string what = at < args.size() ? "git " + args[at] : std::string("git");
    throw std::runtime_error(what + " failed (" + (r->timed_out ? "timed out" : r->status.describe()) +
                             "): " + r->err.bytes);
  }
  return r->out.bytes;
}

GitRepo GitRepo::init(const stdfs::path& dir, GitInit opts) {
  std::vector<std::string> args = {"init", "-q", "-b", opts.branch};
  if (opts.bare) args.push_back("--bare");
  args.push_back(dir.string());
  run_git(args);
  return GitRepo(dir);
}

// Source and copy count separately from here: after two commits, the next one in either is dated
// kFirstDate + 120.
GitRepo GitRepo::follower(const stdfs::path& dir) const {
  GitRepo r(dir);
  r.commits_ = commits_;
  r.last_date_ = last_date_;
  return r;
}

// The count starts at 0 whatever history is there, so the first commit made through this object is
// dated kFirstDate.
GitRepo GitRepo::open(const stdfs::path& dir) { return GitRepo(dir); }

std::string GitRepo::git(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"-C", dir_.string()};
  full.insert(full.end(), args.begin(), args.end());
  return run_git(full, last_date_);
}

std::string GitRepo::commit(const std::string& message, const Files& files, std::optional<std::int64_t> when) {
  for (const auto& [rel, bytes] : files) {
    const stdfs::path p = dir_ / rel;
    if (!bytes) {
      // The error code is dropped, so removing a file that does not exist is no failure.
      std::error_code ec;
      stdfs::remove(p, ec);
      continue;
    }
    stdfs::create_directories(p.parent_path());
    auto w = qy::fs::write_atomic(p, *bytes, {.mode = 0644, .durable = false});
    if (!w) throw std::runtime_error("cannot write " + p.string() + ": " + w.error());
  }
  // The third commit gets 1767225600 + 60 * 2 = 1767225720. A commit with an explicit date still
  // counts, so later default dates keep their places.
  last_date_ = when.value_or(kFirstDate + kDateStep * commits_);
  ++commits_;
  git({"add", "-A"});
  git({"commit", "-q", "--allow-empty", "--no-verify", "-m", message});
  return rev("HEAD");
}

void GitRepo::branch(const std::string& name, const std::string& from) { git({"branch", name, from}); }

void GitRepo::checkout(const std::string& ref) { git({"checkout", "-q", ref}); }

void GitRepo::tag(const std::string& name, const std::optional<std::string>& message, const std::string& at) {
  // Without "-m" an annotated tag would make git open an editor.
  if (message)
    git({"tag", "-a", name, "-m", *message, at});
  else
    git({"tag", name, at});
}

GitRepo GitRepo::clone(const stdfs::path& dest) const {
  run_git({"clone", "-q", dir_.string(), dest.string()}, last_date_);
  return follower(dest);
}

GitRepo GitRepo::clone_bare(const stdfs::path& dest) const {
  run_git({"clone", "-q", "--bare", dir_.string(), dest.string()}, last_date_);
  return follower(dest);
}

GitRepo GitRepo::clone_mirror(const stdfs::path& dest) const {
  run_git({"clone", "-q", "--mirror", dir_.string(), dest.string()}, last_date_);
  return follower(dest);
}

GitRepo GitRepo::add_worktree(const stdfs::path& dest, const std::string& new_branch, const std::string& from) {
  git({"worktree", "add", "-q", "-b", new_branch, dest.string(), from});
  return follower(dest);
}

void GitRepo::pack_refs() { git({"pack-refs", "--all"}); }

std::string GitRepo::rev(const std::string& ref) const {
  // "^{commit}" peels an annotated tag to the commit it points at. An unknown ref makes git fail,
  // so this throws and does not return an empty string.
  return std::string(qy::text::trim_ascii(git({"rev-parse", "--verify", "-q", ref + "^{commit}"})));
}

}  // namespace qy::testing
