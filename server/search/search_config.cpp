/*
 * Decides which folders the document, git and chat searches may walk and how much they may read.
 * The configuration comes from a JSON file if that can be read and parsed, otherwise from the
 * environment, and the two are not merged. Saving goes through a temporary file and a rename, with
 * a process-wide lock as the only state that changes here. Separate checks tidy a configuration,
 * hold it against the operator's environment and test whether a path lies below a set of roots;
 * the last two compare resolved paths component by component, not as strings.
 */
#include "server/search/search_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/model/spool.hpp"

namespace quillory::search_config {

namespace fs = std::filesystem;

namespace {

const qy::log::Logger& log() {
  static const qy::log::Logger l{"quillory::search_config"};
  return l;
}

// The members are all declared required, unlike those of the configuration itself, which are
// declared with defaults. Built once on first use; the language makes that initialisation
// thread-safe.
const qy::json::Record<Budgets>& budgets_record() {
  static const qy::json::Record<Budgets> r{"Budgets",
                                           {
                                               qy::json::required("git_max_files", &Budgets::git_max_files),
                                               qy::json::required("git_content_files", &Budgets::git_content_files),
                                               qy::json::required("git_content_bytes", &Budgets::git_content_bytes),
                                               qy::json::required("chat_max_files", &Budgets::chat_max_files),
                                               qy::json::required("chat_max_read", &Budgets::chat_max_read),
                                               qy::json::required("chat_max_bytes", &Budgets::chat_max_bytes),
                                               qy::json::required("doc_max_files", &Budgets::doc_max_files),
                                               qy::json::required("doc_max_bytes", &Budgets::doc_max_bytes),
                                           },
                                           qy::json::ArrayForm::exact};
  return r;
}

const qy::json::Record<SearchConfig>& config_record() {
  static const qy::json::Record<SearchConfig> r{
      "SearchConfig",
      {
          qy::json::with_default("docs", &SearchConfig::docs),
          qy::json::with_default("git", &SearchConfig::git),
          qy::json::with_default("chats", &SearchConfig::chats),
          qy::json::with_default("budgets", &SearchConfig::budgets, budgets_record()),
      },
      qy::json::ArrayForm::prefix};
  return r;
}

// Unset and set-but-empty stay distinct, and callers rely on it: an empty JOLV_CHAT_LOGS means no
// chat roots, while an unset one means the default ones.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// stat follows symbolic links, so a link to a folder counts. A path that cannot be examined, for
// lack of permission say, is reported like a missing one.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Adds a slash only where one is needed: "/a" and "/a/" joined with "b" both give "/a/b". An empty
// first part gives "/b".
std::string join_path(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Blank pieces vanish: "/a: :/b" gives "/a" and "/b". Nothing is checked for existence or for
// being absolute.
std::vector<std::string> split_roots(std::string_view v) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= v.size()) {
    std::size_t c = v.find(':', pos);
    std::string_view piece = qy::text::trim(v.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (c == std::string_view::npos) break;
    pos = c + 1;
  }
  return out;
}

std::vector<std::string> list_from(const char* var, std::string_view fallback_rel) {
  // A blank variable counts as unset and gives the fallback below the home folder. A lone ":" is
  // not blank, so it gives an empty list.
  if (auto v = env(var); v && !qy::text::trim(*v).empty()) return split_roots(*v);
  return {join_path(home(), fallback_rel)};
}

std::mutex& save_lock() {
  static std::mutex m;
  return m;
}

// Components of a canonical path.
bool starts_with_components(const fs::path& p, const fs::path& root) {
  // Whole components are compared, so "/data/ab" is not under "/data/a" although the string begins
  // that way. A path equal to the root counts as inside.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

std::expected<SearchConfig, std::string> read(std::string_view text) { return config_record().read(text); }
std::string write_compact(const SearchConfig& c) { return config_record().write(c); }
std::string write_pretty(const SearchConfig& c) { return config_record().write_pretty(c) + "\n"; }

nlohmann::json to_json(const Budgets& b) { return budgets_record().to_generic(b); }
nlohmann::json to_json(const SearchConfig& c) { return config_record().to_generic(c); }

std::string path() {
  if (auto v = env("SEARCH_CONFIG")) return *v;
  return join_path(handlers::spool_dir(), "search-config.json");
}

SearchConfig load() {
  const std::string p = path();
  auto bytes = qy::fs::read_file(p);
  // A missing, unreadable or non-UTF-8 file leads to the environment without a log line; only a
  // file that fails to parse is reported.
  if (!bytes || !qy::text::is_valid_utf8(*bytes)) return from_env();
  auto c = read(*bytes);
  if (!c) {
    log().warn("SEARCH CONFIG: {}: {}; using the environment", p, c.error());
    return from_env();
  }
  return std::move(*c);
}

std::expected<void, std::string> save(const SearchConfig& c) {
  const std::string p = path();
  const std::string text = write_pretty(c);
  const fs::path target(p);
  const fs::path parent = target.parent_path();
  // Refuses a path without a folder part, such as a bare "x.json", before anything is created.
  if (p.empty() || p == "/" || parent.empty()) return std::unexpected(p + " has no directory");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(parent.string() + ": " + qy::text::os_error_text(ec.value()));
  fs::path tmp = target;
  // "search-config.json" becomes "search-config.json.tmp" in the same folder, which keeps the
  // rename below within one directory.
  tmp.replace_extension("json.tmp");
  // Concurrent saves share the one temporary name; take turns.
  std::lock_guard lock(save_lock());
  {
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, and O_TRUNC clears
    // what an interrupted save left behind. The umask still narrows the 0666.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(tmp.string() + ": " + qy::text::last_os_error());
    std::size_t done = 0;
    while (done < text.size()) {
      // write may take only part of the data, so the loop goes on from done; a call interrupted by
      // a signal is simply repeated.
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The message is built before close, which may overwrite errno.
        std::string e = tmp.string() + ": " + qy::text::last_os_error();
        ::close(fd);
        return std::unexpected(std::move(e));
      }
      done += static_cast<std::size_t>(n);
    }
    // close can report a late write error. Checking it before the rename leaves the old
    // configuration in place when the new one did not get written.
    if (::close(fd) != 0) return std::unexpected(tmp.string() + ": " + qy::text::last_os_error());
  }
  // rename replaces the target in one step, so a reader opening the file sees the old text or the
  // new one, never half of it.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(p + ": " + qy::text::last_os_error());
  return {};
}

std::string home() {
  // Any absolute HOME that is a folder: an operator's home need not be under /home/.
  if (auto h = env("HOME"); h && h->starts_with('/') && is_dir(*h)) return *h;
  return std::string(kFallbackHome);
}

std::vector<std::string> default_chat_roots() {
  std::vector<std::string> out;
  // Only existing folders are taken, each spelling once, so the defaults can come out empty.
  auto offer = [&](const std::string& p) {
    if (is_dir(p) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  // A set JOLV_CAPTURE_DIR replaces the tmux folder even if it does not exist; in that case
  // neither is offered.
  if (auto cap = env("JOLV_CAPTURE_DIR")) offer(*cap);
  else offer(join_path(home(), "projects/tmux/logs"));
  offer(join_path(home(), ".local/share/opencode/shell"));
  offer(join_path(home(), ".config/manicode/projects"));
  const std::string mnt = "/mnt/data3/jolv/vudozur/root";
  if (is_dir(mnt)) {
    // The home path is repeated below the mount: for a home of "/home/x" the folder looked for is
    // home/x/.config/manicode/projects under mnt.
    std::string h = home();
    while (!h.empty() && h.front() == '/') h.erase(0, 1);
    offer(join_path(join_path(mnt, h), ".config/manicode/projects"));
  }
  return out;
}

// The docs and git defaults are listed whether or not they exist, unlike the default chat roots.
// The budgets keep the values SearchConfig starts with.
SearchConfig from_env() {
  SearchConfig c;
  c.docs = list_from("SEARCH_DIRS", "DOCS/search");
  c.git = list_from("GIT_MOUNTS", "tarquel");
  if (auto v = env("JOLV_CHAT_LOGS")) c.chats = split_roots(*v);
  else c.chats = default_chat_roots();
  return c;
}

std::expected<std::vector<std::string>, std::string> validate(SearchConfig& c) {
  std::vector<std::string> notes;
  struct ListRef {
    const char* name;
    std::vector<std::string>* list;
  };
  // The cleaned lists are gathered here and moved into c only after all three have passed, so an
  // error return leaves c as it was.
  std::vector<std::vector<std::string>> fresh(3);
  const ListRef lists[] = {{"docs", &c.docs}, {"git", &c.git}, {"chats", &c.chats}};
  for (int i = 0; i < 3; ++i) {
    for (const auto& entry : *lists[i].list) {
      const std::string t(qy::text::trim(entry));
      if (t.empty()) continue;
      if (t.front() != '/') return std::unexpected(std::string(lists[i].name) + ": '" + t + "' is not an absolute path");
      if (t == "/") return std::unexpected(std::string(lists[i].name) + ": refusing to search the whole machine");
      // Duplicates are found by exact text after trimming, so "/a" and "/a/" both stay.
      if (std::find(fresh[i].begin(), fresh[i].end(), t) != fresh[i].end()) continue;
      // A missing folder gives a note, not an error, so a root can be configured before it is
      // created or mounted.
      if (!is_dir(t)) notes.push_back(std::string(lists[i].name) + ": " + t + " does not exist (saved anyway)");
      fresh[i].push_back(t);
    }
  }
  for (int i = 0; i < 3; ++i) *lists[i].list = std::move(fresh[i]);
  // Budgets out of range are adjusted without a note: a git_max_files of 5 becomes 1000.
  auto clamp = [](std::uint64_t& v, std::uint64_t lo, std::uint64_t hi) { v = std::clamp(v, lo, hi); };
  Budgets& b = c.budgets;
  clamp(b.git_max_files, 1'000, 2'000'000);
  clamp(b.git_content_files, 100, 500'000);
  clamp(b.git_content_bytes, 1'048'576, 4'294'967'296);
  clamp(b.chat_max_files, 1'000, 1'000'000);
  clamp(b.chat_max_read, 10, 20'000);
  clamp(b.chat_max_bytes, 1'048'576, 2'147'483'648);
  clamp(b.doc_max_files, 100, 500'000);
  clamp(b.doc_max_bytes, 1'048'576, 4'294'967'296);
  return notes;
}

std::vector<std::string> missing_roots(const SearchConfig& c) {
  std::vector<std::string> out;
  auto check = [&](const char* name, const std::vector<std::string>& list) {
    for (const auto& e : list)
      if (!is_dir(e)) out.push_back(std::string(name) + ": " + e);
  };
  check("docs", c.docs);
  check("git", c.git);
  check("chats", c.chats);
  return out;
}

std::optional<std::string> outside_operator_roots(const SearchConfig& c) {
  // Measured against the environment and not the saved file, so a configuration saved earlier
  // cannot widen what a later one may ask for. The three kinds are pooled: a docs entry may lie
  // below an operator's git root.
  const SearchConfig allowed = from_env();
  std::vector<fs::path> roots;
  for (const auto* list : {&allowed.docs, &allowed.git, &allowed.chats})
    for (const auto& r : *list) {
      // A relative root would depend on the working directory, and a NUL would cut the path short
      // in system calls. Dropping such a root can only narrow what is allowed.
      if (r.empty() || r.front() != '/' || r.find('\0') != std::string::npos) continue;
      std::error_code ec;
      fs::path resolved = fs::weakly_canonical(fs::path(r), ec);
      if (!ec) roots.push_back(std::move(resolved));
    }
  const struct {
    const char* name;
    const std::vector<std::string>* list;
  } kinds[] = {{"docs", &c.docs}, {"git", &c.git}, {"chats", &c.chats}};
  for (const auto& kind : kinds)
    for (const auto& root : *kind.list) {
      // Stays false for an entry with a NUL or one that fails to resolve, so both are refused. If
      // no operator root resolved, every entry is refused.
      bool inside = false;
      if (root.find('\0') == std::string::npos) {
        // A part that does not exist yet is taken as written ("." and ".."
        // folded away): only someone who may write inside the operator's
        // root could later put a link there.
        std::error_code ec;
        const fs::path p = fs::weakly_canonical(fs::path(root), ec);
        if (!ec)
          for (const auto& r : roots)
            if (starts_with_components(p, r)) {
              inside = true;
              break;
            }
      }
      if (!inside)
        return std::string(kind.name) + ": " + root +
               " is outside the roots the operator configured (SEARCH_DIRS, GIT_MOUNTS, JOLV_CHAT_LOGS); a "
               "configuration posted here may narrow them, never widen them";
    }
  return std::nullopt;
}

bool under_roots(std::string_view path, const std::vector<std::string>& roots) {
  if (roots.empty() || path.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
  // canonical needs the path to exist and resolves its links, so a missing file is never under a
  // root, and a link inside a root that leads elsewhere is judged by its destination.
  const fs::path p = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return false;
  for (const auto& root : roots) {
    if (root.find('\0') != std::string::npos) continue;
    const fs::path r = fs::canonical(fs::path(root), ec);
    // A root that cannot be resolved is skipped, so one missing folder does not hide the matches
    // in the others.
    if (ec) continue;
    if (starts_with_components(p, r)) return true;
  }
  return false;
}

std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each character is looked at once, so the "&" of an inserted entity is not escaped again: "<&"
  // gives "&lt;&amp;". Single quotes pass unchanged, so attribute values need double quotes around
  // them.
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

}  // namespace quillory::search_config
