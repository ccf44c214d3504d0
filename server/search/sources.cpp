/*
 * Searches document trees, chat logs and the cached git listing, and returns hits in one common
 * record form with a flag telling that a budget cut the search short. docs and chats use walk to
 * find regular files and read_window to read the tail of a file; git asks the git mount cache
 * instead. Matching and excerpts come from search_core, so the terms of a query are cut the same
 * way for these sources as for pastes. The one piece of state held here is the chat listing,
 * reused for up to five minutes behind a mutex until reset_chat_list drops it.
 */
#include "server/search/sources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "lib/json/value.hpp"
#include "server/search/git_mount.hpp"
#include "lib/text/text.hpp"

namespace quillory::search_sources {

namespace fs = std::filesystem;
using search_core::SearchResult;

namespace {

// Compared exactly, case included, and for directories only. The array size must follow the list
// when a name is added.
constexpr std::array<std::string_view, 17> kSkipped = {
    ".git",        ".hg",         ".svn",         ".tox",  ".venv", "venv",   ".direnv", ".cache",   ".next",
    ".stack-work", "__pycache__", "node_modules", "target", "dist",  "build", "result",  "elm-stuff"};

// Lower case, without the dot. The size must equal the number of entries: a larger one pads the
// array with empty strings, and a name such as "notes.", whose extension is empty, would then
// count as a document.
constexpr std::array<std::string_view, 48> kDocExtensions = {
    "md",   "txt",  "org",  "rst",  "sh",   "py",  "rs",   "js",  "jsx",  "ts",   "tsx",      "go",
    "java", "c",    "h",    "cpp",  "hpp",  "cc",  "nix",  "toml", "yaml", "yml", "json",     "jsonl",
    "html", "css",  "xml",  "rb",   "lean", "zig", "nim",  "edn", "lisp", "el",  "sql",      "csv",
    "log",  "ini",  "cfg",  "conf", "mk",   "makefile", "dockerfile", "gitignore", "lock", "service", "patch", "diff"};
constexpr std::array<std::string_view, 5> kDocNames = {"readme", "license", "makefile", "gitignore", "dockerfile"};

// Extension after the last dot, unless that dot is the name's first
// character.
std::optional<std::string_view> extension_of(std::string_view name) {
  // "a.tar.gz" gives "gz", ".bashrc" gives nothing, and "notes." gives an empty extension, which
  // is not the same as none.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string join(std::string_view root, std::string_view rel) {
  if (rel.empty()) return std::string(root);
  std::string out(root);
  // Avoids a doubled slash: both "/srv" and "/srv/" joined with "a" give "/srv/a".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

struct Entry {
  std::string path;  // root as configured joined with rel
  std::string rel;
  std::string name;
};

// Depth-first walk in directory order; symbolic links below the root are
// not followed; skipped directories are not entered. visit returns false to
// end the walk.
bool walk(const std::string& root, std::size_t max_depth, const std::function<bool(const Entry&)>& visit) {
  struct stat st {};
  // stat, not lstat, so a root that is itself a symbolic link is followed. A root that is a
  // regular file is visited once, with an empty rel.
  if (::stat(root.c_str(), &st) != 0) return true;
  if (S_ISREG(st.st_mode)) {
    std::string name = fs::path(root).filename().string();
    return visit(Entry{root, "", std::move(name)});
  }
  if (!S_ISDIR(st.st_mode)) return true;
  struct Frame {
    DIR* dir;
    std::string rel;
    std::size_t depth;
  };
  // An explicit stack in place of recursion. It holds one open directory for each level of the
  // current branch, so descriptors in use grow with depth, not with the number of directories.
  std::vector<Frame> stack;
  if (DIR* d = ::opendir(root.c_str())) stack.push_back({d, "", 0});
  bool go_on = true;
  while (!stack.empty() && go_on) {
    Frame& f = stack.back();
    dirent* e = ::readdir(f.dir);
    if (!e) {
      ::closedir(f.dir);
      stack.pop_back();
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = f.rel.empty() ? std::string(name) : f.rel + "/" + std::string(name);
    const std::string full = join(root, rel);
    unsigned char type = e->d_type;
    // Some file systems do not report a type. lstat does not follow links, so a symbolic link
    // stays DT_UNKNOWN here and is passed over below.
    if (type == DT_UNKNOWN) {
      struct stat ls {};
      if (::lstat(full.c_str(), &ls) != 0) continue;
      type = S_ISDIR(ls.st_mode) ? DT_DIR : S_ISREG(ls.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    const std::size_t depth = f.depth + 1;
    if (type == DT_DIR) {
      // Entries directly in the root have depth 1. With max_depth 8 a directory at depth 7 is
      // entered and one at depth 8 is not, so the deepest files visited are at depth 8.
      if (skip_entry(name, true, depth) || depth >= max_depth) continue;
      // push_back may move the frames and leave f dangling, so f is not used after this; the loop
      // fetches it afresh.
      if (DIR* d = ::opendir(full.c_str())) stack.push_back({d, rel, depth});
      continue;
    }
    if (type != DT_REG) continue;
    go_on = visit(Entry{full, rel, std::string(name)});
  }
  // Directories are still open here when visit ended the walk early; after a full walk the stack
  // is empty.
  for (auto& f : stack) ::closedir(f.dir);
  return go_on;
}

std::string lower_name(std::string_view name) {
  // A name that is not valid UTF-8 becomes empty and so matches no term, as query_terms gives no
  // empty ones.
  if (!qy::text::is_valid_utf8(name)) return {};
  return qy::text::ascii_lower(name);
}

// One term found in the name is enough, whatever match mode the query asks for.
bool name_has_term(std::string_view lname, const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return lname.find(t) != std::string_view::npos; });
}

SearchResult file_result(const char* kind, const std::string& path, std::string title, std::string description,
                         std::string excerpt, std::string timestamp, std::uint64_t size) {
  SearchResult r;
  // File names can hold any bytes, while JSON needs valid UTF-8; the readable form is used for the
  // id, the link and file_path alike.
  const std::string shown = qy::text::utf8_lossy(path);
  r.id = std::string(kind) + ":" + shown;
  r.title = qy::text::utf8_lossy(title);
  r.description = std::move(description);
  r.match_type = kind;
  r.excerpt = std::move(excerpt);
  r.url = "/api/search-doc?path=" + qy::text::percent_encode(shown);
  r.timestamp = std::move(timestamp);
  r.size = size;
  r.source = kind;
  r.file_path = shown;
  return r;
}

std::chrono::system_clock::time_point time_of(std::int64_t sec, std::int64_t nsec) {
  // The sum is in nanoseconds; the cast drops what a coarser system clock cannot hold.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

// ---- chat listing ---------------------------------------------------------

struct Listed {
  std::string path;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::uint64_t size = 0;
};

// One finished listing. roots tells which request it answers, and capped is kept with it so that a
// later search served from the same listing still reports that files were left out.
struct FileList {
  std::vector<std::string> roots;
  std::vector<Listed> files;
  std::chrono::steady_clock::time_point made_at;
  bool capped = false;
};

struct ChatList {
  std::mutex mu;
  std::optional<FileList> list;
};
ChatList& chat_list() {
  static ChatList c;
  return c;
}

// Compares whole components, so "/a/bc" is not under "/a/b" although the text begins the same. A
// trailing slash on the root gives an empty last component, which is passed over.
bool path_has_prefix(const std::string& path, const std::string& root) {
  const fs::path p(path), r(root);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

bool skip_entry(std::string_view name, bool is_dir, std::size_t depth) {
  // Depth 0 stands for the root: a configured root named "build" is still searched. A regular file
  // named "target" is kept as well.
  if (depth == 0 || !is_dir || !qy::text::is_valid_utf8(name)) return false;
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

bool is_document_type(std::string_view file_name) {
  auto ext = extension_of(file_name);
  // A readable extension decides alone, so "README.bin" is refused although "readme" is a known
  // name. The list of whole names serves names without an extension, such as "LICENSE".
  if (ext && qy::text::is_valid_utf8(*ext)) {
    const std::string e = qy::text::ascii_lower(*ext);
    return std::find(kDocExtensions.begin(), kDocExtensions.end(), e) != kDocExtensions.end();
  }
  const std::string n = qy::text::ascii_lower(file_name);
  return std::find(kDocNames.begin(), kDocNames.end(), n) != kDocNames.end();
}

// Reads the end of the file, not its start, so for a log that grows by appending the newest part
// is searched. The window may begin inside a line or a character.
std::optional<std::string> read_window(const std::string& path, std::uint64_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const std::uint64_t len = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t want = std::min(len, count);
  std::string buf(static_cast<std::size_t>(want), '\0');
  // A file of 1,000,000 bytes with count 262,144 is read from offset 737,856; a file no longer
  // than count is read from 0.
  const off_t at = static_cast<off_t>(len > count ? len - count : 0);
  const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
  ::close(fd);
  if (n < 0) return std::nullopt;
  // The file may have shrunk since fstat, so the buffer is cut to what was really read.
  buf.resize(static_cast<std::size_t>(n));
  return qy::text::utf8_lossy(buf);
}

// Collects string values at any depth; object keys and numbers are left out. The line feed after
// each string keeps a phrase, whose terms are joined by spaces, from matching across two separate
// values.
void strings_of(const nlohmann::json& value, std::string& out) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
    out.push_back('\n');
  } else if (value.is_array() || value.is_object()) {
    for (const auto& e : value) strings_of(e, out);
  }
}

std::string timestamp_of(std::chrono::system_clock::time_point t) { return qy::text::utc_stamp(t); }

Hits docs(const std::vector<std::string>& roots, std::string_view query, search_core::MatchMode mode,
          search_core::MatchScope scope, std::size_t limit, const search_config::Budgets& budgets) {
  Hits out;
  const auto terms = search_core::query_terms(query);
  if (roots.empty() || terms.empty()) return out;
  std::uint64_t seen = 0, bytes = 0;
  // Leaving walk ends one root only; this flag carries the stop over to the loop over the roots.
  bool ended = false;
  for (const auto& root : roots) {
    if (ended) break;
    walk(root, SIZE_MAX, [&](const Entry& e) {
      // Counts files of all types, not just documents. With doc_max_files 2 the third file ends
      // the search and marks it truncated, while exactly two files do not.
      if (seen + 1 > budgets.doc_max_files) {
        out.truncated = true;
        ended = true;
        return false;
      }
      ++seen;
      const std::string lname = lower_name(e.name);
      const bool by_name = scope != search_core::MatchScope::Content && name_has_term(lname, terms);
      std::string excerpt;
      // A name match is enough for a hit: the file is not read, costs no bytes and has an empty
      // excerpt. In Metadata scope a file that fails by name is done here.
      if (scope == search_core::MatchScope::Metadata || by_name) {
        if (bytes >= budgets.doc_max_bytes) out.truncated = true;
        if (!by_name) return true;
      } else {
        if (!is_document_type(e.name) || bytes >= budgets.doc_max_bytes) {
          if (bytes >= budgets.doc_max_bytes) out.truncated = true;
          // The walk goes on after the byte budget is spent, since later files can still match by
          // name.
          return true;
        }
        auto text = read_window(e.path, 262'144);
        if (!text) return true;
        const bool hit = search_core::terms_match(qy::text::ascii_lower(*text), terms, mode);
        // Added after the read, so the file that crosses the budget is still searched in full and
        // can be a hit.
        bytes += text->size();
        if (bytes >= budgets.doc_max_bytes) out.truncated = true;
        if (!hit) return true;
        excerpt = search_core::best_excerpt(*text, terms, 160);
      }
      struct stat st {};
      // The file can vanish between the walk and this call; the hit is kept, with an empty
      // timestamp and size 0.
      const bool have = ::stat(e.path.c_str(), &st) == 0;
      out.results.push_back(file_result(
          "doc", e.path, e.rel, "document in " + qy::text::utf8_lossy(root), std::move(excerpt),
          have ? timestamp_of(time_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) : std::string(),
          have ? static_cast<std::uint64_t>(st.st_size) : 0));
      if (out.results.size() >= limit) {
        ended = true;
        return false;
      }
      return true;
    });
  }
  return out;
}

Hits chats(const std::vector<std::string>& roots, std::string_view query, search_core::MatchMode mode,
           search_core::MatchScope scope, std::size_t limit, const search_config::Budgets& budgets) {
  Hits out;
  const auto terms = search_core::query_terms(query);
  if (roots.empty() || terms.empty()) return out;
  std::vector<Listed> files;
  bool capped = false;
  {
    ChatList& c = chat_list();
    // Held during the walk too, so searches arriving meanwhile wait and then share the one listing
    // instead of each walking the trees.
    std::lock_guard lock(c.mu);
    const auto now = std::chrono::steady_clock::now();
    // The listing serves only the same roots in the same order. The cast drops fractions, so one
    // made 299.9 seconds ago is still used and one of 300 seconds is made anew.
    const bool fresh = c.list && c.list->roots == roots &&
                       std::chrono::duration_cast<std::chrono::seconds>(now - c.list->made_at).count() <= 299;
    if (!fresh) {
      FileList fl;
      fl.roots = roots;
      fl.made_at = now;
      for (const auto& root : roots) {
        const bool go_on = walk(root, 8, [&](const Entry& e) {
          if (fl.files.size() >= budgets.chat_max_files) {
            fl.capped = true;
            return false;
          }
          struct stat st {};
          Listed l;
          l.path = e.path;
          // If lstat fails the file stays listed with time and size 0, which puts it behind files
          // with later times.
          if (::lstat(e.path.c_str(), &st) == 0) {
            l.sec = st.st_mtim.tv_sec;
            l.nsec = st.st_mtim.tv_nsec;
            l.size = static_cast<std::uint64_t>(st.st_size);
          }
          fl.files.push_back(std::move(l));
          return true;
        });
        if (!go_on) break;
      }
      c.list = std::move(fl);
    }
    // Copied so that the sorting and the slow reading below run without the lock, and another
    // thread may replace or reset the listing meanwhile.
    files = c.list->files;
    capped = c.list->capped;
  }
  // Newest first, so the read budgets and the limit go to the most recent chats. Equal times are
  // ordered by path, which keeps the order the same from one search to the next.
  std::stable_sort(files.begin(), files.end(), [](const Listed& a, const Listed& b) {
    if (a.sec != b.sec) return a.sec > b.sec;
    if (a.nsec != b.nsec) return a.nsec > b.nsec;
    return fs::path(a.path) < fs::path(b.path);
  });
  out.truncated = capped;
  std::uint64_t read = 0, bytes = 0;
  for (const auto& f : files) {
    // Tested before a further file is looked at, so a search that reaches the limit on its very
    // last file is not marked truncated.
    if (out.results.size() >= limit) {
      out.truncated = true;
      break;
    }
    const fs::path p(f.path);
    const std::string lname = lower_name(p.filename().string());
    const std::string lparent = lower_name(p.parent_path().filename().string());
    // The name of the containing folder counts as well as the file's own.
    const bool by_name =
        scope != search_core::MatchScope::Content && (name_has_term(lname, terms) || name_has_term(lparent, terms));
    std::string root;
    for (const auto& r : roots)
      if (path_has_prefix(f.path, r)) {
        root = r;
        break;
      }
    auto make = [&](std::string excerpt) {
      std::string rel = fs::path(f.path).lexically_relative(fs::path(root)).string();
      // A root that is itself the file is "." relative to itself; the title is then left empty,
      // matching the empty rel that walk gives.
      if (rel == ".") rel.clear();
      out.results.push_back(file_result("chat", f.path, rel, "chat log in " + qy::text::utf8_lossy(root),
                                        std::move(excerpt), timestamp_of(time_of(f.sec, f.nsec)), f.size));
    };
    bool content_hit = false;
    if (scope != search_core::MatchScope::Metadata) {
      if (read >= budgets.chat_max_read || bytes >= budgets.chat_max_bytes) {
        out.truncated = true;
      } else {
        // Counted before the open, so unreadable files use up the read budget too.
        ++read;
        if (auto window = read_window(f.path, 524'288)) {
          std::string collected;
          const std::string file_name = p.filename().string();
          const auto ext = extension_of(file_name);
          if (ext && *ext == "jsonl") {
            std::size_t pos = 0;
            std::string_view w = *window;
            while (pos <= w.size()) {
              std::size_t nl = w.find('\n', pos);
              std::string_view line = w.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
              if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
              // A line that does not parse is passed over. That covers empty lines and a first
              // line cut short by the window.
              if (auto v = qy::json::parse(line)) strings_of(*v, collected);
              if (nl == std::string_view::npos) break;
              pos = nl + 1;
            }
          } else if (ext && *ext == "json") {
            if (auto v = qy::json::parse(*window)) strings_of(*v, collected);
          }
          // When no strings were collected, as with a plain text log or a JSON file too long for
          // the window to hold whole, the raw window is searched instead.
          const std::string& text = qy::text::trim(collected).empty() ? *window : collected;
          const bool hit = search_core::terms_match(qy::text::ascii_lower(text), terms, mode);
          bytes += text.size();
          if (hit) {
            make(search_core::best_excerpt(text, terms, 160));
            content_hit = true;
          }
        }
      }
    }
    // The name serves as a fallback after the content, so a file gives one hit at most, and with
    // an excerpt when there is one.
    if (!content_hit && by_name) make("");
  }
  return out;
}

search_core::SearchResult as_result(const git_mount::GitFileEntry& row, std::string excerpt) {
  search_core::SearchResult r;
  r.id = "git:" + row.mount_id + ":" + row.rel_path;
  r.title = row.mount_id + "/" + row.rel_path;
  r.description = row.repo_root;
  r.match_type = "git";
  r.excerpt = std::move(excerpt);
  r.url = "/git-view/" + row.mount_id + "/" + row.rel_path;
  r.timestamp = timestamp_of(std::chrono::system_clock::time_point(std::chrono::seconds(row.mtime)));
  r.size = row.size;
  r.source = "git";
  r.file_path = row.path;
  return r;
}

GitHits git(std::string_view query, search_core::MatchMode mode, search_core::MatchScope scope, std::size_t limit,
            const search_config::Budgets& budgets) {
  GitHits out;
  auto cache = git_mount::get_cache();
  std::unordered_set<std::string> seen;
  if (scope != search_core::MatchScope::Content) {
    for (const auto* row : cache->search_names_indexed(query, limit)) {
      // Remembers the rows found by name so that the content search can leave them out and a file
      // is not listed twice.
      seen.insert(git_mount::row_key(row->mount_id, row->rel_path));
      out.results.push_back(as_result(*row, ""));
    }
  }
  // The size test also keeps the subtraction below from wrapping around, as both numbers are
  // unsigned.
  if (scope != search_core::MatchScope::Metadata && out.results.size() < limit) {
    auto c = cache->search_content_bounded(query, limit - out.results.size(), mode, budgets.git_content_files,
                                           budgets.git_content_bytes, seen);
    for (auto& h : c.hits) out.results.push_back(as_result(*h.row, std::move(h.excerpt)));
    out.truncated = c.truncated;
  }
  // The number of files the cache holds, not the number that matched.
  out.files = cache->files().size();
  return out;
}

// Makes the next chats call walk the roots again. A search already past its listing step works on
// its own copy and is not disturbed.
void reset_chat_list() {
  ChatList& c = chat_list();
  std::lock_guard lock(c.mu);
  c.list.reset();
}

}  // namespace quillory::search_sources
