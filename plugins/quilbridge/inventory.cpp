/*
 * Compares the plug-ins a running paste server reports with those its source tree registers, and
 * reads the mount documents on disk. The source side is found by text search: registrations and
 * table rows give module paths, and the names found for them are matched against the live ones.
 * Problems in the scan become records with a reason instead of ending it, and these surface in the
 * drift report. status() needs only /health to succeed, while plugins() needs /plugins.
 */
#include "plugins/quilbridge/inventory.hpp"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "lib/text/text.hpp"

namespace quilbridge::inventory {

namespace front = qy::plugin::front_a;

namespace {

constexpr std::string_view kRegister = "registry.register(Box::new(";
constexpr std::string_view kNameFn = "fn name(&self)";
constexpr std::string_view kTableFile = "builtin_plugins.cpp";
constexpr std::string_view kNote =
    "a name in `live_not_registered` was registered at runtime, not by a `registry.register` in the source: "
    "`TILES_DIR` discovery does that, and so does any registration outside the ones scanned here. A name in "
    "`registered_not_live` is compiled in but did not answer /plugins, which is the drift that needs a rebuild or a "
    "fix.";

// The position comes back through at, which is npos when nothing is found; callers test that and
// not the returned view. A start beyond the end counts as not found.
std::string_view find_in(std::string_view hay, std::string_view needle, std::size_t from, std::size_t& at) {
  at = std::string_view::npos;
  if (from > hay.size()) return {};
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  if (!p) return {};
  at = static_cast<std::size_t>(static_cast<const char*>(p) - hay.data());
  return hay.substr(at, needle.size());
}

std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// stat follows symbolic links, so a link to a directory counts as one. out is written only on
// success.
bool is_dir(const std::string& p, struct stat* out = nullptr) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

bool is_regular(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path's components ("a//b/" and "a/b" alike), compared one by one.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with("/")) out.push_back("/");
  std::size_t start = 0;
  for (;;) {
    auto slash = p.find('/', start);
    auto c = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A "." is dropped unless it comes first: "a/./b" gives a, b while "./a" keeps its dot. ".."
    // is kept as it stands.
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The reference points into o or to the shared empty string, so it must not be used after o is
// gone.
const std::string& text_or_empty(const Json& o, const char* key) {
  static const std::string empty;
  if (!o.is_object()) return empty;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
}

// Unlike text_or_empty, this tells a missing or non-text member apart from an empty string.
std::optional<std::string> text_member(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Entries without a text name compare as "" and come first, in the order they had.
void sort_by_name(std::vector<Json>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const Json& a, const Json& b) { return text_or_empty(a, "name") < text_or_empty(b, "name"); });
}

// A null reason means the entry was read without trouble. A null name makes text_member return
// nothing later, which is what puts the record on the nameless list.
Json record(Json path, Json name, Json file, Json reason) {
  return Json{{"path", std::move(path)}, {"name", std::move(name)}, {"file", std::move(file)}, {"reason", std::move(reason)}};
}

// A whole source file as text: the OS text, the cap's, or a UTF-8 refusal.
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto t = front::read_file(path);
  if (!t) return t;
  if (!qy::text::is_valid_utf8(*t)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return t;
}

// Finds the file behind a registered type and reads the plug-in's name from it.
// "plugins::paste::PastePlugin" tries plugins/paste.rs and then paste.rs under the source
// directory; "paste::PastePlugin" tries the same two in the opposite order.
Json module_record(const std::string& source, const std::string& type_path) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    auto at = type_path.find("::", start);
    pieces.push_back(type_path.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  pieces.pop_back();  // the type name
  std::vector<std::string> candidates;
  if (!pieces.empty() && pieces[0] == "plugins") {
    // "plugins::PastePlugin" leaves just "plugins" once the type is removed, so there is no
    // candidate and the record says that no source file was found.
    if (pieces.size() > 1)
      candidates = {join(join(source, "plugins"), pieces[1] + ".rs"), join(source, pieces[1] + ".rs")};
  } else if (!pieces.empty()) {
    candidates = {join(source, pieces[0] + ".rs"), join(join(source, "plugins"), pieces[0] + ".rs")};
  }
  for (const auto& c : candidates) {
    // The first candidate that is a regular file decides; the second is not tried even when the
    // first yields no name.
    if (!is_regular(c)) continue;
    auto text = read_text_file(c);
    std::optional<std::string> name = text ? name_literal(*text) : std::nullopt;
    if (name) return record(type_path, *name, c, nullptr);
    return record(type_path, nullptr, c, c + " has no `fn name(&self)` returning a literal");
  }
  return record(type_path, nullptr, "", "no source file for this module");
}

bool ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Rows `{N, "name", &ns::make_plugin}`: (namespace, name) pairs in order.
std::vector<std::pair<std::string, std::string>> table_rows(std::string_view t) {
  std::vector<std::pair<std::string, std::string>> rows;
  constexpr std::string_view kFactory = "::make_plugin";
  // Every opening brace is tried as a row, and a failed try moves on by one character only. In
  // {{1, "a", &x::make_plugin}} the outer brace fails for want of a digit and the inner one gives
  // ("x", "a").
  for (std::size_t at = 0; (at = t.find('{', at)) != std::string_view::npos; ++at) {
    std::size_t i = at + 1;
    auto ws = [&] {
      while (i < t.size() && qy::text::is_ascii_space(t[i])) ++i;
    };
    // Skips blanks, then takes c if it is next. i moves past the blanks even when c is not there,
    // which is harmless because each failure drops the row.
    auto eat = [&](char c) {
      ws();
      if (i < t.size() && t[i] == c) {
        ++i;
        return true;
      }
      return false;
    };
    ws();
    std::size_t digits = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == digits || !eat(',') || !eat('"')) continue;
    std::size_t name_start = i;
    while (i < t.size() && t[i] != '"' && t[i] != '\n' && t[i] != '\\') ++i;
    // The scan also stops at a backslash or a newline, so a name with an escape is dropped rather
    // than read in part.
    if (i >= t.size() || t[i] != '"') continue;
    std::string name(t.substr(name_start, i - name_start));
    ++i;
    if (!eat(',') || !eat('&')) continue;
    std::size_t path_start = i;
    while (i < t.size() && (ident_char(t[i]) || t[i] == ':')) ++i;
    std::string_view path = t.substr(path_start, i - path_start);
    // The factory needs a namespace in front of it: "a::b::make_plugin" gives "a::b", while a bare
    // "::make_plugin" is dropped.
    if (!path.ends_with(kFactory) || path.size() == kFactory.size() || !eat('}')) continue;
    rows.emplace_back(std::string(path.substr(0, path.size() - kFactory.size())), std::move(name));
  }
  return rows;
}

std::string file_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Cuts the type out of each registration call. For
// "registry.register(Box::new(plugins::paste::PastePlugin::new()))" the text up to the first ")"
// is "plugins::paste::PastePlugin::new("; without the bracket and "::new" it is the type path.
// Types that do not end in "Plugin" or have no "::" are left out.
std::vector<std::string> find_registrations(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0, from = 0;
  while (find_in(text, kRegister, from, at), at != std::string_view::npos) {
    const std::size_t start = at + kRegister.size();
    const std::size_t close = text.find(')', start);
    std::string_view r = qy::text::trim(text.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start));
    if (r.ends_with("(")) r = qy::text::trim_end(r.substr(0, r.size() - 1));
    if (r.ends_with("::new") && r.size() > 5) {
      std::string_view type = r.substr(0, r.size() - 5);
      if (type.ends_with("Plugin") && type.find("::") != std::string_view::npos) out.emplace_back(type);
    }
    // With no closing bracket after this match there can be none after a later one, so the search
    // ends.
    if (close == std::string_view::npos) break;
    from = close;
  }
  return out;
}

// Returns the first quoted text in the first name function that has one. `fn name(&self) ->
// &'static str { "paste" }` gives "paste".
std::optional<std::string> name_literal(std::string_view text) {
  std::size_t at = 0, from = 0;
  while (find_in(text, kNameFn, from, at), at != std::string_view::npos) {
    const std::size_t after = at + kNameFn.size();
    const std::size_t stop = text.find_first_of(";{", after);
    if (stop == std::string_view::npos) return std::nullopt;
    // A semicolon before any brace means a declaration without a body, as in a trait, so the
    // search goes on to the next function.
    if (text[stop] == ';') {
      from = stop + 1;
      continue;
    }
    const std::size_t close = text.find('}', stop);
    std::string_view region = text.substr(after, close == std::string_view::npos ? std::string_view::npos : close - after);
    const std::size_t q1 = region.find('"');
    const std::size_t q2 = q1 == std::string_view::npos ? q1 : region.find('"', q1 + 1);
    if (q2 != std::string_view::npos) return std::string(region.substr(q1 + 1, q2 - q1 - 1));
    // This body had no complete literal before its first closing brace; a later function may still
    // have one.
    from = stop + 1;
  }
  return std::nullopt;
}

// Walks the source tree, then reads the files in a fixed order and gathers their records. A source
// that is not a directory gives a single record without a name, so the reason shows up in the
// drift report instead of an empty list.
std::vector<Json> registered_plugins(const std::string& source) {
  struct stat root;
  if (!is_dir(source, &root))
    return {record(nullptr, nullptr, nullptr, source + " is not a directory: the source inventory is empty")};
  // Directories are known by device and inode, not by path, as links can give one directory many
  // paths. The root is entered first so that a link back to it is caught too.
  std::set<std::pair<dev_t, ino_t>> visited{{root.st_dev, root.st_ino}};
  std::vector<std::string> stack{source}, files;
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened is passed over without a record, unlike an unreadable
    // file.
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = join(dir, name);
      struct stat st;
      // Some file systems leave the type unknown, and a link's type says nothing of its target, so
      // both need a stat. A known directory is also stat'ed, to fill st for the visited set; a
      // known plain file is not.
      const bool known = e->d_type != DT_UNKNOWN && e->d_type != DT_LNK;
      const bool directory = known ? e->d_type == DT_DIR && is_dir(path, &st) : is_dir(path, &st);
      if (directory) {
        // These names are skipped at any depth, so registrations below them are not reported.
        if (name == ".git" || name == "target" || name == "vendor" || name == "node_modules") continue;
        // A link back into the tree would walk it again without end.
        if (visited.insert({st.st_dev, st.st_ino}).second) stack.push_back(path);
      } else if (name.ends_with(".rs") || name == kTableFile) {
        // A dangling link named like a source file lands here too and later gives an "unreadable"
        // record.
        files.push_back(path);
      }
    }
    ::closedir(d);
  }
  // readdir gives no fixed order, so the files are sorted. Comparing by component puts "a/b.rs"
  // before "a-b/c.rs", where plain text order would do the reverse because "-" sorts before "/".
  // The views point into files, which must not change from here on.
  std::vector<std::pair<std::vector<std::string_view>, std::size_t>> order;
  order.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) order.emplace_back(components(files[i]), i);
  std::sort(order.begin(), order.end());

  std::vector<Json> records;
  for (const auto& [parts, i] : order) {
    const std::string& f = files[i];
    auto text = read_text_file(f);
    if (!text) {
      records.push_back(record(nullptr, nullptr, f, "unreadable: " + text.error()));
      continue;
    }
    for (const auto& type : find_registrations(*text)) records.push_back(module_record(source, type));
    // The table file is searched for both forms, calls and rows. A row already carries its name,
    // so no module file is looked up.
    if (file_name(f) == kTableFile)
      for (auto& [ns, name] : table_rows(*text)) records.push_back(record(ns, name, f, nullptr));
  }
  // Records without a path compare as "" and come first. The sort is stable, so entries with equal
  // path and name keep the file order set above.
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    const std::string &ap = text_or_empty(a, "path"), &bp = text_or_empty(b, "path");
    if (ap != bp) return ap < bp;
    return text_or_empty(a, "name") < text_or_empty(b, "name");
  });
  return records;
}

// A missing directory gives an empty list. Files that are unreadable, not UTF-8, not JSON or not
// an object are skipped without a trace, so the size counts usable documents and not files.
std::vector<Json> read_mounts(const std::string& directory) {
  std::vector<Json> docs;
  DIR* d = ::opendir(directory.c_str());
  if (!d) return docs;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const auto dot = name.rfind('.');
    // The extension as a path library gives it: none for ".json" itself.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    auto text = front::read_file(join(directory, name));
    if (!text || !qy::text::is_valid_utf8(*text)) continue;
    auto v = front::parse_json(*text);
    if (v && v->is_object()) docs.push_back(std::move(*v));
  }
  ::closedir(d);
  sort_by_name(docs);
  return docs;
}

namespace {

// The prefix of "source" is the sole mark of a document generated from a manifest; a missing or
// non-text source means it was not.
bool from_manifest(const Json& doc) {
  auto s = text_member(doc, "source");
  return s && s->starts_with("manifest:");
}

// GET {base}{route}: the JSON value or the failure text.
std::expected<Json, std::string> get_json(const Paths& paths, std::string_view route, const http::Limits& limits,
                                          bool health) {
  // Base and route are joined as they stand, so the route must bring its own leading slash.
  const std::string url = paths.base + std::string(route);
  auto r = http::request("GET", url, std::nullopt, limits);
  if (!r) return std::unexpected(r.error());
  // Any status outside 200 to 299 is a failure, even with a JSON body. health changes only the
  // wording.
  if (r->status < 200 || r->status > 299)
    return std::unexpected(health ? fmt::format("GET {} answered {} — is quillory running?", url, r->status)
                                  : fmt::format("GET {} answered {}", url, r->status));
  return http::json(*r, url);
}

// A missing key or a value of another type counts as 0, so an answer of an unexpected shape is not
// an error.
std::size_t array_length(const Json& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

// Only a failed /health ends the call. If one of the other two routes fails, its text goes into
// "errors", its count stays 0, and "ok" is still true.
std::expected<Json, std::string> status(const Paths& paths, const http::Limits& limits) {
  auto health = get_json(paths, "/health", limits, true);
  if (!health) return std::unexpected(health.error());
  Json errors = Json::array();
  std::size_t plugin_count = 0, mount_count = 0;
  Json dirs = Json::array(), mount_errors = Json::array();
  if (auto p = get_json(paths, "/plugins", limits, false)) plugin_count = array_length(*p, "plugins");
  else errors.push_back(p.error());
  if (auto t = get_json(paths, "/api/tiles", limits, false)) {
    mount_count = array_length(*t, "mounts");
    if (t->is_object()) {
      // Entries of "dirs" that are not text are dropped, while "errors" is passed on whole.
      if (auto it = t->find("dirs"); it != t->end() && it->is_array())
        for (const auto& d : *it)
          if (d.is_string()) dirs.push_back(d);
      if (auto it = t->find("errors"); it != t->end() && it->is_array()) mount_errors = *it;
    }
  } else {
    errors.push_back(t.error());
  }
  // These are the documents on disk, whereas mount_count came from the server, so the two counts
  // can differ.
  const auto docs = read_mounts(paths.mounts);
  Json names = Json::array();
  for (const auto& d : docs)
    if (from_manifest(d))
      if (auto n = text_member(d, "name")) names.push_back(*n);
  // The size of names is read here because the array is moved into the answer below.
  Json counts{{"from_manifest", names.size()}, {"mount_documents", docs.size()}, {"mounts", mount_count},
              {"plugins", plugin_count}};
  return Json{{"base", paths.base},
              {"counts", std::move(counts)},
              {"errors", std::move(errors)},
              {"from_manifest", std::move(names)},
              {"health", std::move(*health)},
              {"mount_dirs", std::move(dirs)},
              {"mount_errors", std::move(mount_errors)},
              {"ok", true},
              {"plugin", "quilbridge"},
              {"resolved", as_json(paths)}};
}

// Drift is worked out by name. If the source registers a and b plus one entry with no name, and
// the server reports b and c, then a is not live, c is not registered, and the count is 3.
std::expected<Json, std::string> plugins(const Paths& paths, const http::Limits& limits) {
  auto answer = get_json(paths, "/plugins", limits, false);
  if (!answer) return std::unexpected(answer.error());
  std::vector<Json> live;
  if (answer->is_object())
    if (auto it = answer->find("plugins"); it != answer->end() && it->is_array())
      live.assign(it->begin(), it->end());
  sort_by_name(live);
  const auto registered = registered_plugins(paths.source);
  const auto docs = read_mounts(paths.mounts);

  // The vectors keep order and repeats, and the sets serve only for lookup, so a name registered
  // twice but not live is listed, and counted, twice.
  std::vector<std::string> registered_names, live_names;
  for (const auto& r : registered)
    if (auto n = text_member(r, "name")) registered_names.push_back(*n);
  for (const auto& l : live)
    if (auto n = text_member(l, "name")) live_names.push_back(*n);
  const std::set<std::string> live_set(live_names.begin(), live_names.end());
  const std::set<std::string> registered_set(registered_names.begin(), registered_names.end());
  Json not_live = Json::array(), not_registered = Json::array(), nameless = Json::array();
  for (const auto& n : registered_names)
    if (!live_set.count(n)) not_live.push_back(n);
  for (const auto& n : live_names)
    if (!registered_set.count(n)) not_registered.push_back(n);
  // Records without a name cannot be matched against the live list, so they are listed apart with
  // their reason and still add to the drift.
  for (const auto& r : registered)
    if (!text_member(r, "name"))
      nameless.push_back(Json{{"file", text_or_empty(r, "file")},
                              {"path", text_member(r, "path").value_or("?")},
                              {"reason", text_or_empty(r, "reason")}});

  Json mounts = Json::array(), generated = Json::array();
  for (const auto& d : docs) {
    const bool fm = from_manifest(d);
    std::string kind = "?";
    // provider may be any JSON value; text_member gives nothing for one that is not an object, and
    // the kind stays "?".
    if (auto it = d.find("provider"); it != d.end()) kind = text_member(*it, "kind").value_or("?");
    const std::string name = text_member(d, "name").value_or("?");
    mounts.push_back(Json{{"from_manifest", fm}, {"kind", kind}, {"name", name}, {"source", text_or_empty(d, "source")}});
    if (fm) generated.push_back(Json{{"name", name}, {"source", text_or_empty(d, "source")}});
  }
  // Both totals are taken before the arrays are moved into the answer, since a moved-from array
  // need not keep its size.
  const std::size_t live_count = live.size();
  const std::size_t drift = not_live.size() + not_registered.size() + nameless.size();
  return Json{{"drift", Json{{"count", drift},
                             {"live_not_registered", std::move(not_registered)},
                             {"registered_not_live", std::move(not_live)},
                             {"registered_without_a_name", std::move(nameless)}}},
              {"from_manifest", std::move(generated)},
              {"live_count", live_count},
              {"live", std::move(live)},
              {"mount_count", docs.size()},
              {"mounts", std::move(mounts)},
              {"note", std::string(kNote)},
              {"ok", true},
              {"registered", registered},
              {"registered_count", registered.size()},
              {"resolved", as_json(paths)}};
}

}  // namespace quilbridge::inventory
