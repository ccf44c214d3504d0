/*
 * Creates directories and marker files under a temporary root at once, but only gathers ledger
 * lines in memory until write joins them into master-list.tsv. A row or line added after write
 * needs another write to reach the file. Lines keep the order of the calls, and nothing checks
 * that a path they name exists.
 */
#include "harrowell/tests/support/ledger_tree.hpp"

namespace harrowell::testing {

LedgerTree::LedgerTree() : dir_("harrowell-ledger") {}

std::string LedgerTree::at(std::string_view rel) const { return (root() / rel).string(); }

std::string LedgerTree::checkout(std::string_view rel, GitMark mark) {
  auto dir = root() / rel;
  std::filesystem::create_directories(dir);
  if (mark == GitMark::dir)
    std::filesystem::create_directories(dir / ".git");
  else
    qy::testing::put(dir / ".git", "gitdir: /elsewhere/.git/worktrees/x\n");
  return dir.string();
}

std::string LedgerTree::plain_dir(std::string_view rel) {
  auto dir = root() / rel;
  std::filesystem::create_directories(dir);
  return dir.string();
}

void LedgerTree::time_root(std::string_view rel, const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) text += "[submodule \"" + p + "\"]\n\tpath = " + p + "\n\turl = ./" + p + "\n";
  gitmodules(rel, text);
}

void LedgerTree::gitmodules(std::string_view rel, std::string_view text) {
  std::filesystem::create_directories(root() / rel);
  qy::testing::put(root() / rel / ".gitmodules", text);
}

LedgerTree& LedgerTree::row(const std::vector<std::string>& fields) {
  std::string l;
  // Empty fields keep their column.
  for (std::size_t i = 0; i < fields.size(); ++i) l += (i ? "\t" : "") + fields[i];
  lines_.push_back(std::move(l));
  return *this;
}

LedgerTree& LedgerTree::line(std::string text) {
  lines_.push_back(std::move(text));
  return *this;
}

std::filesystem::path LedgerTree::write(bool crlf) const {
  std::string text;
  for (const auto& l : lines_) text += l + (crlf ? "\r\n" : "\n");
  auto p = root() / "master-list.tsv";
  qy::testing::put(p, text);
  return p;
}

}  // namespace harrowell::testing
