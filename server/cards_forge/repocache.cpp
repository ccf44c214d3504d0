/*
 * Searches a tab-separated list of repositories, joins it with a list of starred ones, and queues
 * work for a separate worker. run chooses the path by action: detect, stats and search answer at
 * once, rereading the files they need, while ingest, check and starred only drop a JSON request
 * into the queue directory. The two lists meet on the lower-cased "owner/name", so both sides must
 * be folded before they are compared. An unreadable main list is an error, but an unreadable
 * starred list counts as empty. The only state shared between calls is the counter behind
 * temporary file names.
 */
#include "server/cards_forge/repocache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <unordered_set>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_forge/family.hpp"

namespace quillory::plugins::repocache {

namespace {

using cards_forge::PluginInput;
using cards_forge::PluginOutput;

// The returned views point into text, which must outlive them. A final newline adds no empty last
// line, but blank lines in the middle are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A "\r" is dropped only when a newline follows it: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A missing member and one of another type both become an empty string, so callers cannot tell
// them apart.
std::string text_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string os_error(int e) { return qy::text::os_error_text(e); }

// Owns one descriptor and closes it when the scope ends, whichever return is taken. Copying is
// disabled because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the queue directory, creating it 0700 (its parents as usual), and
// refuses one that is a link, not ours, or open to other writers: another
// local user could otherwise read or plant requests.
std::expected<int, std::string> open_queue_dir(const std::string& dir) {
  std::filesystem::path p(dir);
  if (p.has_parent_path()) {
    if (auto made = qy::fs::make_dirs(p.parent_path()); !made) return std::unexpected(made.error());
  }
  // An existing path is accepted at this point because the open and fstat below decide whether it
  // is usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  // O_NOFOLLOW and O_DIRECTORY make a link or a plain file fail here. The later checks use this
  // descriptor and not the path, so what was examined is what the caller gets, even if the name is
  // changed meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(fmt::format("queue directory {} is not a real directory", dir));
    return std::unexpected(os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first, since close may overwrite it.
    int e = errno;
    ::close(fd);
    return std::unexpected(os_error(e));
  }
  // Owner and mode are judged even for a directory that existed before: mode 0700 passes, 0775 is
  // refused. On refusal the descriptor is closed here because the caller receives only the text.
  std::string refusal;
  if (st.st_uid != ::geteuid())
    refusal = fmt::format("queue directory {} belongs to another user", dir);
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    refusal = fmt::format("queue directory {} is writable by other users", dir);
  if (!refusal.empty()) {
    ::close(fd);
    return std::unexpected(refusal);
  }
  // From here the caller owns the descriptor and has to close it.
  return fd;
}

// Keeps temporary names apart between threads of one process; the process id in the name separates
// processes.
std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

// The join key: "Foo/Bar" and "foo/bar" are the same repository. It must fold case exactly as the
// code that looks up a starred full_name does.
std::string Entry::id() const { return qy::text::to_lower(owner) + "/" + qy::text::to_lower(name); }

std::string esc(std::string_view s) { return qy::text::html_escape(s); }

// A plain substring test without JSON parsing: either the marker, or both tile strings anywhere in
// the text, is enough.
bool is_repocache(std::string_view text) {
  if (text.find("[[repocache]]") != std::string_view::npos) return true;
  return text.find("jolv-tile/1") != std::string_view::npos && text.find("\"repocache\"") != std::string_view::npos;
}

std::vector<Entry> entries_from(std::string_view text) {
  std::vector<Entry> out;
  for (auto line : lines_of(text)) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> f;
    std::size_t start = 0;
    for (;;) {
      auto tab = line.find('\t', start);
      // Neighbouring tabs yield an empty field that still counts, so "a\t\tc\td" has four fields
      // and is kept.
      f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // Four fields are required. A fifth is optional and becomes empty when absent, and further
    // ones are ignored.
    if (f.size() < 4) continue;
    out.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]),
                   f.size() > 4 ? std::string(f[4]) : std::string()});
  }
  return out;
}

std::expected<std::vector<Entry>, std::string> load_entries(const Paths& paths) {
  auto text = qy::fs::read_file(paths.master_list);
  if (!text) return std::unexpected(fmt::format("read {}: {} (run ingest)", paths.master_list, text.error()));
  // One invalid byte rejects the whole list, not just the line it is on.
  if (!qy::text::is_valid_utf8(*text))
    return std::unexpected(
        fmt::format("read {}: stream did not contain valid UTF-8 (run ingest)", paths.master_list));
  return entries_from(*text);
}

std::vector<Starred> starred_from(std::string_view text) {
  std::vector<Starred> out;
  for (auto line : lines_of(text)) {
    auto v = qy::json::parse(line);
    // Only the presence of full_name is checked; a value that is not a string is kept as an empty
    // name and still counts as a starred row.
    if (!v || !v->is_object() || !v->contains("full_name")) continue;
    out.push_back({text_member(*v, "full_name"), text_member(*v, "pushed_at"), text_member(*v, "html_url")});
  }
  return out;
}

std::vector<Starred> load_starred(const Paths& paths) {
  auto text = qy::fs::read_file(paths.starred);
  // A failed read gives an empty list, so stats and search go on working without the starred data.
  return text ? starred_from(*text) : std::vector<Starred>{};
}

Stats stats(const std::vector<Entry>& entries, const std::vector<Starred>& starred) {
  Stats s;
  std::unordered_set<std::string> ids;
  for (const auto& e : entries) {
    // kinds counts every row while ids counts repositories. Rows for "Foo/Bar", "foo/bar" and
    // "a/b" add up to 3 in kinds but give 2 distinct. Each starred row lands in either cached or
    // missing, so those two sum to the starred count.
    ++s.kinds[e.kind];
    ids.insert(e.id());
  }
  s.distinct = ids.size();
  for (const auto& st : starred) {
    if (ids.count(qy::text::to_lower(st.full_name)))
      ++s.cached;
    else
      ++s.missing;
  }
  return s;
}

std::string safe_paste_id(std::string_view id) {
  std::string out;
  std::size_t pos = 0;
  while (pos < id.size()) {
    char c = id[pos];
    std::size_t start = pos;
    qy::text::next_code_point(id, pos);
    // Only one-byte letters, digits and "-" survive; any other code point becomes a single "_",
    // whatever its byte length, so "a/é" turns into "a__". With "/" and "." gone, the id cannot
    // lead the file name out of the queue directory.
    bool keep = pos == start + 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    out.push_back(keep ? c : '_');
  }
  return out;
}

std::expected<std::string, std::string> queue_request(const Paths& paths, std::string_view action,
                                                      std::string_view paste_id, std::uint64_t seconds) {
  auto dir = open_queue_dir(paths.queue_dir);
  if (!dir) return std::unexpected(dir.error());
  Fd dfd(*dir);
  // Second, id and action form the name, so repeating the same request within one second replaces
  // the earlier file. action goes in unchanged and must be a plain word; run passes one of three
  // fixed ones.
  std::string name = fmt::format("{}-{}-{}.json", seconds, safe_paste_id(paste_id), action);
  nlohmann::ordered_json body;
  body["action"] = std::string(action);
  body["paste_id"] = std::string(paste_id);
  body["requested_at"] = seconds;
  // The replace handler substitutes invalid UTF-8 in the id where dump would otherwise throw. The
  // original id is kept here, since the one in the file name may be altered.
  std::string bytes = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The worker sees only whole requests: written aside, then renamed in.
  std::string temp = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), g_temp_counter.fetch_add(1));
  // Opening relative to the checked descriptor keeps the file in that directory. O_EXCL makes an
  // existing file or link of this name an error, so nothing already there is written to.
  int fd = ::openat(dfd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    // write may take only part of the data, so the loop continues from done; an interrupted call
    // is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a late write error, which must stop the rename. An earlier error is kept
  // because it is the cause.
  if (::close(fd) != 0 && !err) err = errno;
  // Renaming within one directory is atomic, so the final name never shows a half-written request.
  if (!err && ::renameat(dfd.get(), temp.c_str(), dfd.get(), name.c_str()) != 0) err = errno;
  // Whichever step failed, the temporary file is removed so that failures do not pile up in the
  // queue.
  if (err) {
    ::unlinkat(dfd.get(), temp.c_str(), 0);
    return std::unexpected(os_error(err));
  }
  return paths.queue_dir + "/" + name;
}

namespace {

PluginOutput stats_action(const Paths& paths) {
  auto entries = load_entries(paths);
  if (!entries) return cards_forge::status_output("error", entries.error());
  auto starred = load_starred(paths);
  Stats s = stats(*entries, starred);
  std::vector<std::string> kinds;
  for (const auto& [k, n] : s.kinds) kinds.push_back(fmt::format("{}={}", k, n));
  return cards_forge::status_output(
      "ok", fmt::format("{} entries, {} distinct, starred {} ({} cached, {} missing); kinds: {}", entries->size(),
                        s.distinct, starred.size(), s.cached, s.missing, qy::text::join(kinds, ", ")));
}

std::string param(const PluginInput& in, const std::string& key, std::string_view fallback) {
  auto it = in.params.find(key);
  return it == in.params.end() ? std::string(fallback) : it->second;
}

std::uint64_t limit_of(const PluginInput& in) {
  auto it = in.params.find("limit");
  if (it == in.params.end()) return 50;
  auto v = qy::text::parse_unsigned<std::uint64_t>(it->second);
  if (!v) return 50;
  // Values are held between 1 and 5000: "0" gives 1 and "9000" gives 5000. Text that does not
  // parse gives 50, the same as no limit at all.
  return std::clamp<std::uint64_t>(*v, 1, 5000);
}

// Only the filters "starred" and "starred-missing" change the result; any other value, "local"
// included, shows the list's own rows. An empty query matches everything, and the limit counts
// lines produced, not rows examined.
PluginOutput search_action(const PluginInput& in, const Paths& paths) {
  auto entries = load_entries(paths);
  if (!entries) return cards_forge::status_output("error", entries.error());
  auto starred = load_starred(paths);
  std::string query = qy::text::to_lower(param(in, "q", ""));
  std::string kind = param(in, "kind", "all");
  std::string filter = param(in, "filter", "all");
  std::uint64_t limit = limit_of(in);
  auto has = [&](const std::string& hay) { return hay.find(query) != std::string::npos; };

  std::vector<std::string> lines;
  if (filter == "starred-missing") {
    // Only starred repositories the list lacks; the list's own lines are not shown.
    std::unordered_set<std::string> ids;
    // This branch ignores kind, since a starred row has none, and it matches the query against the
    // full name only.
    for (const auto& e : *entries) ids.insert(e.id());
    for (const auto& s : starred) {
      if (lines.size() >= limit) break;
      std::string n = qy::text::to_lower(s.full_name);
      if (ids.count(n)) continue;
      if (!query.empty() && n.find(query) == std::string::npos) continue;
      lines.push_back("starred-missing\t" + n + "\t" + s.pushed_at + "\t" + s.html_url);
    }
    return cards_forge::status_output("ok", qy::text::join(lines, "\n"));
  }
  std::unordered_set<std::string> starred_set;
  if (filter == "starred")
    for (const auto& s : starred) starred_set.insert(qy::text::to_lower(s.full_name));
  for (const auto& e : *entries) {
    if (lines.size() >= limit) break;
    if (kind != "all" && e.kind != kind) continue;
    // One field containing the query is enough. Each field is searched separately, so "owner/repo"
    // matches only if the path contains it, not because owner and name do.
    if (!query.empty() && !has(qy::text::to_lower(e.owner)) && !has(qy::text::to_lower(e.name)) &&
        !has(qy::text::to_lower(e.path)))
      continue;
    std::string id = e.id();
    if (filter == "starred" && !starred_set.count(id)) continue;
    lines.push_back(e.kind + "\t" + id + "\t" + e.path + "\t" + e.extra);
  }
  return cards_forge::status_output("ok", qy::text::join(lines, "\n"));
}

PluginOutput queue_action(const PluginInput& in, const Paths& paths, const std::string& action) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which is held at 0 so the unsigned value
  // cannot wrap.
  std::uint64_t seconds = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  auto path = queue_request(paths, action, in.id, seconds);
  if (!path) return cards_forge::status_output("error", path.error());
  return cards_forge::status_output(
      "ok", fmt::format("queued {0} ({1}) — dazu-repocache-worker runs pipelight repocache-{0}", action, *path));
}

// Holds its own copy of the paths and forwards to run; it has no other state, so each execute
// depends only on its input and the files.
class RepocachePlugin final : public plugin::Plugin {
 public:
  explicit RepocachePlugin(Paths p) : paths_(std::move(p)) {}
  std::string_view name() const override { return "repocache"; }
  std::string_view version() const override { return "0.1.0"; }
  std::string_view description() const override {
    return "Repo cache — search local repos joined with GitHub starred; ingest via pipelight";
  }
  plugin::PluginResult execute(const PluginInput& in) override { return run(in, paths_); }

 private:
  Paths paths_;
};

}  // namespace

std::string render_repocache_tile_html(std::string_view paste_id, std::string_view base_path, const Paths& paths) {
  std::string id = esc(paste_id);
  // Dropping the trailing slashes avoids a double one when "/tile/repocache/" is appended.
  std::string base = esc(cards_forge::without_trailing_slashes(base_path));
  std::string area;
  auto entries = load_entries(paths);
  if (!entries) {
    // The tile is still drawn when the list cannot be read, with the error in place of the
    // figures.
    area = "no index yet: " + esc(entries.error());
  } else {
    auto starred = load_starred(paths);
    Stats s = stats(*entries, starred);
    std::vector<std::string> kinds;
    // area is inserted as HTML further down, so text from the list has to be escaped here; the
    // remaining values are numbers.
    for (const auto& [k, n] : s.kinds) kinds.push_back(fmt::format("{} {}", esc(k), n));
    area = fmt::format("{} entries · {} distinct repos · starred {} ({} cached · {} missing)<br>{}", entries->size(),
                       s.distinct, starred.size(), s.cached, s.missing, qy::text::join(kinds, " · "));
  }
  std::string out =
      R"(<div style="background:#0b0f14;border:1px solid #164e63;border-radius:8px;padding:12px;font-family:monospace;color:#ddd">)"
      R"(<h3 style="color:#22d3ee;margin:0 0 4px 0">🗄 Repocache</h3>)";
  out += R"(<div style="color:#aaa;font-size:12px">)" + area + "</div>";
  // The form's target must equal the name of the iframe below, as that is how results appear
  // inside the tile without replacing the page. The paste id in both keeps several tiles on one
  // page apart.
  out += fmt::format(
      R"(<form method="post" action="{}/tile/repocache/" target="repocache-out-{}" style="margin:8px 0;display:flex;gap:6px;flex-wrap:wrap">)",
      base, id);
  // Posts the marker as the text, so is_repocache recognises the submitted form as it would the
  // paste.
  out += R"(<textarea name="body" hidden>[[repocache]]</textarea>)";
  out += fmt::format(R"(<input type="hidden" name="paste_id" value="{}">)", id);
  out +=
      R"(<input name="q" placeholder="search owner/repo/path…" style="background:#111827;color:#e5e7eb;border:1px solid #374151;border-radius:3px;padding:3px 8px;min-width:220px">)"
      R"(<select name="filter" style="background:#111827;color:#e5e7eb;border:1px solid #374151;border-radius:3px">)"
      R"(<option value="all">all</option><option value="local">local</option><option value="starred">starred</option><option value="starred-missing">starred-missing</option></select>)"
      R"(<button style="background:#134e4a;color:#5eead4;border:1px solid #2dd4bf;border-radius:3px;padding:2px 12px;cursor:pointer;font:inherit">🔍 search</button></form>)";
  out += fmt::format(
      R"(<iframe name="repocache-out-{}" title="repocache results" style="width:100%;min-height:260px;border:0;background:#0b0f14;display:block"></iframe></div>)",
      id);
  return out;
}

plugin::PluginOutput run(const PluginInput& in, const Paths& paths) {
  std::string action = cards_forge::action_of(in);
  if (action == "detect") {
    bool hit = is_repocache(cards_forge::text_of(in));
    PluginOutput out{{"is_repocache", hit ? "true" : "false"}};
    // The tile is built only on a hit, so ordinary pastes do not cause the list files to be read.
    if (hit) out["tile_html"] = render_repocache_tile_html(in.id, cards_forge::base_path_of(in), paths);
    return out;
  }
  if (action == "stats") return stats_action(paths);
  if (action == "search") return search_action(in, paths);
  if (action == "ingest" || action == "check" || action == "starred") return queue_action(in, paths, action);
  return cards_forge::status_output("error", fmt::format("unknown action: {}", action));
}

std::unique_ptr<plugin::Plugin> make_plugin() { return make_plugin(Paths{}); }
std::unique_ptr<plugin::Plugin> make_plugin(Paths paths) { return std::make_unique<RepocachePlugin>(std::move(paths)); }

}  // namespace quillory::plugins::repocache
