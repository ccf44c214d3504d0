/*
 * Turns a task root into Task records, reading the documents as plain text and not as parsed
 * Markdown. scan_tasks picks one document per entry, gets its DocFacts through the gated cache,
 * and builds the Task from those facts and from the directories that exist at that moment.
 * facts_of works from the bytes alone because its result is kept across calls: anything that
 * depends on HOME or on the disk belongs in scan_tasks, which works it out each time. The text
 * readers return copies, since the views they work on point into the document's bytes.
 */
#include "server/work/task_scan.hpp"

#include <algorithm>
#include <cstdlib>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "server/model/spool.hpp"
#include "server/work/file_gate.hpp"
#include "server/work/git_refs.hpp"
#include "server/work/github.hpp"

namespace quillory::surface {
namespace fs = std::filesystem;
namespace {

// Calls f with each line, without its "\n" or one "\r" before it. A final newline opens no further
// line: "a\n\nb\n" gives "a", "" and "b". The views are good only as long as text is.
template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Words split at Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    // The position before decoding is kept so that a word ends in front of the space character,
    // however many bytes that character takes.
    const std::size_t at = pos;
    const char32_t cp = qy::text::next_code_point(s, pos);
    if (qy::text::is_unicode_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// What the scan takes from a document's text.
struct DocFacts {
  bool utf8 = false;
  std::optional<std::string> title;
  std::map<std::string, std::string> fields;
  std::vector<std::string> spans;
  std::vector<std::string> repos;
  std::vector<std::uint32_t> prs;
};

DocFacts facts_of(std::string_view bytes) {
  DocFacts f;
  f.utf8 = qy::text::is_valid_utf8(bytes);
  // Text that is not valid UTF-8 yields no facts but the false flag, and scan_tasks skips such a
  // document.
  if (!f.utf8) return f;
  f.title = title_of(bytes);
  f.fields = fields(bytes);
  f.spans = code_span_paths(bytes);
  f.repos = repos_of(bytes);
  f.prs = cited_prs(bytes);
  return f;
}

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string& s = c.native();
    // A trailing slash gives an empty component and "./" a dot; dropping both makes "a/b/" equal
    // to "a/./b". ".." is kept as it is, and links are not resolved.
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Takes a date from the first word of a title: "20250115 Fix login" gives "2025-01-15", and a word
// of ten bytes with eight digits and two dashes is returned unchanged. Only this shape is tested,
// not month or day. Any other title gives "".
std::string opened_from_title(std::string_view title) {
  auto w = words(title);
  if (w.empty()) return "";
  std::string_view first = w[0];
  if (first.size() == 8 && std::all_of(first.begin(), first.end(), is_ascii_digit))
    return std::string(first.substr(0, 4)) + "-" + std::string(first.substr(4, 2)) + "-" +
           std::string(first.substr(6, 2));
  if (first.size() == 10 && std::count_if(first.begin(), first.end(), is_ascii_digit) == 8 &&
      std::count(first.begin(), first.end(), '-') == 2)
    return std::string(first);
  return "";
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !qy::text::is_valid_utf8(v)) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate what getenv returned.
  return std::string(v);
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (a.is_absolute() != b.is_absolute()) return false;
  return components(a) == components(b);
}

fs::path expand_path(std::string_view text) {
  const std::string_view t = qy::text::trim(text);
  auto home = env_text("HOME");
  const bool have_home = home && !home->empty();
  // Without a usable HOME the tilde stays in the path as an ordinary character. "~name" is not
  // expanded in either case.
  if (t == "~") return have_home ? fs::path(*home) : fs::path("~");
  if (t.starts_with("~/")) return have_home ? fs::path(*home) / fs::path(std::string(t.substr(2))) : fs::path(std::string(t));
  return fs::path(std::string(t));
}

fs::path default_tasks_root() {
  auto home = env_text("HOME");
  if (home && !home->empty()) return fs::path(*home) / "velbrook/tasks";
  return fs::path("velbrook/tasks");
}

std::vector<fs::path> tasks_dirs() {
  std::string list;
  auto v = env_text("JOLV_TASKS_DIR");
  // A variable holding only white space counts as unset and gives the default root.
  if (v && !qy::text::trim(*v).empty()) list = *v;
  else list = default_tasks_root().native();
  std::vector<fs::path> out;
  std::string_view rest = list;
  for (;;) {
    const auto colon = rest.find(':');
    std::string_view piece = qy::text::trim(rest.substr(0, colon));
    if (!piece.empty()) {
      fs::path p = expand_path(piece);
      if (std::none_of(out.begin(), out.end(), [&](const fs::path& q) { return same_path(p, q); }))
        out.push_back(std::move(p));
    }
    // Tested after the piece is handled, so the last root is not lost. It must also come before
    // remove_prefix: npos + 1 wraps to 0, and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

fs::path spool_dir() { return fs::path(handlers::spool_dir()); }

// Traced on "- **Priority:** high": the dash goes, then the stars, leaving "Priority: high",
// stored as "priority" → "high". Stars and ">" are removed from the whole line, so values lose
// them as well.
std::map<std::string, std::string> fields(std::string_view doc) {
  std::map<std::string, std::string> out;
  each_line(doc, [&](std::string_view raw) {
    std::string_view l = qy::text::trim(raw);
    if (l.starts_with("- ")) l.remove_prefix(2);
    l = qy::text::trim_start(l);
    std::string line;
    for (char c : l)
      if (c != '*' && c != '>') line.push_back(c);
    const auto colon = line.find(':');
    if (colon == std::string::npos) return;
    std::string key = qy::text::ascii_lower(qy::text::trim(std::string_view(line).substr(0, colon)));
    std::string value(qy::text::trim(std::string_view(line).substr(colon + 1)));
    // The limits on the key, 24 bytes and no space, keep prose that happens to hold a colon out of
    // the map. A line with an empty value does not take the key, so a later line can still set it.
    if (key.empty() || key.size() > 24 || key.find(' ') != std::string::npos || value.empty()) return;
    out.emplace(std::move(key), std::move(value));
  });
  return out;
}

std::optional<std::string> title_of(std::string_view doc) {
  std::optional<std::string> out;
  each_line(doc, [&](std::string_view raw) {
    // each_line cannot be stopped early, so the lines after the first hit are passed over here.
    if (out) return;
    std::string_view l = qy::text::trim_start(raw);
    if (!l.starts_with("# Task:")) return;
    std::string_view t = qy::text::trim(l.substr(7));
    if (!t.empty()) out = std::string(t);
  });
  return out;
}

std::string headline(std::string_view text) {
  std::string_view s = text;
  if (auto p = s.find(" \u2014 "); p != std::string_view::npos) s = s.substr(0, p);
  s = qy::text::trim(s);
  if (auto p = s.find(" - "); p != std::string_view::npos) s = s.substr(0, p);
  s = qy::text::trim(s);
  auto w = words(s);
  if (w.empty()) return "";
  std::string out(w[0]);
  for (std::size_t i = 1; i < w.size(); ++i) {
    // The first word is taken whole, whatever its length; after that, 40 bytes plus a space and a
    // 7-byte word just fit. The ellipsis is added on top of the 48 bytes.
    if (out.size() + 1 + w[i].size() > 48) {
      out += "\u2026";
      break;
    }
    out += ' ';
    out += w[i];
  }
  return out;
}

bool path_claimed(const std::vector<std::string>& claims, std::string_view path) {
  for (const auto& c : claims) {
    if (path == c) return true;
    // The slash test keeps the match on component borders: the claim "/a/b" covers "/a/b/c" but
    // not "/a/bc". It relies on claims and paths having no trailing slash.
    if (path.size() > c.size() && path.starts_with(c) && path[c.size()] == '/') return true;
    if (c.size() > path.size() && std::string_view(c).starts_with(path) && c[path.size()] == '/') return true;
  }
  return false;
}

// Splits at every backtick, so the pieces with an odd index lie inside a span. "see `/srv/a`, or
// `~/b.`" gives "/srv/a" and "~/b"; closing punctuation is cut off so that the path can be looked
// up on disk.
std::vector<std::string> code_span_paths(std::string_view doc) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string_view rest = doc;
  for (;;) {
    const auto tick = rest.find('`');
    std::string_view piece = rest.substr(0, tick);
    if (i % 2 == 1) {
      std::string_view s = qy::text::trim(piece);
      while (!s.empty() && std::string_view(",.):;").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
      if (s.starts_with("/") || s.starts_with("~/")) out.emplace_back(s);
    }
    if (tick == std::string_view::npos) break;
    rest.remove_prefix(tick + 1);
    ++i;
  }
  return out;
}

// Finds owner and repository after each mention of the host, in both the "host:owner/repo.git" and
// the "host/owner/repo" form. The pair is returned as "owner/repo", once, in order of first
// mention.
std::vector<std::string> repos_of(std::string_view doc) {
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
  };
  auto run = [&](std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && name_char(s[n])) ++n;
    return s.substr(0, n);
  };
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto host = doc.find(github::kHost, at);
    if (host == std::string_view::npos) break;
    // Moved past the host before any continue below, so every round makes progress and the loop
    // ends.
    at = host + github::kHost.size();
    if (at < doc.size() && (doc[at] == ':' || doc[at] == '/')) ++at;
    const auto slash = doc.find('/', at);
    if (slash == std::string_view::npos) continue;
    std::string_view owner = run(doc.substr(at, slash - at));
    std::string_view repo = run(doc.substr(slash + 1));
    while (repo.ends_with(".git")) repo.remove_suffix(4);
    at = slash + 1;
    if (owner.empty() || repo.empty()) continue;
    std::string pair = std::string(owner) + "/" + std::string(repo);
    if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(std::move(pair));
  }
  return out;
}

// Walks the "#" marks of a line and accepts a number after "pr" or "prs", then further ones joined
// by a comma or slash. In "PRs #12, #13 and #14" the text before 12 ends in "prs" and opens the
// list, "," carries it to 13, and "and" closes it, so 14 is not taken. State starts afresh on each
// line.
std::vector<std::uint32_t> cited_prs(std::string_view doc) {
  std::vector<std::uint32_t> out;
  each_line(doc, [&](std::string_view line) {
    if (qy::text::ascii_lower(line).find("pr") == std::string::npos) return;
    bool in_list = false;
    std::size_t stop = 0;
    for (;;) {
      const auto hash = line.find('#', stop);
      if (hash == std::string_view::npos) break;
      // Holds only the text since the previous number, so an earlier "pr" on the line cannot vouch
      // for a later "#".
      const std::string before = qy::text::ascii_lower(qy::text::trim_end(line.substr(stop, hash - stop)));
      std::size_t end = hash + 1;
      while (end < line.size() && is_ascii_digit(line[end])) ++end;
      const std::string_view digits = line.substr(hash + 1, end - hash - 1);
      stop = end;
      const bool names_pr = before.ends_with("pr") || before.ends_with("prs");
      bool accepted = false;
      if (!in_list) {
        accepted = !digits.empty() && names_pr;
      } else {
        if (digits.empty()) continue;  // the list goes on
        accepted = !before.empty() && (names_pr || before.back() == ',' || before.back() == '/');
      }
      if (!accepted) {
        in_list = false;
        continue;
      }
      in_list = true;
      // Digits that do not parse as a 32-bit number are left out, yet the list stays open for the
      // numbers after them.
      if (auto n = qy::text::parse_unsigned<std::uint32_t>(digits))
        if (std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(*n);
    }
  });
  return out;
}

std::vector<Task> scan_tasks(const fs::path& root) {
  auto entries = qy::fs::list_dir(root);
  // A root that cannot be listed counts as having no tasks.
  if (!entries) return {};
  auto roots = surface_roots();
  roots.push_back(root);
  const Gate gate(std::move(roots));
  // Shared by all calls and all roots, so an unchanged document is not parsed again. The facts
  // must therefore not depend on the root.
  static FileCache<DocFacts> cache;
  std::vector<Task> out;
  for (const auto& e : *entries) {
    const fs::path entry = root / e.name;
    std::error_code ec;
    std::string slug;
    fs::path doc;
    if (fs::is_directory(entry, ec)) {
      for (const char* name : {"TASK.md", "SYSTEM.md", "PROTOCOL.md"}) {
        std::error_code fec;
        if (fs::is_regular_file(entry / name, fec)) {
          doc = entry / name;
          break;
        }
      }
      if (doc.empty()) continue;
      slug = qy::text::utf8_lossy(e.name);
    } else {
      if (fs::path(e.name).extension() != ".md") continue;
      doc = entry;
      slug = qy::text::utf8_lossy(std::string_view(e.name).substr(0, e.name.size() - 3));
    }
    auto facts = cache.get(gate, doc, kFileLimit, [](std::string_view b) { return facts_of(b); });
    if (!facts || !facts->utf8) continue;
    // Markdown with neither a task title nor a "name" field is not a task. With only the field,
    // the slug becomes the title further down.
    if (!facts->title && !facts->fields.contains("name")) continue;
    Task t;
    t.slug = slug;
    // Directories named in code spans: checkouts first, at most six.
    std::vector<fs::path> taken;
    for (const auto& s : facts->spans) {
      fs::path p = expand_path(s);
      std::error_code sec;
      // A directory stands for itself and a file for the folder holding it; a span that names
      // nothing on disk is dropped.
      if (fs::is_directory(p, sec)) {
      } else if (fs::is_regular_file(p, sec)) {
        p = p.parent_path();
        if (p.empty()) continue;
      } else {
        continue;
      }
      if (std::any_of(taken.begin(), taken.end(), [&](const fs::path& q) { return same_path(p, q); })) continue;
      taken.push_back(p);
      t.paths.push_back(display(p));
    }
    // Sorted before the cut to six, so a checkout named seventh moves to the front and the last of
    // the others falls out. The stable form keeps document order within both groups.
    if (t.paths.size() > 1)
      std::stable_partition(t.paths.begin(), t.paths.end(), [](const std::string& p) { return looks_like_checkout(p); });
    if (t.paths.size() > 6) t.paths.resize(6);
    t.title = facts->title ? *facts->title : slug;
    auto field = [&](const char* k) -> std::string {
      auto it = facts->fields.find(k);
      return it == facts->fields.end() ? std::string() : it->second;
    };
    std::string opened = field("opened");
    if (opened.empty()) opened = field("found");
    // The date in the title is the last resort, after the "opened" and "found" fields.
    if (qy::text::trim(opened).empty()) opened = opened_from_title(t.title);
    t.opened = headline(opened);
    t.priority = headline(field("priority"));
    t.status = headline(field("status"));
    t.file = display(doc);
    t.repos = facts->repos;
    t.pr_numbers_only = facts->prs;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace quillory::surface
