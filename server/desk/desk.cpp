/*
 * Gathers the pastes that concern one queried name, matches them to task folders by shared words,
 * and reports which are covered and which are open. build_desk_at drives it: the catalogue is
 * loaded, sorted and filtered, the text bytes are reserved, and only then are texts read, all
 * drawing on one budget. The task scan needs the posts' ids, and the matching needs both texts and
 * tasks, so those steps keep their order. Unreadable files and malformed catalogue lines count as
 * empty or are passed over, so they do not stop the build.
 */
#include "server/desk/desk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/local_time.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/core/bounds.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"
#include "server/work/task_scan.hpp"

namespace quillory::ostrevo {

// The view points into row and lasts only while that string is unchanged. A missing member, one of
// another type and an empty string all read as empty.
std::string_view str_member(const nlohmann::json& row, const char* name) {
  if (!row.is_object()) return {};
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::vector<std::string> string_keywords(const nlohmann::json& row) {
  std::vector<std::string> out;
  if (!row.is_object()) return out;
  auto it = row.find("keywords");
  if (it == row.end() || !it->is_array()) return out;
  for (const auto& k : *it)
    if (k.is_string()) out.push_back(k.get<std::string>());
  return out;
}

namespace {

// Lines split at "\n", a trailing "\r" dropped.
template <class F>
void each_line(std::string_view text, F&& f) {
  // f returns false to stop early. The loop runs while start <= size, so empty text still yields
  // one empty line, and "a\r\nb\n" yields "a", "b" and "".
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return;
    if (lf == std::string_view::npos) return;
    start = lf + 1;
  }
}

// The items of text split at sep, each trimmed, empty ones dropped.
std::vector<std::string> trimmed_items(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t c = text.find(sep, start);
    std::string_view item = qy::text::trim(text.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (!item.empty()) out.emplace_back(item);
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

// Scores are rounded before covered() tests them, so a raw 39.96 becomes 40.0 and reaches its
// bound of 40.
double round1(double x) { return std::round(x * 10.0) / 10.0; }

// tokens() drops words under four characters before it looks here, so only the longer entries have
// an effect there.
const std::unordered_set<std::string>& stop_words() {
  static const std::unordered_set<std::string> s{
      "the",   "and",    "for",   "that",  "this",  "with",  "from",  "have",  "has",   "had",   "were",
      "was",   "are",    "will",  "would", "could", "should", "there", "their", "them",  "they",  "then",
      "than",  "when",   "what",  "which", "where", "while", "into",  "over",  "after", "before", "more",
      "most",  "other",  "some",  "such",  "only",  "same",  "also",  "been",  "being", "both",  "each",
      "about", "your",   "yours", "you",   "our",   "ours",  "his",   "her",   "its",   "not",   "but",
      "all",   "any",    "can",   "may",   "must",  "does",  "did",   "done",  "under", "these", "those",
      "just",  "very",   "much",  "many",  "make",  "made",  "like",  "want",  "need",  "here",  "now",
      "one",   "two"};
  return s;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------

std::string query() {
  // Unset, blank or invalid UTF-8 falls back to the default, so the result is never empty. It is
  // lower-cased because callers search for it in lower-cased text.
  auto v = qy::cli::process_env("OSTREVO_QUERY");
  if (v && qy::text::is_valid_utf8(*v)) {
    std::string q = qy::text::to_lower(qy::text::trim(*v));
    if (!q.empty()) return q;
  }
  return "ostrevo";
}

std::string spool_dir() { return surface::spool_dir().string(); }

std::filesystem::path state_dir(const std::string& spool) { return std::filesystem::path(spool) / ".ostrevo"; }

std::filesystem::path index_path(const std::string& spool) { return std::filesystem::path(spool) / "index.jsonl"; }

// Bytes that are not UTF-8 anywhere in the file give an empty catalogue, while a bad line costs
// only itself. Kept rows have a string id, though it may be empty.
std::vector<nlohmann::json> load_index(const std::string& spool) {
  std::vector<nlohmann::json> out;
  auto text = qy::fs::read_file(index_path(spool));
  if (!text || !qy::text::is_valid_utf8(*text)) return out;
  each_line(*text, [&](std::string_view line) {
    auto v = qy::json::parse(line);
    if (v && v->is_object()) {
      auto id = v->find("id");
      if (id != v->end() && id->is_string()) out.push_back(std::move(*v));
    }
    return true;
  });
  return out;
}

// The row's own path is tried first, then "<id>.txt" in the spool. A first file that cannot be
// read falls through to the second.
std::string body(const std::string& spool, const nlohmann::json& row) {
  // Paths and ids from the catalogue stay inside the spool: a line naming
  // "/etc/shadow" or "../x" reads as no text.
  std::string_view up = str_member(row, "uucp_path");
  if (!up.empty())
    if (auto p = model::path_inside_spool(spool, up))
      if (auto t = handlers::read_paste_content(*p)) return *t;
  std::string id(str_member(row, "id"));
  if (model::valid_paste_id(id))
    if (auto t = handlers::read_paste_content(spool + "/" + id + ".txt")) return *t;
  return "";
}

namespace {

// The files body() tries for a row, in its order.
std::vector<std::string> body_paths(const std::string& spool, const nlohmann::json& row) {
  // Gives none, one or two paths without checking that the files exist. Keep the order in step
  // with body(), or sizes and texts may come from different files.
  std::vector<std::string> out;
  std::string_view up = str_member(row, "uucp_path");
  if (!up.empty())
    if (auto p = model::path_inside_spool(spool, up)) out.push_back(*p);
  std::string id(str_member(row, "id"));
  if (model::valid_paste_id(id)) out.push_back(spool + "/" + id + ".txt");
  return out;
}

}  // namespace

// Reads at most limit bytes from the first candidate that opens, yet still reports the full
// length, so a cut text can be shown with its true size.
PostText body_within(const std::string& spool, const nlohmann::json& row, std::uint64_t limit) {
  for (const auto& path : body_paths(spool, row)) {
    auto c = handlers::read_paste_content_prefix(path, static_cast<std::size_t>(limit));
    if (!c) continue;
    PostText out{std::move(c->text), 0};
    // Correct when nothing was cut. For a cut text it is replaced below, and if the open, fstat or
    // range search fails it remains the length of the prefix.
    out.whole = out.text.size();
    if (c->cut) {
      // The length of the whole text, found a piece at a time.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0)
          if (auto range = handlers::paste_content_range(fd, static_cast<std::uint64_t>(st.st_size)))
            out.whole = range->end - range->begin;
        ::close(fd);
      }
    }
    return out;
  }
  return {};
}

// Uses stat alone, so sizing many rows reads no text. Directories and other special files are
// passed over, and no regular file gives 0.
std::uint64_t body_file_size(const std::string& spool, const nlohmann::json& row) {
  for (const auto& path : body_paths(spool, row))
    if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  return 0;
}

// Estimates what build_desk_at will read, under the same two caps. With a cap of 10 per file and a
// budget of 25, files of 4, 30 and 40 bytes count as 4 + 10 + 10 = 24.
std::uint64_t desk_text_bytes(const std::string& spool, const std::vector<const nlohmann::json*>& rows) {
  const std::uint64_t each = core::bounds().file_view;
  std::uint64_t bytes = 0;
  for (const auto* row : rows) {
    bytes = std::min(kDeskTextBudget, bytes + std::min(each, body_file_size(spool, *row)));
    if (bytes == kDeskTextBudget) break;
  }
  return bytes;
}

// The value is turned into text before the file is touched, so a failed dump leaves the old
// content in place. Errors come back as text, including exceptions thrown by the dump.
std::expected<void, std::string> write_json(const std::filesystem::path& path, const nlohmann::json& value) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(qy::text::os_error_text(ec.value()));
  std::string text;
  try {
    text = qy::json::dump(value, qy::json::Style::pretty);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return qy::fs::write_atomic(path, text);
}

// Joins each run of white space into one space, then cuts by characters, not bytes. The ellipsis
// comes on top of n: "  a \n b c" with n = 3 becomes "a b c", then "a b" and the ellipsis.
std::string clip(std::string_view text, std::size_t n) {
  std::string joined;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = qy::text::next_code_point(text, pos);
    if (qy::text::is_unicode_space(c)) {
      // Staying false until there is text drops leading space. Trailing space is dropped because a
      // pending space is written only before a further character.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(text.substr(start, pos - start));
  }
  if (qy::text::char_count(joined) <= n) return joined;
  std::string out(qy::text::cut_chars(joined, n));
  out += "\u2026";
  return out;
}

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
      // negative and turn into spaces. Real control bytes, newline and tab included, do become
      // spaces.
      default: out += static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch;
    }
  }
  return out;
}

// Words are runs of ASCII letters and digits, at least four long and not stop words. "Café-Menu
// 2024 with" gives "menu" and "2024": the accent ends "caf", which is too short.
std::unordered_set<std::string> tokens(std::string_view text) {
  std::unordered_set<std::string> out;
  const std::string lower = qy::text::to_lower(text);
  const auto& stop = stop_words();
  std::size_t i = 0;
  while (i < lower.size()) {
    auto alnum = [&](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(lower[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lower.size() && alnum(lower[j])) ++j;
    if (j - i >= 4) {
      std::string w = lower.substr(i, j - i);
      if (!stop.contains(w)) out.insert(std::move(w));
    }
    i = j;
  }
  return out;
}

std::string local_now(std::string_view pattern) { return qy::text::local_stamp_now(pattern); }

// e must hold an exception, since rethrowing a null exception_ptr is undefined.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// ---- asks and ownership ------------------------------------------------------

std::vector<std::string> asks(std::string_view text) {
  // Entries must be lower case, because they are searched for in a lower-cased line. They match
  // inside words too, so "confirm" also finds "confirmed".
  static const char* const kPhrases[] = {"please",          "could you",      "can you",     "would like",
                                         "would be interested", "let me know", "i need you",  "need you to",
                                         "your approval",   "your decision",  "your assessment", "confirm",
                                         "requesting",      "i request"};
  std::vector<std::string> out;
  std::unordered_set<std::string> keys;
  each_line(text, [&](std::string_view raw) {
    std::string_view line = qy::text::trim(raw);
    // Leading marks: asterisks, bullets and hyphens in any mix.
    for (;;) {
      if (line.starts_with('*') || line.starts_with('-')) line.remove_prefix(1);
      else if (line.starts_with("\u2022")) line.remove_prefix(3);
      else break;
    }
    line = qy::text::trim(line);
    // Both bounds are in bytes and apply after the marks are gone. Returning true moves on to the
    // next line.
    if (line.size() < 24 || line.size() > 400) return true;
    const std::string lower = qy::text::to_lower(line);
    bool ask = false;
    for (const char* p : kPhrases)
      if (lower.find(p) != std::string::npos) {
        ask = true;
        break;
      }
    if (!ask) return true;
    // Duplicates are compared after clipping and without case, so two lines that differ only past
    // 240 characters count once. The walk stops at six asks.
    std::string a = clip(line, 240);
    if (keys.insert(qy::text::to_lower(a)).second) out.push_back(std::move(a));
    return out.size() < 6;
  });
  return out;
}

// The exclusions come first because the titles they reject contain the name and would match below.
// q must be lower case and not empty: an empty q is found in every title.
bool is_his(const nlohmann::json& row, std::string_view q) {
  for (const auto& k : string_keywords(row))
    if (qy::text::to_lower(k) == "desk") return false;
  const std::string t = qy::text::to_lower(str_member(row, "title"));
  const std::string qs(q);
  if (t.starts_with(qs + " enrich ") || t.starts_with(qs + " desk ")) return false;
  if (qy::text::to_lower(str_member(row, "id")).find(qs) != std::string::npos) return true;
  if (t.find(qs) != std::string::npos) return true;
  if (qy::text::to_lower(str_member(row, "filename")).find(qs) != std::string::npos) return true;
  // The author must equal the name, whereas id, title and filename need only contain it.
  return qy::text::to_lower(str_member(row, "author")) == qs;
}

bool is_his(const nlohmann::json& row) { return is_his(row, query()); }

// ---- task folders ------------------------------------------------------------

std::string field(std::string_view text, std::string_view name) {
  // Reads a value from a Markdown-like line: for "- **Status:** open" the leading marks go, then
  // the name, then ":** ", leaving "open". The name is matched with its case.
  std::string result;
  each_line(text, [&](std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '#' || line[i] == '*' || line[i] == '-')) ++i;
    std::string_view rest = line.substr(i);
    if (!rest.starts_with(name)) return true;
    rest.remove_prefix(name.size());
    std::size_t j = 0;
    while (j < rest.size() && (rest[j] == '*' || rest[j] == ':' || rest[j] == ' ')) ++j;
    std::string_view v = qy::text::trim(rest.substr(j));
    // A line with the name but no value does not end the search, so a later filled line can still
    // supply it.
    if (v.empty()) return true;
    while (!v.empty() && v.front() == '*') v.remove_prefix(1);
    while (!v.empty() && v.back() == '*') v.remove_suffix(1);
    result = std::string(qy::text::trim(v));
    return false;
  });
  return result;
}

std::vector<std::filesystem::path> task_roots() {
  // Only an unset or invalid variable gives the default root. A value of nothing but colons and
  // blanks gives no roots, and then scan_tasks finds no tasks.
  auto v = qy::cli::process_env("JOLV_TASKS_DIR");
  if (!v || !qy::text::is_valid_utf8(*v)) return {surface::default_tasks_root()};
  std::vector<std::filesystem::path> out;
  for (auto& item : trimmed_items(*v, ':')) out.emplace_back(std::move(item));
  return out;
}

namespace {

// With the error_code overload a path that cannot be examined counts as no file instead of
// throwing.
bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::string read_text(const std::filesystem::path& p) {
  auto t = qy::fs::read_file(p, 64u << 20);
  if (!t || !qy::text::is_valid_utf8(*t)) return "";
  return *t;
}

// Takes the first line starting with "# ", so "## Part" is passed over and "# # Name" gives
// "Name". The found flag is separate because a bare "# " gives an empty title, not the slug.
std::string title_line(std::string_view text, std::string_view slug) {
  std::string out;
  bool found = false;
  each_line(text, [&](std::string_view line) {
    if (line.size() >= 2 && line.starts_with("# ")) {
      while (line.starts_with("# ")) line.remove_prefix(2);
      out = std::string(line);
      found = true;
      return false;
    }
    return true;
  });
  return found ? out : std::string(slug);
}

}  // namespace

// A folder is a task when it holds SYSTEM.md and its name or Requester field contains the queried
// name. A root that cannot be opened is skipped and the others are still scanned.
std::vector<Task> scan_tasks(const std::vector<Post>& posts) {
  const std::string q = query();
  std::vector<Task> out;
  for (const auto& root : task_roots()) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const std::filesystem::path p = it->path();
      if (!regular_file(p / "SYSTEM.md")) continue;
      std::string text = read_text(p / "SYSTEM.md");
      std::string name = p.filename().string();
      // A name that is not UTF-8 is cleared, so such a folder can match only through its
      // Requester. The path below keeps the original bytes.
      if (!qy::text::is_valid_utf8(name)) name.clear();
      std::string requester = field(text, "Requester");
      if (qy::text::to_lower(requester).find(q) == std::string::npos && qy::text::to_lower(name).find(q) == std::string::npos)
        continue;
      Task t;
      const std::filesystem::path e = p / "ENRICHMENT.md";
      t.enrichment = regular_file(e);
      struct stat st{};
      if (::stat(e.c_str(), &st) == 0) {
        t.enrichment_bytes = static_cast<std::uint64_t>(st.st_size);
        if (t.enrichment)
          t.enrichment_at = qy::text::local_stamp(std::chrono::system_clock::from_time_t(st.st_mtime), "%Y-%m-%d %H:%M");
      }
      for (const char* f : {"SYSTEM.md", "SKILL.md", "ENRICHMENT.md"})
        if (regular_file(p / f)) t.files.emplace_back(f);
      t.title = title_line(text, name);
      t.slug = name;
      t.path = p.string();
      t.status = field(text, "Status");
      t.priority = field(text, "Priority");
      t.requester = std::move(requester);
      t.repo = field(text, "Repo");
      t.tags = trimmed_items(field(text, "Tags"), ',');
      // A post is linked when its id appears anywhere in the brief. Empty ids are skipped because
      // they would be found in every text.
      for (const auto& post : posts)
        if (!post.id.empty() && text.find(post.id) != std::string::npos) t.posts.push_back(post.id);
      // Moved last, since the title, fields and post links above all read text.
      t.brief = std::move(text);
      out.push_back(std::move(t));
    }
  }
  // A stable sort keeps folders of the same name in the order of their roots.
  std::stable_sort(out.begin(), out.end(), [](const Task& a, const Task& b) { return a.slug < b.slug; });
  return out;
}

// ---- matching ----------------------------------------------------------------

void match_posts(std::vector<Post>& posts, const std::vector<std::string_view>& texts, const std::vector<Task>& tasks) {
  // Scores each post against each task by the words they share, weighting rare words higher. Since
  // tokens() returns sets, df counts the tasks that use a word, not how often it occurs.
  std::vector<std::unordered_set<std::string>> sets;
  sets.reserve(tasks.size());
  std::unordered_map<std::string, std::size_t> df;
  for (const auto& t : tasks) {
    sets.push_back(tokens(t.title + " " + t.brief));
    for (const auto& w : sets.back()) ++df[w];
  }
  const double n = static_cast<double>(tasks.size());
  // Words in more than half the tasks are ignored. With 4 tasks the bound is 2: a word in one task
  // adds ln(5/2) + 1, about 1.92, and one in three adds nothing. The floor of 1 lets words count
  // when there is a single task.
  const double bound = std::max(n * 0.5, 1.0);
  for (std::size_t i = 0; i < posts.size(); ++i) {
    Post& p = posts[i];
    std::string all = p.title + " " + p.description + " ";
    if (i < texts.size()) all += texts[i];
    const auto words = tokens(all);
    // Swapping with an empty string releases the buffer, which clear() need not do, before the
    // matching loop runs.
    std::string().swap(all);
    std::vector<Match> ms;
    for (std::size_t k = 0; k < tasks.size(); ++k) {
      // Walks the smaller set and looks up in the larger, which finds the same shared words with
      // fewer lookups.
      const auto& small = words.size() <= sets[k].size() ? words : sets[k];
      const auto& large = words.size() <= sets[k].size() ? sets[k] : words;
      double raw = 0;
      for (const auto& w : small) {
        if (!large.contains(w)) continue;
        const double f = static_cast<double>(df[w]);
        if (f > bound) continue;
        raw += std::log((n + 1) / (f + 1)) + 1;
      }
      // Each counted word adds at least 1, because f never exceeds n. Zero therefore means no
      // counted word is shared, and the task is left out.
      if (raw <= 0) continue;
      Match m{tasks[k].slug, round1(raw), "", false};
      for (const auto& t : tasks)
        if (t.slug == m.slug) {
          m.status = t.status;
          m.enrichment = t.enrichment;
          break;
        }
      ms.push_back(std::move(m));
    }
    // Ties keep the order of tasks, and only the best two stay, which is what covered() compares.
    std::stable_sort(ms.begin(), ms.end(), [](const Match& a, const Match& b) { return a.score > b.score; });
    if (ms.size() > 2) ms.resize(2);
    p.tasks = std::move(ms);
  }
}

// Relies on the matches being sorted best first. The top score needs 40 and, if there is a second,
// 1.4 times that one: 56 against 35 passes because 49 is enough, while 45 against 35 does not.
bool covered(const Post& p) {
  if (p.tasks.empty()) return false;
  if (p.tasks[0].score < 40) return false;
  return p.tasks.size() < 2 || p.tasks[0].score >= 1.4 * p.tasks[1].score;
}

// ---- the build ---------------------------------------------------------------

Desk build_desk(const std::function<bool(std::uint64_t)>& reserve) {
  return build_desk_at(std::chrono::system_clock::now(), reserve);
}

// now only stamps the result. An empty reserve means no limit is asked for; if reserve says no,
// the desk comes back marked refused, with only its spool and query filled in.
Desk build_desk_at(std::chrono::system_clock::time_point now, const std::function<bool(std::uint64_t)>& reserve) {
  Desk d;
  d.spool = spool_dir();
  d.query = query();
  std::vector<nlohmann::json> rows = load_index(d.spool);
  // Timestamps are compared as text, latest first, so rows without one go last. Equal stamps keep
  // their order in the file.
  std::stable_sort(rows.begin(), rows.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return str_member(a, "timestamp") > str_member(b, "timestamp");
  });
  // These point into rows, so rows must not be sorted or resized from here on.
  std::vector<const nlohmann::json*> his;
  for (const auto& row : rows)
    if (is_his(row, d.query)) his.push_back(&row);
  if (reserve && !reserve(desk_text_bytes(d.spool, his))) {
    d.refused = true;
    return d;
  }
  std::map<std::string, std::string> text_by_id;
  const std::uint64_t each = core::bounds().file_view;
  std::uint64_t left = kDeskTextBudget;
  for (const auto* rp : his) {
    const nlohmann::json& row = *rp;
    Post p;
    p.id = std::string(str_member(row, "id"));
    PostText text = body_within(d.spool, row, std::min(each, left));
    // The min keeps the unsigned subtraction from wrapping if a text is longer than asked for.
    // Newer posts draw on the budget first, so the oldest are the ones cut short.
    left -= std::min(left, static_cast<std::uint64_t>(text.text.size()));
    p.keywords = string_keywords(row);
    bool kw = false;
    for (const auto& k : p.keywords)
      if (qy::text::to_lower(k) == d.query) kw = true;
    p.tagged = kw && qy::text::to_lower(str_member(row, "author")) == d.query;
    p.requests = asks(text.text);
    std::string_view title = str_member(row, "title");
    p.title = (!qy::text::trim(title).empty() && title != "untitled") ? std::string(title) : p.id;
    p.description = std::string(str_member(row, "description"));
    p.timestamp = std::string(str_member(row, "timestamp"));
    p.author = std::string(str_member(row, "author"));
    // Negative sizes are rejected before the conversion, which would turn them into huge unsigned
    // numbers.
    if (auto s = row.find("size"); s != row.end() && (s->is_number_unsigned() || (s->is_number_integer() && s->get<std::int64_t>() >= 0)))
      p.size = s->get<std::uint64_t>();
    p.body_bytes = text.whole;
    p.url = "/paste/" + p.id;
    text_by_id[p.id] = std::move(text.text);
    d.posts.push_back(std::move(p));
  }
  // A later post with the same id gives the text every post of that id is matched on.
  std::vector<std::string_view> texts;
  // The views point at strings owned by text_by_id, so the map must outlive match_posts. Each id
  // is already a key, so the lookup adds nothing.
  for (const auto& p : d.posts) texts.push_back(text_by_id[p.id]);
  d.tasks = scan_tasks(d.posts);
  match_posts(d.posts, texts, d.tasks);
  for (const auto& p : d.posts) {
    if (covered(p)) {
      d.coverage.covered.push_back(p.id);
    } else {
      // Without any match the best slug stays empty and the score 0.
      OpenPost o{p.id, clip(p.title, 90), "", 0};
      if (!p.tasks.empty()) {
        o.best = p.tasks[0].slug;
        o.score = p.tasks[0].score;
      }
      d.coverage.open.push_back(std::move(o));
    }
  }
  d.counts.posts = d.posts.size();
  for (const auto& p : d.posts) {
    if (p.tagged) ++d.counts.tagged;
    d.counts.requests += p.requests.size();
  }
  d.counts.tasks = d.tasks.size();
  for (const auto& t : d.tasks)
    if (t.enrichment) ++d.counts.enriched;
  d.counts.covered = d.coverage.covered.size();
  d.counts.open = d.coverage.open.size();
  // Stays null when relate.json is missing or does not parse.
  d.related = nullptr;
  if (auto t = qy::fs::read_file(state_dir(d.spool) / "relate.json", 64u << 20))
    if (auto v = qy::json::parse(*t)) d.related = std::move(*v);
  d.generated = qy::text::local_stamp(now, "%Y-%m-%d %H:%M:%S");
  d.enricher = enricher_base();
  return d;
}

std::string enricher_base() {
  // Trailing slashes are removed, and a value made only of slashes counts as unset and gives the
  // local default.
  auto v = qy::cli::process_env("OSTREVO_ENRICHER");
  if (v && qy::text::is_valid_utf8(*v)) {
    std::string b = *v;
    while (b.ends_with('/')) b.pop_back();
    if (!b.empty()) return b;
  }
  return "http://127.0.0.1:8764";
}

}  // namespace quillory::ostrevo
