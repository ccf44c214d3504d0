// A ledger fixture for harrowell's tests: a temporary tree of checkouts
// (".git" as a directory or a file), plain directories, mirrors and time
// roots with their ".gitmodules", and the master list naming them, written
// with LF or CR-LF line ends. One thread builds it; paths are absolute.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/support.hpp"

namespace harrowell::testing {

enum class GitMark { dir, file };

class LedgerTree {
 public:
  LedgerTree();

  const std::filesystem::path& root() const { return dir_.path(); }
  // root joined with rel, as text.
  std::string at(std::string_view rel) const;
  // The time-root prefix of this tree: "{root}/time-".
  std::string prefix() const { return at("time-"); }

  // A directory holding ".git" (a directory, or a file as a worktree has).
  std::string checkout(std::string_view rel, GitMark mark = GitMark::dir);
  // A directory without ".git" (a mirror, or a checkout that lost it).
  std::string plain_dir(std::string_view rel);
  // {rel}/.gitmodules with one "path = p" line per entry, in a submodule
  // section each.
  void time_root(std::string_view rel, const std::vector<std::string>& submodule_paths);
  // {rel}/.gitmodules with exactly this text.
  void gitmodules(std::string_view rel, std::string_view text);

  // One ledger line: the fields joined by TAB.
  LedgerTree& row(const std::vector<std::string>& fields);
  // One ledger line as given.
  LedgerTree& line(std::string text);
  // Writes {root}/master-list.tsv, each line ended by LF or by CR-LF.
  std::filesystem::path write(bool crlf = false) const;

 private:
  qy::testing::TempDir dir_;
  std::vector<std::string> lines_;
};

}  // namespace harrowell::testing
