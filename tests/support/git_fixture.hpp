// Git repositories for tests, made with the real git: init (plain or
// bare), commits at fixed dates under a fixed identity (so commit ids are
// the same on every run), branches, tags, clones (plain, bare, mirror),
// worktrees and packed refs. Neither the machine's nor the user's git
// configuration is read, and git never prompts.
//
//   auto up = qy::testing::GitRepo::init(tmp.path() / "up");
//   std::string first = up.commit("first", {{"README", "hello\n"}});
//   auto mirror = up.clone_bare(tmp.path() / "m.git");
//   up.commit("second");                      // an empty commit one minute later
//
// Every call runs git to its end (60 s deadline) and throws
// std::runtime_error with git's stderr when git fails. A GitRepo is used
// from one thread at a time; different repositories may be used at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qy::testing {

struct GitInit {
  bool bare = false;
  std::string branch = "main";
};

class GitRepo {
 public:
  using Files = std::map<std::string, std::optional<std::string>>;

  // The identity and first date of every fixture commit.
  static constexpr const char* kName = "Quillory Test";
  static constexpr const char* kEmail = "test@example.invalid";
  static constexpr std::int64_t kFirstDate = 1767225600;  // 2026-01-01T00:00:00Z
  static constexpr std::int64_t kDateStep = 60;

  static GitRepo init(const std::filesystem::path& dir, GitInit opts = {});
  // A repository made elsewhere (a clone made by the code under test).
  static GitRepo open(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const { return dir_; }

  // Writes the files (relative path → bytes; nullopt removes the file),
  // stages every change and commits, empty when nothing changed. The date
  // is `when` (seconds since the epoch, UTC) or the next fixture date:
  // kFirstDate, then one kDateStep later for each commit this object made
  // (a clone or worktree goes on from its source's count).
  // Returns the new commit id.
  std::string commit(const std::string& message, const Files& files = {},
                     std::optional<std::int64_t> when = std::nullopt);

  void branch(const std::string& name, const std::string& from = "HEAD");
  void checkout(const std::string& ref);
  // A lightweight tag, or an annotated one when a message is given (dated
  // like the last commit).
  void tag(const std::string& name, const std::optional<std::string>& message = std::nullopt,
           const std::string& at = "HEAD");

  GitRepo clone(const std::filesystem::path& dest) const;
  GitRepo clone_bare(const std::filesystem::path& dest) const;
  GitRepo clone_mirror(const std::filesystem::path& dest) const;
  // A worktree at dest on a new branch made from `from`.
  GitRepo add_worktree(const std::filesystem::path& dest, const std::string& new_branch,
                       const std::string& from = "HEAD");
  // git pack-refs --all: every ref moves into packed-refs.
  void pack_refs();

  // The commit id of a ref.
  std::string rev(const std::string& ref = "HEAD") const;
  // Runs git with these arguments in this repository; returns its stdout.
  std::string git(const std::vector<std::string>& args) const;

 private:
  explicit GitRepo(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // A repository made from this one: its dates go on from this one's.
  GitRepo follower(const std::filesystem::path& dir) const;
  std::filesystem::path dir_;
  std::int64_t commits_ = 0;
  std::int64_t last_date_ = kFirstDate;
};

// Runs git with the fixture environment (no configuration read, fixed
// identity, the given date for author and committer); returns stdout or
// throws with git's stderr.
std::string run_git(const std::vector<std::string>& args, std::int64_t date = GitRepo::kFirstDate);

}  // namespace qy::testing
