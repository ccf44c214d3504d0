// lean-ctx: every action asks the tool server (and the pool) afresh.
#include "server/cards_data/lean_ctx.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_data/kit.hpp"
#include "server/cards_data/quarvis.hpp"

namespace quillory::plugins::lean_ctx {

using namespace quillory::cards;

namespace {

const Declaration kDecl{"lean-ctx", "0.3.0", "Lean-ctx agent context — live MCP tools, calls, and pool snapshots",
                        "lean_ctx", {"detect", "tools_list", "call", "session_status", "snapshot"}};

constexpr std::string_view kDefaultSnapshotPath = "lean-ctx/status/latest";

std::atomic<std::uint16_t> g_pool_port{kPoolPort};

PluginOutput failed(std::string text) { return PluginOutput{{"status", "error"}, {"output", std::move(text)}}; }

std::string string_member(const nlohmann::json& v, std::string_view key, std::string_view fallback) {
  if (!v.is_object()) return std::string(fallback);
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// The first line of a description: up to "\n", one trailing "\r" dropped.
std::string first_line(const nlohmann::json& tool) {
  std::string d = string_member(tool, "description", "");
  std::string_view line(d);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

PluginOutput tools_list_action() {
  auto tools = tools_list();
  if (!tools) return failed(tools.error());
  std::string text = fmt::format("{} tools, from tools/list:\n", tools->size());
  for (const auto& t : *tools)
    text += fmt::format("- {}: {}\n", string_member(t, "name", "?"), ellipsis(first_line(t), 90));
  return PluginOutput{{"status", "ok"}, {"output", clip(text)}};
}

PluginOutput call_action(const PluginInput& in) {
  const std::string tool = param_or(in, "tool", "");
  if (qy::text::trim(tool).empty())
    return failed("call needs a tool name; tools_list shows the ones lean-ctx has");
  nlohmann::json arguments = nlohmann::json::object();
  const std::string args = param_or(in, "args", "");
  if (!args.empty()) {
    auto parsed = qy::json::parse(args);
    if (!parsed) return failed("args is not JSON: " + parsed.error());
    arguments = std::move(*parsed);
  }
  nlohmann::json params = nlohmann::json::object();
  params["arguments"] = std::move(arguments);
  params["name"] = tool;
  auto r = mcp_rpc("tools/call", params);
  if (!r) return PluginOutput{{"tool", tool}, {"status", "error"}, {"output", r.error()}};
  bool is_error = false;
  if (r->is_object())
    if (auto e = r->find("isError"); e != r->end() && e->is_boolean()) is_error = e->get<bool>();
  return PluginOutput{{"tool", tool}, {"status", is_error ? "error" : "ok"}, {"output", clip(tool_result_text(*r))}};
}

std::string blocks_text(const nlohmann::json& health) {
  if (!health.is_object()) return "?";
  auto it = health.find("blocks");
  if (it == health.end() || !it->is_number_integer()) return "?";
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  auto v = it->get<std::int64_t>();
  return v >= 0 ? std::to_string(v) : "?";
}

PluginOutput session_status_action() {
  auto init = initialize();
  if (!init) return failed(init.error());
  nlohmann::json info = init->is_object() && init->contains("serverInfo") ? (*init)["serverInfo"] : nlohmann::json();
  auto tools = tools_list();
  std::string text = fmt::format("lean-ctx {} ({})\nprotocol: {}\nendpoint: {}\ntools: {}\n",
                                 string_member(info, "version", "?"), string_member(info, "name", "?"),
                                 string_member(*init, "protocolVersion", "?"), endpoint(),
                                 tools ? std::to_string(tools->size()) : std::string("unreachable"));
  auto health = pool_health();
  if (health)
    text += fmt::format("shmem pool: {} at {}:{} : {} blocks\n", string_member(*health, "status", "?"), kPoolHost,
                        pool_port(), blocks_text(*health));
  else
    text += fmt::format("shmem pool: unreachable ({})\n", health.error());
  return PluginOutput{{"status", "ok"}, {"output", clip(text)}};
}

std::int64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

PluginOutput snapshot_action(const PluginInput& in) {
  std::string path(qy::text::trim(param_or(in, "path", "")));
  if (path.empty()) path = kDefaultSnapshotPath;
  if (!path.starts_with(std::string(kSnapshotRoot) + "/") || path.find("..") != std::string::npos)
    return failed(fmt::format("snapshot path must be under {}/, not {}", kSnapshotRoot, path));
  auto init = initialize();
  if (!init) return failed(init.error());
  auto tools = tools_list();
  if (!tools) return failed(tools.error());
  auto health = pool_health();

  nlohmann::json doc = nlohmann::json::object();
  doc["mcp"] = std::move(*init);
  doc["measured_unix"] = unix_seconds();
  doc["plugin"] = {{"name", std::string(kDecl.name)}, {"version", std::string(kDecl.version)}};
  nlohmann::json shmem = nlohmann::json::object();
  shmem["endpoint"] = fmt::format("{}:{}", kPoolHost, pool_port());
  if (health)
    shmem["health"] = std::move(*health);
  else
    shmem["health"] = {{"error", health.error()}};
  doc["shmem"] = std::move(shmem);
  doc["tools"] = nlohmann::json::array();
  for (auto& t : *tools) doc["tools"].push_back(std::move(t));
  const std::string bytes = qy::json::dump(doc, qy::json::Style::pretty);

  auto stored = pool_put(path, bytes);
  if (!stored) return failed(stored.error());
  return PluginOutput{{"status", "ok"},
                      {"output", fmt::format("stored {} B of live state at {}\nas cid {}\n", stored->first, path,
                                             stored->second)}};
}

class LeanCtxPlugin : public DeclaredPlugin {
 public:
  LeanCtxPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      // The stored header and sheaf section are not the paste's text.
      bool hit = is_lean_ctx(card_text_of(in.content));
      PluginOutput out{{"is_lean_ctx", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_lean_ctx_tile_html(in.id, base_path_of(in));
      return out;
    }
    if (action == "tools_list") return tools_list_action();
    if (action == "call") return call_action(in);
    if (action == "session_status") return session_status_action();
    if (action == "snapshot") return snapshot_action(in);
    return unknown_action(action);
  }
};

}  // namespace

std::uint16_t pool_port() { return g_pool_port.load(); }
void set_pool_port(std::uint16_t port) { g_pool_port = port; }

bool is_lean_ctx(std::string_view text) { return contains_any(text, {"lean-ctx", "lean_ctx", "ctx_"}); }

std::expected<nlohmann::json, std::string> pool_health() {
  auto r = http("GET", kPoolHost, pool_port(), "/health", std::nullopt, std::nullopt);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->status != 200) return std::unexpected(fmt::format("HTTP {}", r->status));
  auto v = qy::json::parse(r->body);
  if (!v) return std::unexpected("unparseable /health: " + v.error());
  return std::move(*v);
}

std::string tool_result_text(const nlohmann::json& result) {
  std::string text;
  if (result.is_object())
    if (auto c = result.find("content"); c != result.end() && c->is_array())
      for (const auto& item : *c) {
        if (!item.is_object()) continue;
        if (auto t = item.find("text"); t != item.end() && t->is_string()) {
          if (!text.empty()) text += '\n';
          text += t->get<std::string>();
        } else if (auto ty = item.find("type"); ty != item.end() && ty->is_string()) {
          text += fmt::format("[{} content omitted]", ty->get<std::string>());
        }
      }
  if (!text.empty()) return text;
  return qy::json::dump(result, qy::json::Style::pretty);
}

std::string clip(std::string_view text) {
  if (text.size() <= kOutputCap) return std::string(text);
  return fmt::format("{}\n… truncated at {} B", qy::text::cut_bytes(text, kOutputCap), kOutputCap);
}

std::expected<std::pair<std::size_t, std::string>, std::string> pool_put(std::string_view path, std::string_view bytes) {
  auto r = quarvis::run({"--pool", "data3_sessions", "put", std::string(path), "lean-ctx plugin snapshot"},
                        std::string(bytes));
  if (!r) {
    const auto& f = r.error();
    if (f.kind == quarvis::Failure::Kind::not_runnable) return std::unexpected(fmt::format("cannot run {}: {}", f.program, f.os_text));
    return std::unexpected(f.message);
  }
  if (!r->status.success()) {
    std::string err = qy::text::utf8_lossy(r->err);
    return std::unexpected(
        fmt::format("pool put failed ({}): {}", r->status.describe(), ellipsis(qy::text::trim(err), 300)));
  }
  std::string out = qy::text::utf8_lossy(r->out);
  std::string cid(qy::text::trim(out));
  if (cid.empty()) return std::unexpected(std::string("pool put printed no cid"));
  return std::pair<std::size_t, std::string>(bytes.size(), std::move(cid));
}

std::string render_lean_ctx_tile_html(std::string_view id, std::string_view base_path) {
  const std::string h = card_escape(id), a = card_escape(attr_js(id));
  constexpr std::string_view kButton =
      "style=\"background:#4cc9f0;color:#1a1a2e;border:none;padding:6px 12px;border-radius:4px;cursor:pointer\"";
  constexpr std::string_view kInput =
      "style=\"padding:6px;background:#0f0f1e;color:#eee;border:1px solid #444;border-radius:4px\"";
  return fmt::format(
      "<div class=\"lean-ctx-tile\" style=\"background:#1a1a2e;border:1px solid #4cc9f0;border-radius:8px;"
      "padding:15px;margin:10px 0;font-family:monospace;color:#eee\">\n"
      "<h3 style=\"color:#4cc9f0;margin:0 0 10px 0\">\U0001F9E0 Lean-ctx Context</h3>\n"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap;margin-bottom:8px\">\n"
      "<button class=\"lean-ctx-btn\" onclick=\"runLeanCtx('{1}','tools_list')\" {2}>\U0001F4CB Tools</button>\n"
      "<button class=\"lean-ctx-btn\" onclick=\"runLeanCtx('{1}','call')\" {2}>\U0001F527 Call Tool</button>\n"
      "<button class=\"lean-ctx-btn\" onclick=\"runLeanCtx('{1}','session_status')\" {2}>\U0001F4CA Status</button>\n"
      "<button class=\"lean-ctx-btn\" onclick=\"runLeanCtx('{1}','snapshot')\" {2}>\U0001F5C4 Snapshot</button>\n"
      "</div>\n"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap\">\n"
      "<input type=\"text\" id=\"lean-ctx-tool-{0}\" placeholder=\"tool, e.g. ctx_tools\" {3}>\n"
      "<input type=\"text\" id=\"lean-ctx-args-{0}\" placeholder=\"{{&quot;action&quot;:&quot;status&quot;}}\" {3}>\n"
      "<input type=\"text\" id=\"lean-ctx-path-{0}\" value=\"lean-ctx/status/latest\" "
      "title=\"pool path for Snapshot; must stay under lean-ctx/status/\" {3}>\n"
      "</div>\n"
      "<pre id=\"lean-ctx-output-{0}\" style=\"display:none;max-height:300px;overflow:auto;font-size:12px;"
      "white-space:pre-wrap;margin-top:10px\"></pre>\n</div>\n"
      "<script>\nfunction runLeanCtx(id, action) {{\n  const base = {4};\n"
      "  const out = document.getElementById('lean-ctx-output-' + id);\n  if (!out) return;\n"
      "  out.style.display = 'block';\n  out.textContent = '\u23F3 Running...';\n"
      "  const value = (what) => {{ const e = document.getElementById('lean-ctx-' + what + '-' + id); return e ? e.value : ''; }};\n"
      "  let body = {{action: action}};\n"
      "  if (action === 'call') body = {{action: action, tool: value('tool'), args: value('args')}};\n"
      "  else if (action === 'snapshot') body = {{action: action, path: value('path')}};\n"
      "  fetch(base + '/plugin/lean-ctx/' + encodeURIComponent(id), {{method: 'POST', headers: {{'Content-Type': "
      "'application/json'}}, body: JSON.stringify(body)}})\n"
      "    .then(r => r.json())\n"
      "    .then(d => {{ out.textContent = (d.status === 'ok' ? '\u2705 OK\\n' : '\u274C Error\\n') + (d.output || ''); }})\n"
      "    .catch(e => {{ out.textContent = '\u274C ' + e; }});\n}}\n</script>\n",
      h, a, kButton, kInput, script_js(base_path));
}

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<LeanCtxPlugin>(); }

}  // namespace quillory::plugins::lean_ctx
