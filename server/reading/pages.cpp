#include "server/reading/pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "lib/fs/fs.hpp"
#include "lib/http/outbound.hpp"
#include "lib/log/log.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/core/bounds.hpp"
#include "server/core/build_commit.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/paste_work.hpp"
#include "server/core/settings.hpp"
#include "server/intake/account_pages.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/tile_access.hpp"
#include "server/model/dir_listing.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/redact.hpp"
#include "server/model/spool.hpp"
#include "server/model/stored.hpp"
#include "server/reading/assets.hpp"
#include "server/reading/browse.hpp"
#include "server/reading/index_view.hpp"
#include "server/reading/page_hooks.hpp"
#include "server/reading/share.hpp"
#include "server/reading/view.hpp"
#include "server/reading/views.hpp"
#include "server/tiles/plugin.hpp"
#include "server/tiles/plugin_fragment.hpp"
#include "server/tiles/mount_pages.hpp"
#include "server/tiles/providers.hpp"
#include "server/tiles/tile_answer.hpp"
#include "server/tiles/tile_host.hpp"
#include "server/reading/live_tile.hpp"

namespace quillory::handlers {

namespace {

using core::build_commit;
using core::build_time;
using view::html_escape;
using view::html_js;
using view::js_string;

const qy::log::Logger& handlers_log() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !qy::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (contains(hay, n)) return true;
  return false;
}

qy::http::Response plain(int status, std::string body) { return qy::http::Response::text(status, std::move(body)); }

}  // namespace

// ---- home ------------------------------------------------------------------

std::string render_home_page(std::string_view base, std::string_view reply_to) {
  return reading::fill_template(reading::assets::home_page(),
                                {html_escape(base), html_escape(reply_to), "0.2.0", std::string(build_commit()),
                                 std::string(build_time()), js_string(base)});
}

qy::http::Response index(qy::http::Request& req) {
  std::string reply_to;
  for (const auto& [k, v] : req.query_pairs())
    if (k == "reply_to") {
      reply_to = v;
      break;
    }
  return qy::http::Response::html(200, render_home_page(core::base_path(), reply_to));
}

// ---- browse ----------------------------------------------------------------

qy::http::Response browse(qy::http::Request& req) {
  auto params = qy::http::query<BrowseParams>(req, read_browse_params);
  if (!params) return std::move(params.error());
  BrowsePage page;
  page.base = core::base_path();
  page.params = std::move(*params);
  page.filter = BrowseFilter::from_params(page.params);
  auto view = index_view(spool_dir());
  const auto& facets = view->facets();
  page.authors = facets.authors;
  page.tags = facets.tags;
  page.clients = facets.clients;

  auto order = view->order(sort_key(page.params.sort));
  const auto& records = view->records();
  std::vector<const model::PasteIndex*> kept;
  if (page.filter.active()) {
    const auto& hay = view->haystacks();
    for (std::size_t i : *order)
      if (page.filter.matches(hay[i])) kept.push_back(records[i]);
  } else {
    kept.reserve(order->size());
    for (std::size_t i : *order) kept.push_back(records[i]);
  }
  const std::vector<const model::PasteIndex*>* list = &kept;
  std::uint64_t n = list->size();
  std::uint64_t total = view->records().size();
  page.per = page.params.per ? std::clamp<std::uint64_t>(*page.params.per, 10, 200) : 50;
  page.pages = std::max<std::uint64_t>(1, (n + page.per - 1) / page.per);
  page.page = (!page.params.page || *page.params.page == 0) ? 1 : std::min(*page.params.page, page.pages);
  page.start = std::min((page.page - 1) * page.per, n);
  page.end = std::min(page.start + page.per, n);
  page.matches = n;
  for (std::uint64_t i = page.start; i < page.end; ++i)
    page.rows += render_browse_row(page.base, page.params, *(*list)[i]);
  page.summary = browse_summary(n, total, page.filter);
  return qy::http::Response::html(200, render_browse_page(page));
}

// ---- the paste page --------------------------------------------------------

namespace {

// The page's own cards: one layout, a button row that posts an action to the
// plug-in route and shows the answer as text.
struct OwnCard {
  std::string_view kind;
  std::string_view colour;
  std::string_view title;
  std::vector<std::pair<std::string_view, std::string_view>> buttons;  // label, action
  std::string_view function;
};

const OwnCard& own_card(std::string_view kind) {
  static const std::vector<OwnCard> cards = {
      {"lean-ctx", "#4cc9f0", "\U0001F9E0 Lean-ctx Context",
       {{"\U0001F4CB Tools", "tools_list"}, {"\U0001F527 Call Tool", "call"}, {"\U0001F4CA Status", "session_status"},
        {"\U0001F5C4 Snapshot", "snapshot"}},
       "runLeanCtx"},
      {"git", "#f05033", "\U0001F500 Git Repository",
       {{"\U0001F4DC Log", "log"}, {"\U0001F33F Branches", "branches"}, {"\U0001F4DD Diff", "diff"}, {"\U0001F4CA Status", "status"}},
       "runGit"},
      {"forgejo", "#e84b3d", "\U0001F527 Forgejo",
       {{"\U0001F41B Issues", "issues"}, {"\U0001F500 PRs", "prs"}, {"\U0001F4C2 Repos", "repos"}, {"\U0001F4CB Issue", "issue"}},
       "runForgejo"},
      {"pipelite", "#9944ff", "\U0001F4E1 Zozodira Pipeline",
       {{"\U0001F4CB List", "list"}, {"\U0001F4CA Status", "status"}, {"\U0001F4E6 Jobs", "jobs"}, {"\U0001F3C1 Stages", "stages"}},
       "runZozodira"},
      {"shmem", "#f05033", "\U0001F517 Shmem Storage",
       {{"\U0001F50D Query", "query"}, {"\U0001F4CB List", "list"}, {"\U0001F493 Health", "health"}}, "runShmem"},
      {"sops", "#dc3545", "\U0001F510 SOPS Secrets",
       {{"\U0001F512 Encrypt", "encrypt"}, {"\U0001F513 Decrypt", "decrypt"}, {"\U0001F511 Keys", "keys"}, {"\u2705 Verify", "verify"}},
       "runSops"},
      {"textdex", "#9933ff", "\U0001F50D Textdex Search",
       {{"\U0001F4C7 Index", "index"}, {"\U0001F50D Search", "search"}, {"\U0001F4CA Stats", "stats"}}, "runTextdex"},
  };
  for (const auto& c : cards)
    if (c.kind == kind) return c;
  return cards.front();
}

std::string render_own_card(std::string_view kind, std::string_view name, std::string_view base) {
  const OwnCard& c = own_card(kind);
  std::string hname = html_escape(name);
  std::string out = fmt::format(
      "<div class=\"{0}-tile\" style=\"background:#1a1a2e;border:1px solid {1};border-radius:8px;padding:15px;margin:15px "
      "0;font-family:monospace\">\n<h3 style=\"color:{1};margin-top:0\">{2}</h3>\n",
      c.kind, c.colour, c.title);
  if (kind == "lean-ctx")
    out += fmt::format(
        "<div style=\"margin-bottom:6px\"><input id=\"lean-ctx-tool-{0}\" placeholder=\"tool, e.g. ctx_tools\"> "
        "<input id=\"lean-ctx-args-{0}\" placeholder=\"{{&quot;action&quot;:&quot;status&quot;}}\"> "
        "<input id=\"lean-ctx-path-{0}\" value=\"lean-ctx/status/latest\" title=\"pool path for Snapshot; must stay under "
        "lean-ctx/status/\"></div>\n",
        hname);
  out += "<div>";
  if (kind == "shmem") out += fmt::format("<input id=\"shmem-query-{}\" placeholder=\"path prefix e.g. task-run/\"> ", hname);
  for (const auto& [label, action] : c.buttons)
    out += fmt::format("<button class=\"{}-btn\" onclick=\"{}({}, {})\">{}</button>", c.kind, c.function, html_js(name),
                       html_js(action), label);
  out += fmt::format("</div>\n<pre id=\"{}-output-{}\" style=\"display:none\"></pre>\n", c.kind, hname);
  // The request body per kind; lean-ctx reads its inputs.
  std::string body_js = "{action:action}";
  if (kind == "lean-ctx")
    body_js =
        "(action==='call'?{action:'call',tool:document.getElementById('lean-ctx-tool-'+name).value,"
        "args:document.getElementById('lean-ctx-args-'+name).value}:action==='snapshot'?{action:'snapshot',"
        "path:document.getElementById('lean-ctx-path-'+name).value}:{action:action})";
  std::string ok_js = "d.output";
  std::string err_js = "d.output";
  if (kind == "shmem") {
    ok_js = "(d.output!==undefined?d.output:d.list)";
    err_js = "(d.output!==undefined?d.output:(d.error!==undefined?d.error:''))";
  }
  out += fmt::format(
      "<script>function {0}(name,action){{var out=document.getElementById({1}+name);out.style.display='block';"
      "out.textContent='\u23F3 Running...';var body={2};"
      "fetch({3}+'/plugin/{4}/'+encodeURIComponent(name),{{method:'POST',headers:{{'Content-Type':'application/json'}},"
      "body:JSON.stringify(body)}}).then(function(r){{return r.json();}}).then(function(d){{"
      "var ok={5},err={6};out.textContent=d.status==='ok'?'\u2705 OK\\n'+(typeof ok==='string'?ok:JSON.stringify(ok,null,2))"
      ":'\u274C Error\\n'+(typeof err==='string'?err:JSON.stringify(err,null,2));}})"
      ".catch(function(e){{out.textContent='\u274C '+e.message;}});}}</script>\n</div>",
      c.function, js_string(fmt::format("{}-output-", c.kind)), body_js, js_string(base),
      // The pipelite card's buttons reach the plug-in registered as "zozodira".
      kind == "pipelite" ? std::string_view("zozodira") : c.kind, ok_js, err_js);
  return out;
}

// One card slot of the page.
struct CardRow {
  int slot;
  std::string_view kind;      // page kind (own-slot list name)
  std::string_view fragment;  // dispatcher tag used when no page renderer is installed
};

// Cards computed before the live tile, then after it (in page order of
// computation).
constexpr CardRow kBefore[] = {
    {31, "pipelight", "pipelight"}, {24, "composition", "composition"}, {25, "approval", "approval"},
    {26, "plan", "plan"},           {27, "restore", "restore"},         {32, "git2pelmor", "git2pelmor"},
    {33, "goap", "goap"},
};
constexpr CardRow kAfter[] = {
    {35, "github", "github"},         {39, "ghzone", "ghzone"},       {40, "selinux", "selinux"},
    {36, "pr-queue", "pr_queue"},     {41, "vantre", "vantre"},       {42, "repo-onboard", "repo_onboard"},
    {43, "task-enricher", "task_enricher"}, {37, "ops", "ops"},       {38, "qr", "qr"},
    {44, "lirrow", "lirrow"},         {47, "pelmor", "pelmor"},       {49, "pipeline", "pipeline"},
    {53, "fs-dedup", "fs_dedup"},     {54, "ipfs", "ipfs"},           {55, "p2p", "p2p"},
    {56, "screenshot", "screenshot"}, {57, "dazu", "dazu"},           {58, "doredorev", "doredorev"},
    {59, "deck", "deck"},
};

std::string plugin_card(const CardRow& row, const CardContext& ctx) {
  if (auto fn = page_card_of(row.kind)) return fn(ctx).value_or("");
  return plugin_fragment::card(row.fragment, ctx.name, ctx.base, ctx.body).value_or("");
}

// Detectors of the page's own cards; the plug-in's detector, where one was
// installed or its card answers, decides for git, forgejo and sops.
bool own_card_fires(std::string_view kind, std::string_view name, std::string_view base, std::string_view body) {
  if (kind == "lean-ctx") return contains_any(body, {"lean-ctx", "lean_ctx", "ctx_"});
  if (kind == "pipelite") return contains_any(body, {"[[pipelite]]", "zozodira", "[[pipelines]]", "[pipelines]", "pipeline:"});
  if (kind == "shmem") return contains_any(body, {"[[shmem]]", "ipld-car-shmem", "ipld-car-ipc-shmem", "shmem", "CAR"});
  if (kind == "textdex") return contains_any(body, {"[[textdex]]", "textdex"});
  if (auto fn = page_detector_of(kind)) return fn(body);
  return plugin_fragment::card(kind, name, base, body).has_value();
}

// The 34 kinds with a slot of their own, in the order the tile plug-ins
// card lists them.
constexpr std::pair<std::string_view, int> kOwnSlots[] = {
    {"composition", 24}, {"lean-ctx", 18},   {"selinux", 40},   {"vantre", 41},        {"repo-onboard", 42},
    {"task-enricher", 43}, {"ghzone", 39},   {"goap", 33},      {"gallery", 34},       {"pipelight", 31},
    {"approval", 25},    {"restore", 27},    {"links", 30},     {"github", 35},        {"pr-queue", 36},
    {"ops", 37},         {"qr", 38},         {"git2pelmor", 32}, {"lirrow", 44},       {"git", 45},
    {"forgejo", 46},     {"pelmor", 47},     {"zozodira", 48},  {"pipeline", 49},      {"shmem", 50},
    {"sops", 51},        {"textdex", 52},    {"fs-dedup", 53},  {"ipfs", 54},          {"p2p", 55},
    {"screenshot", 56},  {"dazu", 57},       {"doredorev", 58}, {"deck", 59},
};

std::string tile_plugins_card(plugin::SharedRegistry* shared, const std::vector<std::string>& slots,
                              std::string_view name, std::string_view body, std::string_view base,
                              std::string_view base_url, const std::function<bool()>& gone) {
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> drawn;
  for (const auto& [kind, slot] : kOwnSlots)
    if (!slots[static_cast<std::size_t>(slot)].empty()) drawn.emplace_back(kind);
  std::size_t registered = 0, ran = 0, cards = 0;
  std::string cards_text;
  std::vector<std::string> no_card;
  if (shared) {
    // Detects may reach outside services: this thread waits as an outbound one.
    qy::http::OutboundWait outside;
    std::vector<std::string> names;
    for (const auto& info : shared->registry.list()) names.push_back(info.name);
    std::sort(names.begin(), names.end());
    registered = names.size();
    // One input for them all: each plug-in is handed the same paste, not a
    // copy of its own.
    plugin::PluginInput in;
    in.id = std::string(name);
    in.content = std::string(body);
    in.content_type = "text/plain";
    in.url = fmt::format("{}/paste/{}", base_url, name);
    in.params = {{"action", "detect"}, {"base_path", std::string(base)}};
    for (const auto& n : names) {
      if (std::find(drawn.begin(), drawn.end(), n) != drawn.end()) continue;
      // Each plug-in reads the whole paste: between them the work stops
      // once the client has gone.
      if (gone && gone()) return {};
      ++ran;
      auto out = shared->registry.execute(n, in);
      if (out) {
        auto it = out->find("tile_html");
        if (it != out->end() && !qy::text::trim(it->second).empty()) {
          ++cards;
          cards_text += it->second;
          continue;
        }
      }
      no_card.push_back(n);
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  auto joined = [](const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s;
  };
  std::string no_card_line =
      no_card.empty() ? "" : fmt::format("<div style=\"color:#666;font-size:11px;margin-top:8px\">no card from: {}</div>", html_escape(joined(no_card)));
  std::string drawn_line =
      drawn.empty() ? "" : fmt::format("<div style=\"color:#666;font-size:11px\">already drawn in their own slot: {}</div>", joined(drawn));
  return fmt::format(
      "<div class=\"plugin-index-tile\" style=\"background:#101820;border:1px solid #4cc9f0;border-radius:8px;padding:12px;"
      "margin:15px 0;font-family:monospace\">\n<h3 style=\"color:#4cc9f0;margin:0 0 4px 0\">\U0001F5C2 tile plugins \u00B7 {} of {} "
      "run returned a card</h3>\n<div style=\"color:#888;font-size:11px\">{} registered; each was handed this paste and its "
      "detect, {} ms in all. The cards below are the plugins' own.</div>\n{}\n{}\n</div>{}",
      cards, ran, registered, ms, drawn_line, no_card_line, cards_text);
}

constexpr std::string_view kTilePluginsNeedSession =
    "<div class=\"plugin-index-tile\" style=\"background:#101820;border:1px solid #4cc9f0;border-radius:8px;padding:12px;"
    "margin:15px 0;font-family:monospace;color:#888\">\U0001F5C2 tile plugins run only with a session: log in to run them "
    "on this paste.</div>";

std::optional<std::string> first_mode_param(std::string_view query) {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    if (piece.starts_with("mode=")) return std::string(piece.substr(5));
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return std::nullopt;
}

bool regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An open file, closed at the end of its scope.
struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  // Its size when it is a regular file.
  std::optional<std::uint64_t> regular_size() const {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
};

// At most max bytes of an open file from its start.
std::optional<std::string> read_fd(int fd, std::uint64_t max) {
  std::string out(static_cast<std::size_t>(max), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> read_utf8(const std::string& path) {
  auto bytes = qy::fs::read_file(path);
  if (!bytes || !qy::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string header_or(const PasteText& t, const std::string& key, std::string fallback) {
  auto it = t.header.find(key);
  return it == t.header.end() ? std::move(fallback) : it->second;
}

std::string footer(std::string_view base) {
  return fmt::format(
      "<div style=\"margin-top:20px;padding-top:10px;border-top:1px solid #333;font-size:11px;color:#666\">\n"
      "  quillory v0.2.0 | git: <a href=\"{}{}\">{}</a> | built {} | <a href=\"{}/api/version\">API version</a>\n</div>",
      env_value("QUILLORY_COMMIT_URL").value_or("https://example.invalid/quillory/commit/"), build_commit(),
      build_commit(), build_time(), html_escape(base));
}

std::string file_page_head(std::string_view title, std::string_view base, std::string_view name) {
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"><title>{0}</title>\n<style>body{{font-family:monospace;"
      "max-width:800px;margin:20px auto;padding:20px;background:#0a0a0a;color:#0f0}}a{{color:#0ff}}</style>\n</head><body>\n"
      "<div><a href=\"{1}/\">\U0001F3E0 Home</a> <a href=\"{1}/browse\">\U0001F4DA Browse</a> <a href=\"{1}/file/{2}\">"
      "\U0001F4C4 Raw</a></div>\n<h1>{0}</h1>\n",
      title, base, name);
}

// Shows an SVG without running it: an image element never executes the
// file's scripts.
std::string svg_block(const std::string& spool, std::string_view name_raw, std::string_view base, std::string_view name,
                      std::string_view title) {
  auto render = find_render_info(spool, name_raw);
  std::string pellum = html_js(fmt::format("{}/pellum/{}", core::base_path(), name_raw));
  std::string paste_prefix = html_js(fmt::format("{}/paste/", core::base_path()));
  if (!render)
    return fmt::format(
        "<img src=\"{0}/file/{1}\" alt=\"{2}\" style=\"max-width:100%;border:1px solid #0f0;background:#fff\">\n"
        "<p><a href=\"{0}/file/{1}\">{2}</a></p>\n"
        "<p style=\"margin-top:10px\"><button onclick=\"fetch({3},{{method:'GET'}}).then(r=>r.json()).then(d=>{{window.location={4}+d.id}})\" "
        "style=\"background:#0f0;color:#000;border:none;padding:8px 16px;cursor:pointer;font-weight:bold\">\U0001F3AC Render Animated "
        "GIF</button></p>",
        base, name, title, pellum, paste_prefix);
  std::string url = fmt::format("{}/render/{}", base, html_escape(render->filename));
  std::string_view label = render->extension == "png" ? "PNG" : render->extension == "gif" ? "GIF" : "Render";
  return fmt::format(
      "<div style=\"display:flex;gap:10px;align-items:start\">\n<div style=\"flex:1;text-align:center\"><div style=\"font-size:12px;"
      "color:#0ff;margin-bottom:5px\">SVG Source</div><a href=\"{0}/file/{1}\"><img src=\"{0}/file/{1}\" alt=\"{2}\" "
      "style=\"max-width:100%;border:1px solid #0f0;background:#fff\"></a></div>\n<div style=\"flex:1;text-align:center\"><div "
      "style=\"font-size:12px;color:#0ff;margin-bottom:5px\">{3}</div><a href=\"{4}\"><img src=\"{4}\" style=\"max-width:100%;"
      "border:1px solid #0f0\" alt=\"\"></a></div>\n</div><p style=\"margin-top:10px\"><a href=\"{0}/pellum/{1}\" style=\"color:#0f0\" "
      "onclick=\"return confirm('Regenerate render?')\">\U0001F504 Re-render</a></p>",
      base, name, title, label, url);
}

qy::http::Response sidecar_page(const std::string& spool, const std::string& name_raw, const std::string& sidecar) {
  std::string base = html_escape(core::base_path());
  std::string name = html_escape(name_raw);
  PasteText meta = split_paste_header(sidecar);
  std::string title = html_escape(header_or(meta, "Title", name_raw));
  std::string mime_raw = header_or(meta, "Mime", "application/octet-stream");
  std::string mime = html_escape(mime_raw);
  std::string ipfs = html_escape(header_or(meta, "IPFS", ""));
  std::string cid = html_escape(header_or(meta, "CID", ""));
  std::string size = html_escape(header_or(meta, "Size", ""));
  std::string body;
  if (mime_raw == "image/svg+xml" || name_raw.ends_with(".svg"))
    body = svg_block(spool, name_raw, base, name, title);
  else if (mime_raw.starts_with("image/"))
    body = fmt::format("<img src=\"{}/file/{}\" style=\"max-width:100%;border:1px solid #0f0\" alt=\"{}\">", base, name, title);
  else
    body = fmt::format("<p>\U0001F4CE <a href=\"{}/file/{}\">{}</a> ({}, {} bytes)</p>", base, name, title, mime, size);
  std::string page = file_page_head(title, base, name) + fmt::format("<p>CID: {} | IPFS: {}</p>\n{}\n", cid, ipfs, body) +
                     footer(core::base_path()) + "\n</body></html>";
  return qy::http::Response::html(200, std::move(page));
}

std::string escape_text_bytes(std::string_view bytes) {
  std::string s = qy::text::utf8_lossy(bytes);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// A text file up to FILE_VIEW_LIMIT is shown on the page, read once it has
// its share of the whole-paste budget (the text and its escaped copy); a
// larger one, like any other file, is linked with its size.
constexpr std::uint64_t kFilePageWorkPerByte = 3;

qy::http::Response file_page(const qy::http::Request& req, const std::string& spool, const std::string& name_raw,
                             const IndexView& index) {
  auto found = find_file_in_dir(spool, name_raw, std::nullopt);
  if (!found) return plain(404, "Paste not found");
  // Only a text file is read; for the others its size is enough. Sized and
  // read through one open file, so the read stays within the share.
  const OpenFile file{::open(found->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat st{};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return plain(404, "Paste not found");
  std::string fname = std::filesystem::path(*found).filename().string();
  auto dot = fname.rfind('.');
  std::string ext = dot == std::string::npos ? "" : fname.substr(dot + 1);
  if (ext.empty() || !qy::text::is_valid_utf8(ext)) ext = "bin";
  std::string mime_raw = spool_media_type(ext);
  const model::PasteIndex* entry = index.find(name_raw);
  std::string base = html_escape(core::base_path());
  std::string name = html_escape(name_raw);
  std::string title = html_escape(entry ? entry->title : name_raw);
  std::string mime = html_escape(mime_raw);
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  bool mht = ext == "mht" || ext == "mth" || ext == "mhtml";
  std::string body;
  if (ext == "svg" || mime_raw == "image/svg+xml")
    body = svg_block(spool, name_raw, base, name, title);
  else if (mime_raw.starts_with("image/"))
    body = fmt::format("<img src=\"{}/file/{}\" style=\"max-width:100%;border:1px solid #0f0\" alt=\"{}\">", base, name, title);
  else if (!mht && mime_raw.starts_with("text/") && size <= core::bounds().file_view) {
    auto work = core::take_paste_work(req, kFilePageWorkPerByte * size);
    if (!work) return std::move(work.error());
    auto bytes = S_ISREG(st.st_mode) ? read_fd(file.fd, size) : std::nullopt;
    if (!bytes) return plain(404, "Paste not found");
    size = bytes->size();
    body = fmt::format("<pre style=\"white-space:pre-wrap;word-wrap:break-word\">{}</pre>", escape_text_bytes(*bytes));
  }
  else if (!mht)
    body = fmt::format("<p>\U0001F4CE <a href=\"{}/file/{}\">{}</a> ({}, {} bytes)</p>", base, name, title, mime, size);
  else
    // A web archive runs in a sandbox without the server's origin.
    body = fmt::format(
        "<p>\U0001F4CE <a href=\"{0}/file/{1}\">{2}</a> (MHT web archive, {3} bytes)</p>\n<iframe src=\"{0}/file/{1}\" "
        "sandbox style=\"width:100%;height:600px;border:1px solid #0f0;background:#fff\"></iframe>",
        base, name, title, size);
  std::string page = file_page_head(title, base, name) + fmt::format("<p>MIME: {} | {} bytes</p>\n", mime, size) +
                     footer(core::base_path()) + "\n" + body + "\n</body></html>";
  return qy::http::Response::html(200, std::move(page));
}

std::optional<std::string> find_sidecar(const std::string& spool, const std::string& name) {
  auto listing = dir_listing(spool);
  if (!listing) return std::nullopt;
  for (auto i : listing->with_prefix(name + ".")) {
    const auto& e = listing->entries()[i];
    if (e.type != qy::fs::EntryType::file) continue;
    std::string fname = qy::text::utf8_lossy(e.name);
    auto last = fname.rfind('.');
    if (last == std::string::npos || fname.substr(last + 1) != "meta") continue;
    std::string_view before = std::string_view(fname).substr(0, last);
    auto inner = before.rfind('.');
    if (inner == std::string_view::npos || inner != name.size() || before.substr(0, inner) != name) continue;
    return read_utf8(spool + "/" + e.name);
  }
  return std::nullopt;
}


// The annotation section is stored as escaped markup; shown as text it is
// read back to that markup and escaped once for the page (so it reads
// "<div typeof=…", not "&lt;div"), inside one collapsed block. A section
// that holds raw markup of its own is escaped all the same.
std::string annotations_block(std::string_view section) {
  section = qy::text::trim(section);
  if (section.empty()) return {};
  std::string text;
  text.reserve(section.size());
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&amp;", '&'}};
  for (std::size_t i = 0; i < section.size();) {
    bool decoded = false;
    if (section[i] == '&')
      for (const auto& [entity, c] : kEntities)
        if (section.substr(i).starts_with(entity)) {
          text += c;
          i += entity.size();
          decoded = true;
          break;
        }
    if (!decoded) text += section[i++];
  }
  return "<details class=\"annotations\"><summary>annotations</summary><pre>" + html_escape(text) +
         "</pre></details>";
}

}  // namespace

// What the page holds per byte of the paste, at its peak: the body, its
// escaped copy, a card's cut of it and the page itself (measured with
// bench/archives, rows whole_page_*).
constexpr std::uint64_t kPageWorkPerByte = 5;

// The chat view of a paste holds its replies' texts (FILE_VIEW_LIMIT of
// them in all) and their escaped copies: a paste with replies takes that
// share too, whichever view is asked, since the view is known only once
// the paste is read.
std::uint64_t chat_work(const IndexView& view, std::string_view name) {
  constexpr std::uint64_t kChatWorkPerByte = 4, kFileSlack = 4096;
  const std::uint64_t limit = core::bounds().file_view;
  std::uint64_t bytes = 0;
  for (const auto* r : view.records())
    if (r->reply_to && *r->reply_to == name) {
      bytes = std::min(limit, bytes + r->size + kFileSlack);
      if (bytes == limit) break;
    }
  return kChatWorkPerByte * bytes;
}

qy::http::Response get_paste(qy::http::Request& req, const core::State& state) {
  std::string spool = spool_dir();
  std::string base = core::base_path();
  std::string base_url = normalized_base_url(req, base);
  std::string id(req.param("id").value_or(""));
  if (!model::valid_paste_id(id)) return plain(400, "Invalid paste id");
  std::string resolved = resolve_cid_alias(spool, id);
  if (!model::valid_paste_id(resolved)) return plain(404, "Paste not found");
  auto view = index_view(spool);
  const auto& records = view->records();

  std::string name = resolved;
  if (!regular_file(spool + "/" + resolved + ".txt")) {
    // The first record stored under this IPFS CID, from the view's map.
    const model::PasteIndex* by_cid = view->snapshot()->find_ipfs(resolved);
    if (by_cid && !model::valid_paste_id(by_cid->id)) {
      by_cid = nullptr;
      for (const auto* r : records)
        if (r->ipfs_cid && *r->ipfs_cid == resolved && model::valid_paste_id(r->id)) {
          by_cid = r;
          break;
        }
    }
    if (by_cid) name = by_cid->id;
  }

  // A paste past the view bound is not read to render it: the page names
  // its size and links the raw text, which is sent from the file.
  // Sized and read through one open file: a file linked in its place
  // meanwhile is never read outside the share taken for this one.
  std::uint64_t size = 0;
  const OpenFile file{::open((spool + "/" + name + ".txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  const auto file_size = file.regular_size();
  const bool regular = file_size.has_value();
  if (regular) {
    size = *file_size;
    if (size > core::bounds().file_view)
      return qy::http::Response::html(200, view::render_too_large_paste(name, size, base, name));
  }
  // The text, its escaped copy, the cards' cuts and the page: a share of the
  // whole-paste budget before any of it is read.
  const std::uint64_t chat = chat_work(*view, name);
  auto work = core::take_paste_work(req, kPageWorkPerByte * size + chat);
  if (!work) return std::move(work.error());
  auto gone = [&req] { return req.peer_gone(); };
  auto text = regular ? read_fd(file.fd, size) : std::nullopt;
  if (text) {
    // Read by its kind: an upload is shown as a file, and a paste file that
    // does not hold what its index line says is no page of its paste.
    const StoredCheck stored = check_stored_bytes(*text, name, view->find(name));
    if (stored.fault) {
      log_stored_fault(spool + "/" + name + ".txt", *stored.fault);
      return plain(500, "The stored file of this paste is damaged");
    }
    if (stored.kind == StoredKind::file || !qy::text::is_valid_utf8(*text)) text.reset();
  }
  if (!text) {
    work->release();  // what is read instead is sized there
    if (auto sidecar = find_sidecar(spool, name)) return sidecar_page(spool, name, *sidecar);
    return file_page(req, spool, name, *view);
  }
  // Scrubbed and cut in the text's own storage: one copy of the paste so far.
  PasteText paste = split_paste_header(redact::scrub_owned(std::move(*text)));
  text.reset();
  if (gone()) return core::client_gone();
  // Escaping may make the text six times longer (all quotes): its escaped
  // copy and the page holding it are sized by what it holds.
  if (auto busy = core::grow_paste_work(req, *work, kPageWorkPerByte * size + 2 * core::html_escape_growth(paste.body) + chat))
    return std::move(*busy);

  // Neighbours in file order and the current entry.
  const model::PasteIndex *prev = nullptr, *current = nullptr, *next = nullptr;
  if (auto pos = view->position(name)) {
    current = records[*pos];
    if (*pos > 0) prev = records[*pos - 1];
    if (*pos + 1 < records.size()) next = records[*pos + 1];
  }

  auto field = [&](const char* key, const std::string* fallback) -> std::optional<std::string> {
    auto it = paste.header.find(key);
    if (it != paste.header.end() && !qy::text::trim(it->second).empty()) return it->second;
    if (fallback && !fallback->empty()) return *fallback;
    return std::nullopt;
  };
  std::string title = header_or(paste, "Title", name);
  auto author = field("Author", current ? &current->author : nullptr);
  auto client = field("Client", current ? &current->client : nullptr);
  auto user_agent = field("User-Agent", current ? &current->user_agent : nullptr);
  // An empty IPFS line (a paste whose block was not stored) counts as none.
  std::optional<std::string> ipfs_cid;
  for (const char* key : {"IPFS", "ipfs_cid"})
    if (auto it = paste.header.find(key); !ipfs_cid && it != paste.header.end() && !qy::text::trim(it->second).empty())
      ipfs_cid = it->second;
  if (!ipfs_cid && current && current->ipfs_cid && !qy::text::trim(*current->ipfs_cid).empty()) ipfs_cid = current->ipfs_cid;

  const PastePageHooks& hooks = paste_page_hooks();
  std::optional<std::string> agent;
  if (state.sessions) agent = current_agent(req, *state.sessions);
  const std::string& body = paste.body;
  // The cards see the whole body; the content block, its copy action and
  // the preview show what was posted, and the annotation section intake
  // stored after it goes into a collapsed block of its own.
  const SheafCut cut = cut_sheaf_section(body);
  std::string displayed = hooks.strip_page_markers ? hooks.strip_page_markers(cut.content) : std::string(cut.content);

  std::vector<std::string> slots(71);
  std::string hbase = html_escape(base);
  slots[0] = html_escape(title);
  slots[1] = hbase;
  slots[2] = html_escape(name);
  if (prev) slots[3] = fmt::format("<a href=\"{}/paste/{}\">\u2190 Prev</a>", hbase, html_escape(prev->id));
  if (next) slots[4] = fmt::format("<a href=\"{}/paste/{}\">Next \u2192</a>", hbase, html_escape(next->id));
  std::string client_suffix;
  if (client)
    client_suffix = fmt::format(" <span style=\"color:#888\" title=\"{}\">\u00B7 {} via {}</span>", html_escape(user_agent.value_or("")),
                                client_icon(*client), html_escape(*client));
  // The author goes into a query value: percent-encoded there, so "&", "#"
  // or "|" in a name cannot change the filter.
  slots[5] = author ? fmt::format("<p class=\"byline\">\u270D\uFE0F <a href=\"{0}/browse?filter=author:{1}\">{2}</a>{3}</p>",
                                  hbase, html_escape(qy::text::percent_encode(*author)), html_escape(*author),
                                  client_suffix)
                    : fmt::format("<p class=\"byline\" style=\"color:#666\">\u270D\uFE0F unattributed <span style=\"color:#444\">(posted "
                                  "before accounts)</span>{}</p>",
                                  client_suffix);
  slots[6] = share::render_share_menu();
  if (ipfs_cid) {
    std::string first16;
    std::size_t i = 0, n = 0;
    while (i < ipfs_cid->size() && n < 16) {
      qy::text::next_code_point(*ipfs_cid, i);
      ++n;
    }
    first16 = ipfs_cid->substr(0, i);
    slots[7] = fmt::format("<a class=\"reply-btn\" href=\"/ipfs/{}\" target=\"_blank\" style=\"background:#0088ff;color:#fff\">\U0001F310 IPFS: {}</a>",
                           html_escape(*ipfs_cid), html_escape(first16));
  }
  auto access = access_commands(base_url, name, ipfs_cid);
  std::string commands[4] = {access.at(0), "cat " + qy::text::shell_quote(fmt::format("{}/{}.txt", spool, name)),
                             access.at(1), access.at(2)};
  for (int k = 0; k < 4; ++k) {
    slots[static_cast<std::size_t>(8 + 2 * k)] = html_js(commands[k]);
    slots[static_cast<std::size_t>(9 + 2 * k)] = html_escape(commands[k]);
  }

  std::optional<tile_mount::LaunchItem> item;
  CardContext ctx{name, base, body, &item};
  // Each card reads the whole body: between them the work stops once the
  // client has gone.
  for (const auto& row : kBefore) {
    if (gone()) return core::client_gone();
    slots[static_cast<std::size_t>(row.slot)] = plugin_card(row, ctx);
  }
  if (gone()) return core::client_gone();
  slots[19] = render_actions_tile(name, base, hooks.action_items ? hooks.action_items(body) : std::vector<std::string>{});
  slots[34] = plugin_card({34, "gallery", "gallery"}, ctx);

  if (hooks.priority_item) item = hooks.priority_item(quillory::rename::default_uucp_dir(), name);

  bool session = tile_host::session_allowed(req).has_value();
  std::string live;
  // The body's mount document, read once for both tiles.
  const std::optional<tile_mount::MountDoc> mount_doc = tile_mount::doc_from_paste(body);
  if (state.tile_host)
    live = tile_mount::render_paste_live_tile(mount_doc, tile_mount::caller_credentials(req), state.tile_host->get(),
                                              session);
  slots[29] = live;
  slots[28] = tile_mount::render_paste_tile(mount_doc, base, item, !live.empty());
  if (gone()) return core::client_gone();
  if (slots[28].empty()) slots[30] = plugin_card({30, "links", "links"}, ctx);
  for (const auto& row : kAfter) {
    if (gone()) return core::client_gone();
    slots[static_cast<std::size_t>(row.slot)] = plugin_card(row, ctx);
  }
  for (std::string_view kind : {"lean-ctx", "git", "forgejo", "pipelite", "shmem", "sops", "textdex"}) {
    if (gone()) return core::client_gone();
    static const std::map<std::string_view, int> slot_of = {{"lean-ctx", 18}, {"git", 45},   {"forgejo", 46}, {"pipelite", 48},
                                                            {"shmem", 50},    {"sops", 51},  {"textdex", 52}};
    // A card plug-in that installed a renderer for the kind draws it.
    if (auto fn = page_card_of(kind)) slots[static_cast<std::size_t>(slot_of.at(kind))] = fn(ctx).value_or("");
    else if (own_card_fires(kind, name, base, body)) slots[static_cast<std::size_t>(slot_of.at(kind))] = render_own_card(kind, name, base);
  }
  // The own-slot list names the pipelite slot "zozodira".
  if (contains(body, "[[tile-plugins]]"))
    slots[16] = session ? tile_plugins_card(state.plugins.get(), slots, name, body, base, base_url, gone)
                        : std::string(kTilePluginsNeedSession);
  if (contains(body, "[[yeb-plugins]]") && state.tile_host)
    if (auto table = state.tile_host->get()) slots[17] = tile_mount::render_yeb_card(*table);

  // View modes and CID references.
  const auto& entries = records;
  std::optional<std::string> mode;
  if (hooks.resolve_mode) {
    auto raw = first_mode_param(req.query);
    std::vector<std::string> keywords = current ? current->keywords : std::vector<std::string>{};
    mode = hooks.resolve_mode(raw ? std::optional<std::string_view>(*raw) : std::nullopt, keywords, displayed);
  }
  if (gone()) return core::client_gone();
  if (hooks.switch_bar) slots[20] = hooks.switch_bar(name, base, mode);
  if (mode && hooks.mode_view) {
    // A view mode makes the text several times longer as it renders it
    // (wiki links, each a tag around its text, pass after pass), and the
    // page holds it again: the share grows before it runs.
    constexpr std::uint64_t kModeWorkPerByte = 24;
    if (auto busy = core::grow_paste_work(req, *work, work->bytes() + kModeWorkPerByte * displayed.size()))
      return std::move(*busy);
    slots[21] = hooks.mode_view(*mode, name, title, displayed, entries, agent);
  }
  if (gone()) return core::client_gone();
  slots[22] = html_escape(displayed);
  std::string().swap(displayed);
  slots[70] = annotations_block(cut.section);
  if (hooks.cid_refs) slots[23] = hooks.cid_refs(spool, entries, name, base);

  // Related posts: entries sharing a keyword with the current one.
  if (current && !current->keywords.empty()) {
    std::string items;
    int count = 0;
    // One hash probe per keyword of each record: the walk stays linear in
    // the index however many keywords the current paste has.
    const std::unordered_set<std::string_view> mine(current->keywords.begin(), current->keywords.end());
    for (const auto* rp : records) {
      const model::PasteIndex& r = *rp;
      if (count >= 5) break;
      if (r.id == current->id) continue;
      bool shares = std::any_of(r.keywords.begin(), r.keywords.end(),
                                [&](const std::string& k) { return mine.contains(k); });
      if (!shares) continue;
      ++count;
      items += fmt::format("<div style=\"padding:5px\"><a href=\"{}/paste/{}\">{}</a></div>", hbase, html_escape(r.id), html_escape(r.title));
    }
    if (count) slots[60] = fmt::format("<h3>Related Posts:</h3><div style=\"background:#111;padding:10px;margin:10px 0\">{}</div>", items);
  }

  slots[61] = js_string(ipfs_cid.value_or(""));
  slots[62] = js_string(name);
  slots[63] = js_string(title);
  slots[64] = js_string(base);
  slots[65] = std::string(share::share_script());
  slots[66] = std::string(build_time());
  slots[67] = fmt::format("{:<7}", build_commit());
  slots[68] = html_escape(env_value("QUILLORY_QR_SCRIPT_URL").value_or(base + "/static/qrcode.js"));
  slots[69] = js_string(env_value("QUILLORY_MICROSITE_BASE").value_or("/microsite/"));

  if (gone()) return core::client_gone();
  std::string html = reading::fill_template(reading::assets::paste_page(), slots);
  if (handlers_log().enabled(qy::log::Level::debug)) {
    auto lint = lint_html(html);
    std::string list = "[";
    for (std::size_t i = 0; i < lint.size(); ++i) list += (i ? ", " : "") + qy::text::debug_quoted(lint[i]);
    list += "]";
    handlers_log().debug("paste={} title={} html_bytes={} lint={}", name, title, html.size(), list);
  }
  qy::http::Response r = qy::http::Response::html(200, std::move(html));
  // The page's tiles then work for an identified caller.
  if (agent && tile_host::deployment_token()) r.header("set-cookie", tile_host::login_cookie().set_cookie);
  return r;
}

}  // namespace quillory::handlers
