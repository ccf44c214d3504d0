/*
 * Reads the settings of the planner board and answers its HTTP requests from a planner run or from
 * the narrative file. parse_args() fills Args; make_app() puts handle() behind a router fallback
 * and the cross-origin layer. Inside handle() the order counts: method, cross-site refusal and the
 * look for the planner program come before a run is started. Planner output goes through
 * parse_enriched(), the routes pick members out of that document with defaults for absent ones,
 * and json_response() writes them as ASCII JSON. The App is shared between requests and only read.
 */
#include "aimwright/service/service.hpp"

#include <cstdio>

#include "aimwright/planner/report.hpp"
#include "aimwright/service/dashboard.hpp"
#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace aimwright {

namespace {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

// The narrative is the planner's own file; a larger one is not read.
constexpr std::size_t kNarrativeCap = 64u << 20;

// A missing member arrives here as null and counts 0. A number or string counts 0 as well, where
// json's own size() would give 1.
std::size_t size_of(const json& v) { return v.is_object() || v.is_array() ? v.size() : 0; }

// The fallback stands in only for an absent name or a value that is no object. A member present as
// null comes back as null, so callers still have to check the type.
json member_or(const json& v, const char* name, json fallback) {
  if (v.is_object())
    if (auto it = v.find(name); it != v.end()) return *it;
  return fallback;
}

// Anything but an array gives [], so the answer's member keeps its type. With n = 5, six overlaps
// give the first five.
json first_of(const json& v, std::size_t n) {
  json out = json::array();
  if (v.is_array())
    for (std::size_t k = 0; k < v.size() && k < n; ++k) out.push_back(v[k]);
  return out;
}

std::string first_chars(const std::string& s, std::size_t n) { return std::string(qy::text::cut_chars(s, n)); }

// The parameter is unsigned so that 0x85 and 0xA0 can match; a signed char would hold negative
// numbers for these bytes.
bool json_space(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

// The string token starting at text[i] (a double quote): its end (after the
// closing quote, or the text's end).
std::size_t token_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Steps over the escaped character, whatever it is. So \" does not close the token, while in
      // \\" the second backslash is skipped and the quote does close it.
      ++i;
      continue;
    }
    if (t[i] == '"') return i + 1;
  }
  // After a backslash at the very end i stands one past the text, so the size is returned and not
  // i.
  return t.size();
}

std::optional<std::string> decode_token(std::string_view token) {
  auto v = qy::json::parse(token);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Moves i past the spaces even when no colon follows, so callers pass a copy of their position. On
// true i is at the colon and the value starts behind it.
bool colon_after(std::string_view t, std::size_t& i) {
  while (i < t.size() && json_space(static_cast<unsigned char>(t[i]))) ++i;
  return i < t.size() && t[i] == ':';
}

}  // namespace

// Only collects lines and stops nothing: the planner is looked for again at each request that
// needs it, and the narrative is read again too, so both may appear after the start.
std::vector<std::string> start_warnings(const Args& a, const qy::cli::EnvLookup& env) {
  using qy::cli::Needs;
  std::vector<std::string> out;
  auto add = [&](std::string_view setting, const std::filesystem::path& p, Needs needs, std::string_view consequence) {
    if (auto w = qy::cli::missing_warning(setting, p, needs, consequence, env)) out.push_back(std::move(*w));
  };
  add("--planner", a.planner, Needs::program, "the board shows the planner's failure");
  add("--planner-dir", a.planner_dir, Needs::folder, "the planner's state is not read");
  add("--narrative", a.narrative, Needs::file, "no narrative is shown");
  return out;
}

std::string usage_text() {
  return "aimwright \u2014 GOAP planner board (state, A* plan, tile tasks, narrative)\n"
         "\n"
         "USAGE:\n"
         "  aimwright [--port N] [--bind ADDR] [--planner BIN] [--planner-dir DIR] [--narrative FILE]\n"
         "\n";
}

// Defaults give way to the environment and that to the arguments. The port stays text and the
// narrative stays optional until the loop is done, because the narrative's default hangs on the
// final planner_dir: "--planner-dir /p" alone gives /p/global-narrative.json.
std::expected<Parsed, std::string> parse_args(const std::vector<std::string>& argv, const EnvLookup& env) {
  Parsed out;
  Args& a = out.args;
  std::string port_text = "8842";
  std::optional<std::string> narrative;
  auto from_env = [&](const char* name, std::string& target) {
    if (auto v = env(name)) target = *v;
  };
  from_env("PLANNER_TILE_PORT", port_text);
  from_env("PLANNER_TILE_BIND", a.bind);
  from_env("PLANNER_BIN", a.planner);
  from_env("PLANNER_DIR", a.planner_dir);
  // Kept as an optional because empty and unset differ: an empty NARRATIVE_PATH gives an empty
  // path, which turns the narrative off, while an unset one leads to the default under
  // planner_dir.
  if (auto v = env("NARRATIVE_PATH")) narrative = *v;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Returns at once, so "--help --bogus" is no error and the port text is never checked. A bad
    // argument in front of it still fails first.
    if (arg == "-h" || arg == "--help") {
      out.help = true;
      return out;
    }
    std::string* target = nullptr;
    // The name used in the error; "--host" without a value is reported as "--bind needs a value".
    std::string name = arg;
    // After this chain a null target means --narrative, since unknown arguments have returned.
    // Only whole words match, so "--port=1" is unknown.
    if (arg == "--port") target = &port_text;
    else if (arg == "--bind" || arg == "--host") target = &a.bind, name = "--bind";
    else if (arg == "--planner") target = &a.planner;
    else if (arg == "--planner-dir") target = &a.planner_dir;
    else if (arg == "--narrative") target = nullptr;
    else return std::unexpected("unrecognised argument " + arg);
    // The next argument is taken as the value even if it begins with a dash: "--host -x" binds to
    // "-x". A repeated option overwrites the earlier value.
    if (i + 1 >= argv.size()) return std::unexpected(name + " needs a value");
    if (target) *target = argv[++i];
    else narrative = argv[++i];
  }
  bool port_given = false;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) port_given = port_given || argv[i] == "--port";
  // The first argument is the name put into the error text, so the user sees whether the variable
  // or the option held the bad port.
  auto port = qy::cli::port_setting(port_given || !env("PLANNER_TILE_PORT") ? "--port" : "PLANNER_TILE_PORT", port_text);
  if (!port) return std::unexpected(port.error());
  a.port = *port;
  a.narrative = narrative ? std::filesystem::path(*narrative)
                          : std::filesystem::path(a.planner_dir) / "global-narrative.json";
  return out;
}

std::optional<std::string> App::narrative_text() const {
  // An empty path means no narrative and is answered without touching the disk.
  if (narrative.empty()) return std::nullopt;
  auto text = qy::fs::read_file(narrative, kNarrativeCap);
  if (!text || !qy::text::is_valid_utf8(*text)) return std::nullopt;
  return *text;
}

std::optional<json> App::load_narrative() const {
  auto text = narrative_text();
  if (!text) return std::nullopt;
  auto v = qy::json::parse(*text);
  if (!v) return std::nullopt;
  return *v;
}

// The parsed document keeps its names sorted, so file order has to come from the text. String
// tokens are skipped whole, so brackets inside them do not change depth.
std::vector<std::string> object_keys_in_order(std::string_view t) {
  int depth = 0;
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '{' || c == '[') {
      ++depth, ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      --depth, ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    const std::size_t end = token_end(t, i);
    const std::string_view token = t.substr(i, end - i);
    i = end;
    // Depth 1 is inside the outermost object. In {"a": {"sections": …}} the inner name stands at
    // depth 2 and is passed over.
    if (depth != 1) continue;
    auto name = decode_token(token);
    std::size_t after = i;
    // The colon tells a member name from a string value that happens to read "sections".
    if (!name || *name != "sections" || !colon_after(t, after)) continue;
    // The value: names of its members at its first level.
    std::vector<std::string> names;
    // Counts from the value itself: 0 before its opening bracket, 1 among its direct members, 2
    // and more inside theirs.
    int d = 0;
    for (std::size_t k = after + 1; k < t.size();) {
      const char ch = t[k];
      if (ch == '{' || ch == '[') {
        ++d, ++k;
        continue;
      }
      if (ch == '}' || ch == ']') {
        // Compares before it subtracts, so the bracket that closes the first level ends the scan
        // once a name was found.
        if (d-- == 1 && !names.empty()) return names;
        ++k;
        continue;
      }
      if (ch != '"') {
        ++k;
        continue;
      }
      const std::size_t e = token_end(t, k);
      const std::string_view tok = t.substr(k, e - k);
      k = e;
      std::size_t look = k;
      // In {"y": 1, "z": "w:"} the token "w:" is a value, because the colon has to follow the
      // closing quote.
      if (d == 1 && colon_after(t, look))
        if (auto n = decode_token(tok)) names.push_back(*n);
    }
    // The text ended inside the object: the names read so far still count.
    return names;
  }
  return {};
}

std::string json_body(const json& v) {
  const std::string text = qy::json::dump(v, qy::json::Style::pretty);
  std::string out;
  out.reserve(text.size());
  static const char hex[] = "0123456789abcdef";
  auto unit = [&](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    std::size_t p = i;
    const char32_t cp = qy::text::next_code_point(text, p);
    i = p;
    if (cp >= 0x10000) {
      const unsigned v32 = static_cast<unsigned>(cp) - 0x10000;
      unit(0xD800 + (v32 >> 10));
      unit(0xDC00 + (v32 & 0x3FF));
    } else {
      unit(static_cast<unsigned>(cp));
    }
  }
  return out;
}

Response json_response(int status, const json& v) {
  Response r = Response::bytes(status, json_body(v), "application/json");
  r.set_header("x-tile", "goap-planner");
  return r;
}

namespace {

// Why the planner cannot run at all, for the answers it would have filled.
std::optional<std::string> planner_lack(const App& app) {
  // Asked anew at each call, so a planner installed after the start is found without a restart.
  auto why = qy::cli::missing_reason(app.planner.program, qy::cli::Needs::program);
  if (!why) return std::nullopt;
  return "no planner: " + app.planner.program + ": " + *why + " (set --planner or PLANNER_BIN)";
}

}  // namespace

// The origins whose pages may read the board and run its planner: the names
// it answers under, and the paste server's pages, whose goap card reads the
// API.
static qy::http::CrossOrigin allowed_origins(const App& app) {
  // The same origins serve the check before a run and the layer in make_app(), so whoever may read
  // an answer may also cause the run.
  return qy::http::CrossOrigin::from_setting(qy::http::kPasteServerPages).with_hosts(app.hosts);
}

// Every path this program answers takes GET (and HEAD, which reaches
// handle() as GET).
static bool known_path(std::string_view path) {
  // Decides between 405 and 404 for other methods. A new route in handle() has to be added here as
  // well.
  for (std::string_view p : {"/", "/api/health", "/health", "/ui", "/dashboard", "/api/state", "/api/plan",
                             "/api/tile-tasks", "/api/agents", "/api/narrative", "/api/unregistered"})
    if (path == p) return true;
  return false;
}

// Paths are compared whole, so "/api/state/" is 404.
Response handle(const App& app, Request& req) {
  const std::string& path = req.path;
  auto not_found = [&] { return json_response(404, json{{"error", "not found"}, {"path", path}}); };
  if (req.method != "GET") {
    // A known path asked with a method it lacks is 405 naming the ones it has.
    if (req.method == "HEAD" || !known_path(path)) return not_found();
    Response refused = json_response(405, json{{"error", "method not allowed"}, {"path", path}});
    refused.set_header("Allow", "GET, HEAD");
    return refused;
  }
  // Lets the planner run ask whether the client has left. It holds req by reference and must not
  // outlive this call.
  auto gone = [&req] { return req.peer_gone(); };
  auto run = [&] { return run_planner(app.planner, gone); };
  // A new route that runs the planner has to be listed here, or it gets neither the cross-site
  // check nor the look for the program.
  const bool planned = path == "/ui" || path == "/dashboard" || path == "/api/state" || path == "/api/plan" ||
                       path == "/api/tile-tasks" || path == "/api/agents";
  // A page elsewhere must not make the browser run the planner: the
  // cross-origin layer only hides the answer, after the run.
  if (planned && qy::http::is_cross_site(req, allowed_origins(app))) {
    if (path.starts_with("/api/")) return json_response(403, json{{"error", "cross-site request refused"}});
    // Dereferenced without a test because is_cross_site() has just said yes to the same request
    // and origins.
    return *qy::http::refuse_cross_site(req, allowed_origins(app));
  }
  // Asked only for planner routes, so health and narrative answer without a planner.
  const std::optional<std::string> lack = planned ? planner_lack(app) : std::nullopt;
  // "/health" as well, where every other program of the host answers.
  if (path == "/" || path == "/api/health" || path == "/health") {
    return json_response(200, json{{"status", "up"},
                                   {"tile", "goap-planner"},
                                   {"version", "0.1.0"},
                                   {"port", app.port},
                                   {"endpoints", {"/api/state", "/api/plan", "/api/tasks", "/api/tile-tasks",
                                                  "/api/narrative", "/api/unregistered", "/api/agents", "/"}}});
  }
  if (path == "/ui" || path == "/dashboard") {
    // The page stays 200 and carries the reason inside the report, so the narrative boxes still
    // show; the API routes answer 503.
    const json report = lack ? json{{"error", *lack}} : parse_enriched(run());
    return Response::html(200, dashboard_page(report, app.load_narrative(), app.load_narrative()));
  }
  if (path == "/api/state") {
    if (lack) return json_response(503, json{{"error", *lack}, {"raw", ""}});
    const auto out = run();
    json doc = parse_enriched(out);
    // Added after parsing, beside the report's members. Without output it is "" and the status is
    // still 200.
    doc["raw"] = out ? first_chars(*out, 2000) : std::string();
    return json_response(200, doc);
  }
  if (path == "/api/plan") {
    if (lack) return json_response(503, json{{"error", *lack}, {"plan", json::array()}, {"raw", ""}, {"total", ""}});
    auto traced = run_planner_traced(app.planner, gone);
    // A plan that ran out of time is no empty plan: say so.
    if (traced.timed_out)
      return json_response(504, json{{"error", *traced.timed_out}, {"plan", json::array()}, {"raw", ""}, {"total", ""}});
    const auto& out = traced.report;
    // No output without a timeout keeps the usual members, empty.
    if (!out) return json_response(200, json{{"plan", json::array()}, {"raw", ""}, {"total", ""}});
    const json doc = parse_enriched(out);
    std::string total;
    std::string_view rest = *out;
    // Looks for the first line that begins with "Total:" once trimmed and keeps it whole, as
    // "Total: 3". The last line is tested before the loop ends, even without a line feed.
    for (;;) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      const std::string_view t = trim_unicode(line);
      if (line.find("GOAP Plan") == std::string_view::npos && t.starts_with("Total:")) {
        total = std::string(t);
        break;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return json_response(200, json{{"plan", member_or(doc, "plan", json::array())},
                                   {"raw", first_chars(*out, 1000)},
                                   {"total", total}});
  }
  if (path == "/api/tile-tasks") {
    if (lack)
      return json_response(503, json{{"error", *lack}, {"tile_tasks", json::array()}, {"count", 0}, {"total_cost", 0}});
    const json doc = parse_enriched(run());
    json tasks = member_or(doc, "tile_tasks", json::array());
    // The fallback covers only an absent member; this covers one of another type, so that size()
    // below counts tasks.
    if (!tasks.is_array()) tasks = json::array();
    // Costs that are missing, fractional or above INT64_MAX are left out. The unsigned test has to
    // precede get(), which would turn such a number negative.
    std::int64_t total = 0;
    for (const auto& t : tasks)
      if (auto c = member_or(t, "cost", nullptr); c.is_number_integer() &&
                                                  (c.is_number_unsigned() ? c.get<std::uint64_t>() <= INT64_MAX : true))
        total += c.get<std::int64_t>();
    return json_response(200, json{{"tile_tasks", tasks}, {"count", tasks.size()}, {"total_cost", total}});
  }
  if (path == "/api/agents") {
    if (lack) return json_response(503, json{{"error", *lack}, {"agents", json::array()}, {"processes", json::array()}});
    const json doc = parse_enriched(run());
    return json_response(200, json{{"agents", member_or(doc, "agents", json::array())},
                                   {"processes", member_or(doc, "processes", json::array())}});
  }
  if (path == "/api/narrative") {
    auto n = app.load_narrative();
    if (!n) return json_response(404, json{{"error", "narrative not generated. Run: tarquel-planner narrate"}});
    // An object gives its names, sorted; an array passes as it is; anything else leaves [].
    json agents = json::array();
    const json a = member_or(*n, "agents", nullptr);
    if (a.is_object()) {
      for (const auto& [k, _] : a.items()) agents.push_back(k);
    } else if (a.is_array()) {
      agents = a;
    }
    json sections = json::array();
    // Reads the file again for its text, which the parsed form no longer has. At most ten names
    // are listed, while sections_count counts them all.
    if (auto text = app.narrative_text()) {
      auto names = object_keys_in_order(*text);
      for (std::size_t k = 0; k < names.size() && k < 10; ++k) sections.push_back(names[k]);
    }
    return json_response(200, json{{"agents", agents},
                                   {"overlaps_count", size_of(member_or(*n, "overlaps", nullptr))},
                                   {"sections_count", size_of(member_or(*n, "sections", nullptr))},
                                   {"unregistered_count", size_of(member_or(*n, "unregistered_tasks", nullptr))},
                                   {"top_overlaps", first_of(member_or(*n, "overlaps", nullptr), 5)},
                                   {"top_sections", sections},
                                   {"total_chats", member_or(*n, "total_chats", nullptr)}});
  }
  if (path == "/api/unregistered") {
    auto n = app.load_narrative();
    if (!n) return json_response(404, json{{"error", "narrative not generated"}});
    const json tasks = member_or(*n, "unregistered_tasks", nullptr);
    // The count is the full number even where the list is cut: 25 tasks give count 25 and 20
    // entries.
    return json_response(200, json{{"count", tasks.is_array() ? tasks.size() : 0}, {"tasks", first_of(tasks, 20)}});
  }
  return not_found();
}

qy::http::App make_app(std::shared_ptr<const App> app) {
  qy::http::Router r(qy::http::RouterOptions::satellite());
  // No route is registered, so handle() decides on paths and methods itself. The captured shared
  // pointer keeps the settings alive as long as the router.
  r.fallback([app](Request& req) { return handle(*app, req); });
  // Any page on the web could read the agents and processes under "*".
  // The paste server's goap card reads the API from its own pages.
  return qy::http::App(std::move(r), allowed_origins(*app));
}

}  // namespace aimwright
