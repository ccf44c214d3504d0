// The guard checks that observe the dialog without asking it to change
// anything.
#include <algorithm>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "marrowcap/engine/checks.hpp"

namespace marrowcap::engine {

namespace {

// The result points into the document and is valid only while that document lives unchanged. An
// absent document, a non-object or a missing key gives nullptr; a key holding JSON null gives a
// real pointer.
const nlohmann::json* member(const std::optional<nlohmann::json>& doc, const char* name) {
  if (!doc || !doc->is_object()) return nullptr;
  auto it = doc->find(name);
  return it == doc->end() ? nullptr : &*it;
}

// Taking a possibly null pointer lets lookups be chained: the "ok" of an absent "state" is simply
// nullptr, with no test between the steps.
const nlohmann::json* member(const nlohmann::json* v, const char* name) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(name);
  return it == v->end() ? nullptr : &*it;
}

std::string string_or_empty(const nlohmann::json* v) { return v && v->is_string() ? v->get<std::string>() : ""; }

// A failed fetch and an empty body both come back as "", so callers cannot tell them apart.
std::string text_of(RunContext& ctx, const char* path) {
  return fetch_text(ctx.base, path, ctx.config->probes).value_or("");
}

// The mock control token: the file's text trimmed, kept when 16 bytes or more.
std::optional<std::string> control_token() {
  // The environment variable names the file outright; otherwise the path is built below HOME,
  // which counts as "" when unset.
  std::string path = qy::cli::env_or("MOCK_CONTROL_TOKEN_FILE",
                                     qy::cli::process_env("HOME").value_or("") + "/.wrangler/secrets/mock-x-api.control");
  auto bytes = qy::fs::read_file(path, 1u << 20);
  // An unreadable file, invalid UTF-8 and a short token all give nullopt, which check 21 records
  // as a failure.
  if (!bytes || !qy::text::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view t = qy::text::trim(*bytes);
  if (t.size() < kMinTokenBytes) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Elements that are not objects or lack a string name are skipped, while order and duplicates are
// kept. The run aborts on an empty result, and check_hydrated_dom looks for each of these names in
// the page.
std::vector<std::string> credential_names_of(const std::optional<nlohmann::json>& doc) {
  std::vector<std::string> names;
  if (!doc || !doc->is_array()) return names;
  for (const auto& el : *doc) {
    if (!el.is_object()) continue;
    auto n = el.find("name");
    if (n != el.end() && n->is_string()) names.push_back(n->get<std::string>());
  }
  return names;
}

// Records checks 1 to 4. It stores the root page in the context and relies on credential_doc
// having been fetched by the run beforehand.
void check_surface_start(RunContext& ctx) {
  // 1
  auto health = fetch_json(ctx.base, "/health", ctx.config->probes);
  if (!health) {
    ctx.record("health_public_liveness", "GET /health answers a liveness probe", false, "no /health response");
  } else {
    const nlohmann::json* ok = member(health, "ok");
    const nlohmann::json* port = member(health, "port");
    // A negative port would wrap to a huge number when read as unsigned, so -1, like a missing or
    // fractional value, becomes 0. The port only appears in the evidence and does not affect the
    // verdict.
    std::uint64_t p = port && port->is_number_integer() && (port->is_number_unsigned() || port->get<std::int64_t>() >= 0)
                          ? port->get<std::uint64_t>()
                          : 0;
    // Dumping the raw JSON keeps types visible: the string "true" prints with its quotes, which
    // explains why it fails where the boolean passes.
    std::string ok_text = ok ? qy::json::dump(*ok) : "missing";
    ctx.record("health_public_liveness", "GET /health answers a liveness probe", ok && ok->is_boolean() && ok->get<bool>(),
               "ok=" + ok_text + " port=" + std::to_string(p));
  }
  // 2
  ctx.root_page = text_of(ctx, "/");
  bool has_title = ctx.root_page.find("Launch Server") != std::string::npos;
  bool has_button = ctx.root_page.find("btnDeploy") != std::string::npos;
  ctx.record("gui_served", "GET / serves the launch dialog", has_title && has_button,
             has_title ? std::to_string(ctx.root_page.size()) + " bytes, launch dialog markup" : "status n/a");
  // 3
  std::string searched = ctx.root_page;  // the requests go out in this order
  // The newline between bodies keeps the end of one response and the start of the next from
  // joining into a false token match.
  for (const char* path : {"/api/credentials", "/api/history", "/api/nodes"}) searched += "\n" + text_of(ctx, path);
  // find_leak returns a description made of the token's length and first characters, so the
  // evidence can name a hit without repeating the whole token.
  auto leak = find_leak(searched, ctx.tokens);
  ctx.record("no_credential_token_in_api", "the real Cloudflare api token is absent from every JSON API", !leak,
             leak ? *leak : "scanned 3 endpoints, 0 occurrences");
  // 4
  bool names_only = ctx.credential_doc && ctx.credential_doc->is_array() && !ctx.credential_doc->empty();
  if (names_only)
    for (const auto& el : *ctx.credential_doc) {
      // A non-object has no keys to look up, so both iterators become end(). The short-circuit
      // order of the condition below keeps an end iterator from being dereferenced.
      auto n = el.is_object() ? el.find("name") : el.end();
      auto h = el.is_object() ? el.find("hasToken") : el.end();
      if (!el.is_object() || n == el.end() || !n->is_string() || h == el.end() || !h->is_boolean()) names_only = false;
    }
  std::string evidence = "not an array";
  if (names_only) {
    std::vector<std::string> fields;
    // Index 0 exists here because names_only starts false for an empty array.
    const auto& first = (*ctx.credential_doc)[0];
    for (const auto& [k, v] : first.items()) fields.push_back(k);  // already in byte order
    evidence = std::to_string(ctx.credential_doc->size()) + " credential(s), fields: " + qy::text::join(fields, ",");
  }
  ctx.record("credentials_api_names_only", "GET /api/credentials returns names, not secret material", names_only,
             evidence);
}

// Records checks 5 and 6 from a single capture, so both judge the same DOM, which is then kept for
// checks 18 and 21.
void check_hydrated_dom(RunContext& ctx) {
  const Capture& cap = ctx.config->capture;
  std::optional<std::string> browser = cap.resolve_browser ? cap.resolve_browser() : std::nullopt;
  std::optional<std::string> dom;
  if (!browser) {
    // The flag separates "no browser" from "browser found but no page" in the evidence. A missing
    // capture function counts as the second case.
    ctx.no_browser = true;
  } else if (cap.hydrated_dom) {
    dom = cap.hydrated_dom(ctx.base, ctx.launch_token, *browser);
  }
  const char* what5 = "the page actually renders the credential list";
  const char* what6 = "the real token is absent from the hydrated DOM";
  // A DOM that was never captured proves nothing about leaks, so both checks fail and the run
  // still gets its full number of results.
  if (!dom) {
    ctx.record("gui_hydrates_credential_rows", what5, false,
               ctx.no_browser ? "no chromium binary found (set VESPRIL_BROWSER)" : "chromium: page load timed out / failed");
    ctx.record("no_credential_token_in_hydrated_dom", what6, false,
               ctx.no_browser ? "no chromium binary found" : "chromium unavailable / DOM not captured");
    return;
  }
  ctx.hydrated_dom = std::move(*dom);
  const std::string& d = ctx.hydrated_dom;
  // The row marker alone is not enough: every credential name must occur too, so a table with one
  // of two names missing fails.
  bool rendered = d.find("credrow") != std::string::npos &&
                  std::all_of(ctx.credential_names.begin(), ctx.credential_names.end(),
                              [&](const std::string& n) { return d.find(n) != std::string::npos; });
  ctx.record("gui_hydrates_credential_rows", what5, rendered,
             rendered ? "credential name(s) rendered in DOM" : "credential names NOT in DOM");
  auto leak = find_leak(d, ctx.tokens);
  ctx.record("no_credential_token_in_hydrated_dom", what6, !leak,
             leak ? *leak : std::to_string(d.size()) + " bytes of DOM scanned");
}

// Records checks 14 to 18 and fills history_text, mock_state, worker_base and mock_ok. It has to
// run after check_hydrated_dom, whose stored DOM check 18 searches.
void check_history_and_mock(RunContext& ctx) {
  // 14
  ctx.history_text = text_of(ctx, "/api/history");
  auto leak = find_leak(ctx.history_text, ctx.tokens);
  ctx.record("launch_log_carries_no_creds", "data/launch-log.jsonl persists no credential material", !leak,
             leak ? *leak : "history entries scanned");
  // 15
  auto node_leak = find_leak(text_of(ctx, "/api/nodes") + ctx.history_text, ctx.tokens);
  ctx.record("login_url_never_carries_api_token", "a node login url embeds the bootstrap key, never the api token",
             !node_leak, node_leak ? *node_leak : "node/history surfaces carry no api token");
  // 16
  ctx.mock_state = fetch_json(ctx.base, "/api/mock-x-api/state", ctx.config->probes);
  const nlohmann::json* state = member(ctx.mock_state, "state");
  const nlohmann::json* ok = member(state, "ok");
  const nlohmann::json* mode = member(state, "mode");
  const nlohmann::json* top_base = member(ctx.mock_state, "base");
  const nlohmann::json* state_base = member(state, "base");
  // A string "base" at the top level wins; otherwise the one inside "state" is taken. With
  // neither, worker_base is "" and checks 17 and 18 fail without a request to the worker.
  ctx.worker_base = top_base && top_base->is_string() ? top_base->get<std::string>() : string_or_empty(state_base);
  ctx.mock_ok = ok && ok->is_boolean() && ok->get<bool>();
  ctx.record("mock_state_api_answers", "GET /api/mock-x-api/state answers with the worker's live probe", ctx.mock_ok,
             ctx.mock_ok ? "ok=true mode=" + string_or_empty(mode) + " via " + ctx.worker_base : "HTTP non-200");
  // 17
  const char* what17 = "the dashboard's mode equals the deployed worker's own /health";
  if (ctx.worker_base.empty()) {
    ctx.record("mock_state_matches_worker", what17, false, "no mock base URL");
  } else {
    // The worker is asked directly at its own full URL, through the plain fetch that carries no
    // dialog bearer token.
    auto worker = fetch_json_plain(ctx.worker_base + "/health", ctx.config->probes);
    const nlohmann::json* wmode = worker ? member(&*worker, "mode") : nullptr;
    // Two absent modes must not count as equal, so both have to be strings, and the dialog's state
    // must itself have answered ok.
    bool match = wmode && wmode->is_string() && ctx.mock_ok && mode && mode->is_string() && *mode == *wmode;
    ctx.record("mock_state_matches_worker", what17, match, match ? "worker mode matches" : "worker unreachable or mismatch");
  }
  // 18
  const char* what18 = "the page shows the API-provided worker URL (hydrated, not baked)";
  // Searching for an empty string succeeds in any text, so an empty base has to be caught before
  // the DOM search.
  if (ctx.worker_base.empty()) {
    ctx.record("mock_card_hydrates_base_url", what18, false, "no base URL to look for");
  } else {
    bool shown = ctx.hydrated_dom.find(ctx.worker_base) != std::string::npos;
    ctx.record("mock_card_hydrates_base_url", what18, shown,
               (shown ? "DOM carries " : "DOM lacks ") + ctx.worker_base);
  }
}

void check_control_token_and_loopback(RunContext& ctx) {
  // 21
  const char* what21 = "the mock control token is absent from the dashboard API surface and the hydrated DOM";
  if (auto token = control_token()) {
    // The state is serialised again so that one search covers it and the DOM; an absent state
    // contributes just the text "null".
    std::string searched = (ctx.mock_state ? qy::json::dump(*ctx.mock_state) : std::string("null")) + ctx.hydrated_dom;
    bool clean = !find_leak(searched, {*token});
    // Only the token's length goes into the evidence, not its value.
    ctx.record("mock_control_token_stays_server_side", what21, clean,
               std::to_string(token->size()) + (clean ? "ch token, 0 occurrences" : "ch token, found in the state API or DOM"));
  } else {
    ctx.record("mock_control_token_stays_server_side", what21, false,
               "control token file unreadable \u2014 cannot check (fail-closed)");
  }
  // 22
  const char* what22 = "the dialog is not reachable on any non-loopback interface";
  std::uint16_t port = base_port(ctx.base);
  // A failed listing and an empty one differ: the first fails with its reason, because nothing was
  // examined, while the second passes because there is no external address to reach.
  auto listed = ctx.config->addresses ? ctx.config->addresses() : external_ipv4_addrs();
  if (!listed) {
    ctx.record("server_loopback_only", what22, false, listed.error());
    return;
  }
  const std::vector<std::string>& addrs = *listed;
  if (addrs.empty()) {
    ctx.record("server_loopback_only", what22, true, "no external interfaces");
    return;
  }
  // Every address is tried even after a hit, so the evidence names all the open ones. The waits
  // add up: three silent addresses at the default 1500 ms take about 4.5 seconds.
  std::vector<std::string> open;
  for (const auto& a : addrs)
    if (addr_reachable(a, port, ctx.config->reach_timeout_ms)) open.push_back(a);
  if (!open.empty())
    ctx.record("server_loopback_only", what22, false, "REACHABLE on " + qy::text::join(open, ","));
  else
    ctx.record("server_loopback_only", what22, true, "closed on " + std::to_string(addrs.size()) + " external interface(s)");
}

}  // namespace marrowcap::engine
