/*
 * Answers git questions about a directory from the small text files git keeps, without running
 * git. git_ref tells a plain checkout, where ".git" is a directory, from one where ".git" is a
 * file pointing elsewhere, and gets the branch through read_head in both cases. For the second
 * kind it also follows "commondir" back to the main checkout. Failures leave fields empty and are
 * not reported. repo_pair stands apart and works on the URL text alone.
 */
#include "server/work/git_refs.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "server/work/task_scan.hpp"

namespace quillory::surface {
namespace fs = std::filesystem;
namespace {

// Git's own files are small; anything larger is not one of them.
constexpr std::size_t kGitFileCap = 65536;

// A failed read and invalid UTF-8 both give none, so callers treat a damaged file like an absent
// one.
std::optional<std::string> read_text(const fs::path& p) {
  auto r = qy::fs::read_file(p, kGitFileCap);
  if (!r || !qy::text::is_valid_utf8(*r)) return std::nullopt;
  return std::move(*r);
}

// The parent directory, with trailing "/" and "." components dropped first
// (the parent of "/r/.git/" is "/r"); none for "/" or an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  // Iterating "/r/.git/" yields "/", "r", ".git" and an empty last part, which is why empty parts
  // are skipped. ".." is kept as an ordinary part, so git_ref resolves the path first.
  std::vector<fs::path> parts;
  for (const auto& c : p) {
    if (c.empty() || c == ".") continue;
    parts.push_back(c);
  }
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) {
    if (p.is_absolute()) return std::nullopt;
    return fs::path();
  }
  fs::path out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) out /= parts[i];
  return out;
}

}  // namespace

fs::path join_from(const fs::path& base, std::string_view p) {
  fs::path q{std::string(p)};
  if (q.is_absolute()) return q;
  return base / q;
}

std::optional<std::string> read_head(const fs::path& git_dir) {
  auto text = read_text(git_dir / "HEAD");
  if (!text) return std::nullopt;
  std::string_view t = qy::text::trim(*text);
  // Four characters are the least that can hold "ref:".
  if (t.size() < 4) return std::nullopt;
  if (t.starts_with("ref:")) {
    std::string_view ref = qy::text::trim(t.substr(4));
    // 11 is the length of "refs/heads/", so "refs/heads/fix/a" gives "fix/a". A ref outside
    // refs/heads gives none.
    if (ref.starts_with("refs/heads/")) return std::string(ref.substr(11));
    return std::nullopt;
  }
  if (t.size() < 7) return std::nullopt;
  // The whole text must be hex, not just the seven digits shown. The cast matters because isxdigit
  // is undefined for negative char values.
  if (!std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return std::nullopt;
  return "detached@" + std::string(t.substr(0, 7));
}

bool looks_like_checkout(std::string_view path) {
  std::error_code ec;
  return fs::exists(expand_path(path) / ".git", ec);
}

GitRef git_ref(std::string_view path) {
  const fs::path p = expand_path(path);
  GitRef g;
  g.path = display(p);
  std::error_code ec;
  g.exists = fs::is_directory(p, ec);
  const fs::path dot_git = p / ".git";
  if (fs::is_directory(dot_git, ec)) {
    g.branch = read_head(dot_git).value_or("");
    return g;
  }
  // Linked worktrees and submodules have a ".git" file holding "gitdir: PATH" in place of the
  // directory.
  if (!fs::is_regular_file(dot_git, ec)) return g;
  auto text = read_text(dot_git);
  if (!text) return g;
  std::string_view t = qy::text::trim(*text);
  if (!t.starts_with("gitdir:")) return g;
  const fs::path git_dir = join_from(p, qy::text::trim(t.substr(7)));
  g.branch = read_head(git_dir).value_or("");
  // Without a "commondir" file, as in a submodule, the branch is kept and worktree_of stays unset.
  auto common = read_text(git_dir / "commondir");
  if (!common) return g;
  // For "../.." in /r/.git/worktrees/w this gives /r/.git once canonical has removed the dots, and
  // its parent /r is the main checkout.
  fs::path shared = join_from(git_dir, qy::text::trim(*common));
  if (auto c = fs::canonical(shared, ec); !ec) shared = c;
  if (auto parent = parent_of(shared)) g.worktree_of = display(*parent);
  return g;
}

std::optional<std::string> repo_pair(std::string_view url) {
  std::string_view s = qy::text::trim(url);
  for (std::string_view prefix : {"https://", "http://", "ssh://", "git@"})
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  while (s.ends_with('/')) s.remove_suffix(1);
  while (s.ends_with(".git")) s.remove_suffix(4);
  std::string t(s);
  // Brings "host:o/r" to the same shape as "host/o/r". The pieces below are views into t, so t
  // must stay unchanged until the result is built.
  std::replace(t.begin(), t.end(), ':', '/');
  std::vector<std::string_view> pieces;
  std::string_view rest = t;
  for (;;) {
    const auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  return std::string(pieces[pieces.size() - 2]) + "/" + std::string(pieces.back());
}

}  // namespace quillory::surface
