#include "harrowell/src/meta/reader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "harrowell/src/meta/git.hpp"
#include "harrowell/src/meta/markup.hpp"
#include "harrowell/src/meta/readme_file.hpp"
#include "harrowell/src/store_kit/store_kit.hpp"
#include "lib/text/text.hpp"

namespace harrowell::meta {
namespace {

using qy::text::trim;

std::string text_of(const std::filesystem::path& p) { return store_kit::display_path(p); }

void remotes_from_config(const Path& config, Meta& m) {
  std::vector<std::pair<std::string, std::string>> found;
  std::optional<std::string> current;
  bool ok = for_each_line(config, [&](std::string_view raw) {
    std::string_view l = trim(raw);
    if (l.starts_with("[")) {
      current.reset();
      if (l.size() >= 9 && l.starts_with("[remote ") && l.ends_with("]")) {
        std::string_view name = trim(l.substr(8, l.size() - 9));
        while (!name.empty() && name.front() == '"') name.remove_prefix(1);
        while (!name.empty() && name.back() == '"') name.remove_suffix(1);
        current = std::string(name);
      }
      return;
    }
    std::size_t eq = l.find('=');
    if (eq == std::string_view::npos || !current) return;
    if (trim(l.substr(0, eq)) != "url") return;
    std::string_view value = trim(l.substr(eq + 1));
    if (value.empty()) return;
    found.emplace_back(*current, strip_userinfo(value));
    current.reset();
  });
  if (ok) m.remotes = std::move(found);
}

}  // namespace

bool followable_ref(std::string_view ref) {
  if (!ref.starts_with("refs/")) return false;
  for (unsigned char c : ref)
    if (c < 0x20 || c == 0x7f) return false;
  std::size_t start = 0;
  while (start <= ref.size()) {
    std::size_t slash = ref.find('/', start);
    std::string_view part = ref.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string strip_userinfo(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(url);
  for (char c : url.substr(0, sep))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return std::string(url);
  std::size_t auth = sep + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::size_t at = url.substr(auth, auth_end - auth).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth));
  out.append(url.substr(auth + at + 1));
  return out;
}

void scan_readme(std::string_view text, std::string& title, std::string& excerpt) {
  bool in_code = false;
  std::size_t excerpt_chars = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    l = trim(l);
    if (l.starts_with("```") || l.starts_with("~~~")) {
      in_code = !in_code;
      continue;
    }
    if (!l.empty() && !in_code) {
      std::string plain = strip_markup(l);
      if (plain.empty()) continue;
      if (title.empty()) {
        title = std::string(qy::text::cut_chars(plain, 120));
      } else {
        if (!excerpt.empty()) {
          excerpt += ' ';
          ++excerpt_chars;
        }
        excerpt += plain;
        excerpt_chars += qy::text::char_count(plain);
        if (excerpt_chars > 320) break;
      }
      continue;
    }
    if (!excerpt.empty()) break;
  }
}

Meta read_meta_with(const std::filesystem::path& dir, bool commit_for_bare) {
  Meta m;
  m.dir = text_of(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    m.error = "path is gone (" + qy::text::os_error_text(errno) + ")";
    return m;
  }
  auto gd = git_dir(dir);
  if (!gd) {
    m.error = "not a git checkout or bare repo";
    return m;
  }
  m.git_dir = text_of(*gd);
  Path common = common_dir(*gd);
  std::vector<std::uint64_t> stamps;
  stamps.push_back(mtime(*gd / "HEAD").value_or(0));

  std::string head_text = read_small_text(*gd / "HEAD").value_or("");
  std::string_view head = trim(head_text);
  std::optional<std::string> head_id;
  std::optional<std::string> packed_ref;  // the ref to look up in packed-refs
  if (head.empty()) {
  } else if (head.starts_with("ref:")) {
    std::string_view ref = trim(head.substr(4));
    m.branch = std::string(ref.starts_with("refs/heads/") ? ref.substr(11) : ref);
    if (followable_ref(ref)) {
      Path ref_file = common / std::string(ref);
      stamps.push_back(mtime(ref_file).value_or(0));
      stamps.push_back(mtime(common / "packed-refs").value_or(0));
      if (auto loose = read_small_text(ref_file)) {
        std::string_view id = trim(*loose);
        if (!id.empty()) head_id = std::string(id);
      }
      if (!head_id) packed_ref = std::string(ref);
    } else {
      stamps.push_back(0);
      stamps.push_back(mtime(common / "packed-refs").value_or(0));
    }
  } else {
    m.detached = true;
    head_id = std::string(qy::text::cut_chars(head, 40));
  }

  // One pass over packed-refs: the head lookup and the packed counts.
  std::optional<std::string> packed_id;
  std::uint64_t packed_branches = 0, packed_tags = 0;
  bool packed_ok = for_each_line(common / "packed-refs", [&](std::string_view l) {
    if (l.starts_with("#") || l.starts_with("^")) return;
    std::size_t sp = l.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view name = l.substr(sp + 1);
    if (packed_ref && !packed_id && name == *packed_ref) packed_id = std::string(l.substr(0, sp));
    if (name.starts_with("refs/heads/")) ++packed_branches;
    else if (name.starts_with("refs/tags/")) ++packed_tags;
  });
  if (!packed_ok) {
    packed_id.reset();
    packed_branches = packed_tags = 0;
  }
  if (!head_id && packed_id) head_id = packed_id;
  if (head_id) m.sha = std::string(qy::text::cut_chars(*head_id, 12));

  bool bare = is_bare(dir);
  if (commit_for_bare || !bare) m.commit = commit_of(dir);

  m.branches = count_refs(common / "refs" / "heads") + packed_branches;
  m.tags = count_refs(common / "refs" / "tags") + packed_tags;
  remotes_from_config(common / "config", m);

  if (!bare) {
    ReadmeFile f;
    if (find_readme(dir, f) == ReadmeSearch::found) {
      Readme r;
      r.file = f.name;
      r.path = text_of(dir / f.name);
      r.bytes = f.size;
      r.modified = f.modified;
      std::string title, excerpt;
      scan_readme(decode_readme(f.head), title, excerpt);
      if (title.empty()) title = "README";
      r.title = std::string(trim_end(title));
      r.excerpt = std::string(trim_end(qy::text::cut_chars(excerpt, 320)));
      if (f.size > kReadmeDecodeCap) r.excerpt += " \xE2\x80\xA6";
      m.readme = std::move(r);
    }
  }
  stamps.push_back(m.readme ? m.readme->modified : 0);
  std::string stamp;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    if (i) stamp += '-';
    stamp += std::to_string(stamps[i]);
  }
  m.stamp = std::move(stamp);
  return m;
}

}  // namespace harrowell::meta
