// GET "/api/git-search", "/api/git-index", POST "/api/git-reindex" and the
// git tree pages "/git-browse", "/git-browse/{mount_id}",
// "/git-view/{mount_id}/{path:.*}". Every value from the request, the
// configuration or the file system is HTML-escaped; paths in links are
// percent-encoded segment by segment (the slashes kept).
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <unordered_set>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/http/whole_number.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/core/base_url.hpp"
#include "server/core/settings.hpp"
#include "server/search/git_mount.hpp"
#include "server/search/git_routes.hpp"
#include "server/search/query.hpp"
#include "server/search/search_config.hpp"

namespace quillory::handlers {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;
using qy::text::html_escape;

namespace {

Response answer(int status, const json& body) { return Response::json(status, qy::json::dump(body)); }

constexpr std::string_view kCommonStyle =
    "body{font-family:monospace;max-width:900px;margin:20px auto;padding:20px;background:#0a0a0a;color:#0f0}\n"
    "a{color:#0ff;text-decoration:none}\n"
    "h1{color:#0f0;border-bottom:1px solid #333}\n"
    ".nav{background:#111;padding:10px;margin-bottom:20px;border:1px solid #0f0}";

// base goes in front of each link and must not end in a slash, since the links add their own: base
// "/x" gives "/x/browse", and an empty base gives "/browse".
std::string nav(const std::string& base) {
  return "<div class=\"nav\"><a href=\"" + base + "/\">🏠 Home</a> <a href=\"" + base +
         "/browse\">📚 Browse</a> <a href=\"" + base + "/git-browse\">📁 Git</a></div>";
}

// Counts code points rather than bytes, so the cut after seven never falls inside a multi-byte
// character. A shorter id is returned whole, and an absent one reads "n/a".
std::string short_commit(const std::optional<std::string>& c) {
  if (!c) return "n/a";
  std::size_t pos = 0, n = 0;
  while (pos < c->size() && n < 7) {
    qy::text::next_code_point(*c, pos);
    ++n;
  }
  return c->substr(0, pos);
}

std::string branch_text(const std::optional<std::string>& b) { return b ? *b : "detached"; }

// The path of a link: each segment percent-encoded, slashes kept, so names
// holding "#", "?", "&", "+", "%" or blanks survive the trip back.
std::string link_path(std::string_view rel) {
  std::string out;
  std::size_t pos = 0;
  // The bound is inclusive so that the last segment, even an empty one, gets its pass. For "a/b"
  // the passes start at 0 and 2, and pos then becomes 4 and ends the loop. Doubled and trailing
  // slashes come out as they went in.
  while (pos <= rel.size()) {
    std::size_t e = rel.find('/', pos);
    if (e == std::string_view::npos) e = rel.size();
    out += qy::text::percent_encode(rel.substr(pos, e - pos));
    if (e < rel.size()) out.push_back('/');
    pos = e + 1;
  }
  return out;
}

// Builds the trail from the mount list through the mount to the current path. Each piece but the
// last links to its own directory listing; the last is plain text because it is the page being
// shown.
std::string breadcrumb(const std::string& base, const std::string& mount_id, const std::string& label,
                       std::string_view path) {
  std::string out = "<a href=\"" + base + "/git-browse\">📁 Mounts</a> / <a href=\"" + base + "/git-browse/" +
                    html_escape(link_path(mount_id)) + "\">" + html_escape(label) + "</a>";
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t e = path.find('/', pos);
    if (e == std::string_view::npos) e = path.size();
    // Empty pieces are dropped here, unlike in link_path, so "src//lib/" gives just "src" and
    // "lib".
    if (e > pos) pieces.push_back(path.substr(pos, e - pos));
    pos = e + 1;
  }
  // Grows by one piece per step and stays unencoded, because link_path encodes it for each link.
  // For "src/lib/a.c" the links carry "src" and then "src/lib".
  std::string running;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!running.empty()) running.push_back('/');
    running.append(pieces[i]);
    if (i + 1 < pieces.size())
      out += " / <a href=\"" + base + "/git-browse/" + html_escape(link_path(mount_id)) +
             "?path=" + html_escape(link_path(running)) + "\">" + html_escape(pieces[i]) + "</a>";
    else
      out += " / " + html_escape(pieces[i]);
  }
  return out;
}

// The match is exact and case-sensitive, so "MD" finds nothing. An unlisted extension, including
// the "txt" fallback of the file page, gives an empty class. Some extensions borrow a related
// language, such as "ts" using JavaScript and "nix" using TOML.
std::string language_class(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"rs", "language-rust"},     {"py", "language-python"}, {"js", "language-javascript"},
      {"ts", "language-javascript"}, {"go", "language-go"},   {"java", "language-java"},
      {"c", "language-c"},         {"h", "language-c"},       {"cpp", "language-cpp"},
      {"hpp", "language-cpp"},     {"html", "language-html"}, {"css", "language-css"},
      {"json", "language-json"},   {"toml", "language-toml"}, {"nix", "language-toml"},
      {"yaml", "language-yaml"},   {"yml", "language-yaml"},  {"md", "language-markdown"},
      {"sh", "language-bash"},     {"bash", "language-bash"}, {"org", "language-org"},
      {"lean", "language-lean"}};
  for (const auto& [e, c] : table)
    if (e == ext) return std::string(c);
  return "";
}

// Strips trailing slashes first, so "src/lib/" gives "lib" and not an empty name. A path made only
// of slashes still gives an empty string, which the file page replaces with "file".
std::string last_component(std::string_view path) {
  path = [&] {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
  }();
  std::size_t s = path.rfind('/');
  return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

}  // namespace

// Units are decimal and the upper bounds inclusive: 1000 gives "1000B", 2500 gives "2K", 3500
// gives "4K", 1000000 gives "1000K" and 1500000 gives "1.5M". Zero gives no text, so such a row
// shows no size.
std::string git_size_text(std::uint64_t size) {
  if (size == 0) return "";
  if (size <= 1000) return std::to_string(size) + "B";
  char buf[64];
  if (size <= 1'000'000) {
    // Ties go to the even number (the default rounding mode).
    std::fesetround(FE_TONEAREST);
    std::snprintf(buf, sizeof buf, "%.0fK", std::nearbyint(static_cast<double>(size) / 1000.0));
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(size) / 1'000'000.0);
  return buf;
}

std::string git_browse_row(const std::string& base, const std::string& mount, const git_mount::DirEntry& e) {
  // The submodule test comes first because an entry can be both a submodule and a directory. The
  // icon does not decide the link, which depends on is_dir alone.
  const char* icon = e.is_submodule ? "🔗" : e.is_dir ? "📁" : "📄";
  std::string link;
  // Directories carry their path in the query of the browse page, while files carry it in the URL
  // path of the view page, matching how git_browse_mount and git_view_file read it.
  if (e.is_dir)
    link = "<a href=\"" + html_escape(base) + "/git-browse/" + html_escape(link_path(mount)) +
           "?path=" + html_escape(link_path(e.rel_path)) + "\">" + icon + " " + html_escape(e.name) + "</a>";
  else
    link = "<a href=\"" + html_escape(base) + "/git-view/" + html_escape(link_path(mount)) + "/" +
           html_escape(link_path(e.rel_path)) + "\">" + icon + " " + html_escape(e.name) + "</a>";
  const std::string badge = e.is_submodule ? "<span style=\"color:#f90;font-size:11px\">submodule</span>" : "";
  return "<div style=\"border-bottom:1px solid #222;padding:6px 0\">" + link + " " + badge +
         " <span style=\"color:#666;font-size:12px\">" + git_size_text(e.size) + "</span></div>";
}

// ---- GET /api/git-search ------------------------------------------------------

GitSearchOutcome git_search_task(const std::string& q, std::uint64_t limit, bool content, search_core::MatchMode mode,
                                 std::uint64_t content_files, std::uint64_t content_bytes) {
  // Name matches are collected first, and content matches only fill the room that is left. The
  // rows are borrowed from the cache, so everything needed from them is copied into JSON while
  // cache is still held.
  GitSearchOutcome out;
  auto cache = git_mount::get_cache();
  out.indexed = cache->files().size();
  std::unordered_set<std::string> seen;
  // Both kinds of hit share this shape and differ in "type"; content hits get an "excerpt" on top.
  // A missing commit becomes JSON null, so the key is there in either case.
  auto hit = [](const git_mount::GitFileEntry& r, const char* type) {
    json h = json::object();
    h["ext"] = r.ext;
    h["head_commit"] = r.head_commit ? json(*r.head_commit) : json(nullptr);
    h["is_submodule"] = r.is_submodule;
    h["mount_id"] = r.mount_id;
    h["name"] = r.name;
    h["path"] = r.rel_path;
    h["size"] = r.size;
    h["type"] = type;
    h["url"] = "/git-view/" + r.mount_id + "/" + r.rel_path;
    return h;
  };
  for (const auto* r : cache->search_names_indexed(q, static_cast<std::size_t>(limit))) {
    // Remembers each name hit by mount and path; the set is handed to the content search below.
    seen.insert(git_mount::row_key(r->mount_id, r->rel_path));
    out.hits.push_back(hit(*r, "file"));
  }
  // With a limit of 20 and 15 name hits, the content search is asked for at most 5. When names
  // alone reach the limit it is skipped, and truncated stays false. The test also keeps the
  // subtraction below from wrapping around.
  if (content && out.hits.size() < limit) {
    auto c = cache->search_content_bounded(q, static_cast<std::size_t>(limit - out.hits.size()), mode, content_files,
                                           content_bytes, seen);
    for (auto& h : c.hits) {
      json j = hit(*h.row, "content");
      j["excerpt"] = h.excerpt;
      out.hits.push_back(std::move(j));
    }
    out.truncated = c.truncated;
  }
  return out;
}

Response api_git_search(Request& req) {
  const std::string& uri = req.target;
  const auto q = parse_query_param(uri, "q");
  // Trimmed after decoding too: "q=%20" is no query.
  if (!q || qy::text::trim(*q).empty())
    return answer(400, {{"error", "Missing query parameter: q"},
                        {"usage", "curl '" + handlers::normalized_base_url(req, core::base_path()) + "/api/git-search?q=cbor'"}});
  // A limit that cannot be accepted comes back as a ready error response and is passed on as it
  // is; an absent one means 20.
  auto asked = qy::http::query_whole(req, "limit");
  if (!asked) return asked.error();
  const std::uint64_t limit = asked->value_or(20);
  // Content search is on by default: only the exact value "0" turns it off, so "content=" or
  // "content=false" still searches contents.
  const bool content = parse_query_param(uri, "content").value_or("") != "0";
  const auto mode = search_core::parse_mode(parse_query_param(uri, "mode").value_or(""));
  const search_config::SearchConfig config = search_config::load();
  GitSearchOutcome found;
  // An exception from the search becomes a plain-text 500 carrying its message, not a JSON body
  // like the other replies built here.
  try {
    found = git_search_task(*q, limit, content, mode, config.budgets.git_content_files,
                            config.budgets.git_content_bytes);
  } catch (const std::exception& e) {
    return Response::text(500, std::string("git search: ") + e.what());
  }
  json body = json::object();
  body["indexed"] = found.indexed;
  body["mounts"] = config.git;
  body["query"] = *q;
  // Must be read before the hits are moved out on the next step, or it could count an emptied
  // vector. It is the number of hits returned, so it never tells how many more matches the limit
  // cut off.
  body["total"] = found.hits.size();
  body["results"] = std::move(found.hits);
  body["truncated"] = found.truncated;
  return answer(200, body);
}

// ---- GET /api/git-index, POST /api/git-reindex ----------------------------------

Response api_git_index(Request&) {
  auto cache = git_mount::get_cache();
  json mounts = json::array();
  for (const auto& [id, m] : cache->mounts()) {
    json j = json::object();
    // An absent branch or commit is sent as null here, whereas the HTML pages print "detached" and
    // "n/a" for the same state.
    j["branch"] = m.branch ? json(*m.branch) : json(nullptr);
    j["head_commit"] = m.head_commit ? json(*m.head_commit) : json(nullptr);
    j["id"] = m.id;
    j["name"] = m.name;
    j["root"] = m.root;
    mounts.push_back(std::move(j));
  }
  json body = json::object();
  body["mounts"] = std::move(mounts);
  body["stats"] = cache->stats();
  return answer(200, body);
}

// Writes the cache to disk and reports its stats; no scan of the repositories is started from
// here. The stats are sent with a failure too, so the caller sees the state in memory even when
// the write did not succeed.
Response api_git_reindex(Request&) {
  auto cache = git_mount::get_cache();
  auto flushed = cache->flush_to_disk();
  json body = json::object();
  body["stats"] = cache->stats();
  if (!flushed) {
    // A cache file that was not written is not an "ok".
    body["error"] = "git cache not written: " + flushed.error();
    body["status"] = "error";
    return answer(500, body);
  }
  body["status"] = "ok";
  return answer(200, body);
}

// ---- pages ------------------------------------------------------------------------

Response git_browse(Request&) {
  const std::string base = core::base_path();
  auto cache = git_mount::get_cache();
  std::string cards;
  for (const auto& [id, m] : cache->mounts()) {
    cards += "<div class=\"mount-card\" style=\"background:#111;border:1px solid #0f0;border-radius:8px;padding:15px;"
             "margin:10px 0\">\n";
    cards += "<h3><a href=\"" + base + "/git-browse/" + html_escape(link_path(m.id)) + "\">📁 " + html_escape(m.name) +
             "</a></h3>\n";
    cards += "<p style=\"color:#666;font-size:12px\">🔀 " + html_escape(branch_text(m.branch)) + " · " +
             html_escape(short_commit(m.head_commit)) + "</p>\n";
    cards += "</div>";
  }
  // The stats are copied into st so that the cache can be released before the page is put
  // together. st is const, so operator[] cannot add a missing key: the three keys read below must
  // be present in what stats() returns.
  const json st = cache->stats();
  cache.release();
  std::string page;
  page += "<!DOCTYPE html>\n";
  page += "<html><head><meta charset=\"UTF-8\"><title>Git Mounts — Jolv Pastebin</title>\n";
  page += "<style>\n" + std::string(kCommonStyle) + "\n.mount-card:hover{border-color:#0ff}\n</style>\n";
  page += "</head><body>\n";
  page += nav(base) + "\n";
  page += "<h1>📁 Git Mounts</h1>\n";
  page += "<p style=\"color:#888\">Mounted git repositories — demand-cached, LRU-evicted</p>\n";
  page += "<p style=\"color:#666;font-size:12px\">Cache: " + st["cached_files"].dump() + " files · " +
          st["cached_dirs"].dump() + " dirs · " + st["total_accesses"].dump() + " total accesses</p>\n";
  page += "<div>" + cards + "</div>\n";
  page += "</body></html>";
  return Response::html(200, std::move(page));
}

Response git_view_file_content(const std::string& mount_id, const std::string& path, const file_view::ViewRead& view,
                               const std::string& base) {
  // These fallbacks stand when the mount or the file entry is not in the cache: the mount id
  // serves as label and the commit reads "n/a".
  std::string label = mount_id;
  std::string commit = "n/a";
  {
    // The inner block limits how long the cache is held: label and commit are copied out, and the
    // page is built after it is free again.
    auto cache = git_mount::get_cache();
    if (auto it = cache->mounts().find(mount_id); it != cache->mounts().end()) label = it->second.name;
    if (const auto* row = cache->get_file_entry(mount_id, path)) commit = short_commit(row->head_commit);
  }
  std::string name = last_component(path);
  std::string ext = "txt";
  // Takes the text after the last dot, so "a.tar.gz" gives "gz". A leading dot or a final one does
  // not count: ".bashrc" and "notes." both keep "txt".
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < name.size()) ext = name.substr(dot + 1);
  if (name.empty()) name = "file";
  std::string page;
  page += "<!DOCTYPE html>\n";
  page += "<html><head><meta charset=\"UTF-8\"><title>" + html_escape(name) + " — Git View</title>\n";
  page += "<style>\n" + std::string(kCommonStyle) +
          "\n.breadcrumb{color:#888;font-size:13px;margin-bottom:10px}\n.meta{color:#888;font-size:12px}\n"
          "pre{background:#111;padding:15px;border:1px solid #333;overflow-x:auto}\n</style>\n";
  page += "</head><body>\n";
  page += nav(base) + "\n";
  page += "<div class=\"breadcrumb\">" + breadcrumb(base, mount_id, label, path) + "</div>\n";
  page += "<h1>📄 " + html_escape(name) + "</h1>\n";
  page += "<p class=\"meta\">📁 " + html_escape(path) + " · " + html_escape(label) + " · 🔀 " + html_escape(commit) +
          "</p>\n<hr>\n";
  // Both callers in these routes let only text and too_large through, so whatever is not too_large
  // is printed as text.
  if (view.kind == file_view::ViewRead::Kind::too_large)
    page += file_view::too_large_html(view.size, base + "/git-view/" + link_path(mount_id) + "/" + link_path(path) + "?raw=1");
  else
    page += "<pre><code class=\"" + language_class(ext) + "\">" + html_escape(view.text) + "</code></pre>\n";
  page += "</body></html>";
  return Response::html(200, std::move(page));
}

// Shows a directory listing, or the file page when the path turns out to name a file. The cache is
// released and taken again on the way, because the disk read and git_view_file_content both run
// without it held.
Response git_browse_mount(Request& req) {
  const std::string base = core::base_path();
  const std::string mount_id(req.param("mount_id").value_or(""));
  std::string path;
  // The loop keeps overwriting, so the last "path" wins: "?path=a&path=b" browses "b". Without
  // one, path stays empty and means the root of the mount.
  for (const auto& [k, v] : req.query_pairs())
    if (k == "path") path = qy::text::utf8_lossy(v);
  auto cache = git_mount::get_cache();
  std::vector<git_mount::DirEntry> entries = cache->list_dir(mount_id, path);
  // An empty listing for a non-empty path may mean a file, so it is looked up as one. The root is
  // left out, since it can only be a directory.
  if (!path.empty() && entries.empty()) {
    if (auto real = cache->locate_file(mount_id, path)) {
      cache.release();
      auto view = file_view::read_for_view(*real);
      if (view.kind == file_view::ViewRead::Kind::text || view.kind == file_view::ViewRead::Kind::too_large) {
        // The temporary handle ends with this statement, which matters because the next call takes
        // the cache itself.
        git_mount::get_cache()->note_access(mount_id, path, *real);
        return git_view_file_content(mount_id, path, view, base);
      }
      // The file was neither text nor too large, so the page falls back to the empty listing; the
      // mount lookup below needs the cache held again.
      cache = git_mount::get_cache();
    }
  }
  // An id that is not mounted keeps these values, and the page is still sent with status 200,
  // titled with the id.
  std::string name = mount_id, branch = "detached", commit = "n/a";
  if (auto it = cache->mounts().find(mount_id); it != cache->mounts().end()) {
    name = it->second.name;
    branch = branch_text(it->second.branch);
    commit = short_commit(it->second.head_commit);
  }
  // name, branch, commit and entries are local by now, so the rows and the page are built without
  // holding the cache.
  cache.release();
  std::string rows;
  for (const auto& e : entries) rows += git_browse_row(base, mount_id, e);
  std::string page;
  page += "<!DOCTYPE html>\n";
  page += "<html><head><meta charset=\"UTF-8\"><title>" + html_escape(name) + " — Git Browse</title>\n";
  page += "<style>\n" + std::string(kCommonStyle) + "\n.breadcrumb{color:#888;font-size:13px;margin-bottom:10px}\n</style>\n";
  page += "</head><body>\n";
  page += nav(base) + "\n";
  page += "<div class=\"breadcrumb\">" + breadcrumb(base, mount_id, name, path) + "</div>\n";
  page += "<h1>📁 " + html_escape(name) + "</h1>\n";
  page += "<p style=\"color:#666;font-size:12px\">🔀 " + html_escape(branch) + " · " + html_escape(commit) + "</p>\n";
  page += "<div style=\"margin-top:15px\">" + rows + "</div>\n";
  page += "</body></html>";
  return Response::html(200, std::move(page));
}

Response git_view_file(Request& req) {
  const std::string base = core::base_path();
  const std::string mount_id(req.param("mount_id").value_or(""));
  const std::string path(req.param("path").value_or(""));
  std::optional<std::string> real;
  {
    // Only the lookup runs under the cache; reading or sending the file happens after this block
    // has let go of it.
    auto cache = git_mount::get_cache();
    real = cache->locate_file(mount_id, path);
  }
  auto not_found = [] { return Response::text(404, "File not found"); };
  if (!real) return not_found();
  // The raw file is sent from disk; the page reads at most the view bound.
  if (file_view::wants_raw(req)) {
    git_mount::get_cache()->note_access(mount_id, path, *real);
    return file_view::raw_file(*real, req, last_component(path));
  }
  auto view = file_view::read_for_view(*real);
  if (view.kind != file_view::ViewRead::Kind::text && view.kind != file_view::ViewRead::Kind::too_large)
    return not_found();
  // Noted only once the file is known to be showable, so requests answered with 404 do not count
  // as accesses.
  git_mount::get_cache()->note_access(mount_id, path, *real);
  return git_view_file_content(mount_id, path, view, base);
}

}  // namespace quillory::handlers
