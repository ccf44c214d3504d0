/*
 * Splits path texts into components and walks directory trees. parent and file_name both rest on
 * components, which records byte ranges, so they can cut their answers out of the original text.
 * walk lists one directory at a time through list, which builds each child's path with join, and
 * hands the entries to the caller's skip and visit functions. No state is kept between calls.
 */
#include "tools/forgewen/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

namespace forgewen::tree {

namespace {

enum class Kind { root, cur, up, name };

struct Comp {
  Kind kind;
  std::size_t begin, end;  // the bytes of the component in the path text
};

// The components as the path grammar sees them: one root, a "." only at
// the very start, ".." and names; empty and inner "." components dropped.
std::vector<Comp> components(std::string_view p) {
  std::vector<Comp> out;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({Kind::root, 0, 1});
    i = 1;
  }
  // Cleared after the first piece, and false from the start after a root: "./a" keeps its ".",
  // while "/./a" and "a/./b" lose theirs.
  bool first = out.empty();
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c == "." && first) out.push_back({Kind::cur, i, j});
    else if (c == "..") out.push_back({Kind::up, i, j});
    else if (!c.empty() && c != ".") out.push_back({Kind::name, i, j});
    first = false;
    // Steps over the slash; after the last piece i is past the end and the loop stops.
    i = j + 1;
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A listed directory on the walk's stack; entries before next have been moved out.
struct Frame {
  std::vector<Entry> entries;
  std::size_t next = 0;
};

// The entries of one directory in listing order; empty when it cannot be read.
std::vector<Entry> list(const Entry& dir) {
  std::vector<Entry> out;
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.path.c_str()));
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    // n points into the dirent, which the next readdir may overwrite; join and emplace_back copy
    // the bytes before that.
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    Entry child;
    child.path = join(dir.path, n);
    child.components = dir.components;
    child.components.emplace_back(n);
    // A link has its own type here, so is_dir stays false and the walk does not enter it. Some
    // file systems report no type; lstat then decides, again without following links.
    if (e->d_type == DT_DIR) {
      child.is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(child.path.c_str(), &st) != 0) continue;  // vanished
      child.is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(child));
  }
  return out;
}

}  // namespace

std::string join(std::string_view base, std::string_view name) {
  if (base.empty() || (!name.empty() && name[0] == '/')) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> parent(std::string_view path) {
  auto comps = components(path);
  if (comps.empty() || comps.back().kind == Kind::root) return std::nullopt;
  comps.pop_back();
  if (comps.empty()) return std::string();
  // Cutting at the end of the previous component also drops the slashes and "." between: in
  // "a/./b", a ends at byte 1, which gives "a". For "/a" the root ends at 1, which gives "/".
  return std::string(path.substr(0, comps.back().end));
}

std::optional<std::string> file_name(std::string_view path) {
  auto comps = components(path);
  if (comps.empty() || comps.back().kind != Kind::name) return std::nullopt;
  return std::string(path.substr(comps.back().begin, comps.back().end - comps.back().begin));
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void walk(const std::string& root, const std::function<bool(const Entry&)>& skip,
          const std::function<bool(const Entry&)>& visit) {
  struct stat st {};
  // stat rather than lstat, so a root that is a link to a directory is walked.
  if (::stat(root.c_str(), &st) != 0) return;
  Entry top;
  top.path = root;
  top.is_dir = S_ISDIR(st.st_mode);
  if (!visit(top)) return;
  if (!top.is_dir) return;
  // An explicit stack of listed directories: depth costs memory, not
  // descriptors or call frames.
  std::vector<Frame> stack;
  stack.push_back({list(top), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    // The entry is moved out before anything is pushed: push_back may move the stack's storage and
    // leave f dangling.
    Entry e = std::move(f.entries[f.next++]);
    // skip comes first, so a dropped entry is neither visited nor listed.
    if (skip && skip(e)) continue;
    if (!visit(e)) return;
    if (e.is_dir) stack.push_back({list(e), 0});
  }
}

}  // namespace forgewen::tree
