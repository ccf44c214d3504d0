#include "server/federated/mcp_server.hpp"

#include <exception>

#include "lib/crypto/crypto.hpp"
#include "lib/http/body.hpp"
#include "lib/json/record.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "server/federated/self_call.hpp"
#include "server/tiles/providers.hpp"

namespace quillory::mcp_server {

using nlohmann::json;

namespace {

// The id is kept as the text it was written in, once it reads as a value:
// 1e2 must come back as 1e2, not as the number the parser made of it.
bool read_id_text(qy::json::Reader& r, std::string& out) {
  r.peek();
  const std::size_t from = r.offset();
  json checked;
  if (!r.read_value(checked)) return false;
  out.assign(r.text().substr(from, r.offset() - from));
  return true;
}

void write_id_text(qy::json::Writer& w, const std::string& text) { w.raw(text); }

// A value whose objects, at every depth, name each member once: a repeated
// key inside params or arguments is refused as at the top level.
bool read_unrepeated(qy::json::Reader& r, json& out) {
  const auto kind = r.peek();
  if (kind == qy::json::Kind::object) {
    if (!r.begin_object()) return false;
    out = json::object();
    std::string_view k;
    while (r.next_key(k)) {
      std::string key(k);
      if (out.contains(key)) {
        r.fail_here(qy::json::detail::duplicate_field_text(key));
        break;
      }
      json e;
      if (!r.colon() || !read_unrepeated(r, e)) break;
      out[key] = std::move(e);
    }
    return r.end_object();
  }
  if (kind == qy::json::Kind::array) {
    if (!r.begin_array()) return false;
    out = json::array();
    while (r.next_element()) {
      json e;
      if (!read_unrepeated(r, e)) break;
      out.push_back(std::move(e));
    }
    return r.end_array();
  }
  return r.read_value(out);
}

// "[" then "{": an array of request objects, not the array form of one.
bool looks_like_batch(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '[') return false;
  auto second = text.find_first_not_of(" \t\r\n", first + 1);
  return second != std::string_view::npos && text[second] == '{';
}

// params: absent and null alike.
bool read_params(qy::json::Reader& r, std::optional<json>& out) {
  json v;
  if (!read_unrepeated(r, v)) return false;
  if (v.is_null()) out.reset();
  else out = std::move(v);
  return true;
}

void write_params(qy::json::Writer& w, const std::optional<json>& v) { w.raw(v ? qy::json::dump(*v) : "null"); }

// The first form refuses a message without "id"; in the dated form it is a
// notification (its id stays empty: a written id never is).
qy::json::Record<JsonRpcRequest> request_record_with(qy::json::Presence id) {
  return qy::json::Record<JsonRpcRequest>{
      "JsonRpcRequest",
      {
          qy::json::required("jsonrpc", &JsonRpcRequest::jsonrpc),
          qy::json::custom("id", &JsonRpcRequest::id, id,
                           qy::json::CustomFns<std::string>{read_id_text, write_id_text, nullptr, "any value"}),
          qy::json::required("method", &JsonRpcRequest::method),
          qy::json::custom("params", &JsonRpcRequest::params, qy::json::Presence::optional,
                           qy::json::CustomFns<std::optional<json>>{read_params, write_params, nullptr, "any value"}),
      },
      qy::json::ArrayForm::prefix};
}

const qy::json::Record<JsonRpcRequest>& request_record() {
  static const auto r = request_record_with(qy::json::Presence::required);
  return r;
}

const qy::json::Record<JsonRpcRequest>& dated_request_record() {
  static const auto r = request_record_with(qy::json::Presence::with_default);
  return r;
}

// The revision "initialize" asks for, when it asks for a dated one.
std::optional<std::string> asked_revision(const JsonRpcRequest& request) {
  if (request.method != "initialize" || !request.params || !request.params->is_object()) return std::nullopt;
  auto it = request.params->find("protocolVersion");
  if (it == request.params->end() || !it->is_string()) return std::nullopt;
  std::string asked = it->get<std::string>();
  if (!is_dated_revision(asked)) return std::nullopt;
  return asked;
}

// Tool text as the dated form gives it, members in the protocol's order.
nlohmann::ordered_json dated_tool_result(const json& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["type"] = "text";
  item["text"] = result.value("content", std::string());
  out["content"] = nlohmann::ordered_json::array({std::move(item)});
  out["isError"] = result.value("isError", false);
  return out;
}

constexpr std::string_view kRecentUri = "pastebin://recent";
// The version the first form answers in "initialize".
constexpr std::string_view kFirstForm = "0.1.0";

}  // namespace

std::expected<JsonRpcRequest, std::string> read_request(std::string_view text) {
  return request_record().read(text);
}

const std::vector<std::string_view>& known_revisions() {
  static const std::vector<std::string_view> known{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  return known;
}

bool is_dated_revision(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

std::string answered_revision(std::string_view asked) {
  for (auto known : known_revisions())
    if (known == asked) return std::string(known);
  return std::string(known_revisions().back());
}

namespace {

std::optional<std::string> known_revision(std::string_view text) {
  for (auto known : known_revisions())
    if (known == text) return std::string(known);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> header_revision(const qy::http::Request& req) {
  auto named = req.header("mcp-protocol-version");
  if (!named) return std::nullopt;
  return known_revision(*named);
}

std::optional<qy::http::Response> refuse_unknown_version(const qy::http::Request& req) {
  auto named = req.header("mcp-protocol-version");
  if (!named || *named == kFirstForm || known_revision(*named)) return std::nullopt;
  std::string spoken;
  for (auto known : known_revisions()) spoken += std::string(known) + ", ";
  spoken += std::string(kFirstForm) + " (the first form, also without the field)";
  const std::string out = answer_text(
      "null", std::unexpected(JsonRpcError{-32600, "Unsupported MCP-Protocol-Version \"" + std::string(*named) +
                                                       "\": this server speaks " + spoken +
                                                       "; send one of these, or leave the field out"}));
  return qy::http::Response::json(400, out);
}

std::string session_id(std::string_view revision) {
  return std::string(revision) + "." + qy::crypto::uuid_v4();
}

std::optional<std::string> session_revision(std::string_view id) {
  if (id.size() <= 11 || id[10] != '.') return std::nullopt;
  return known_revision(id.substr(0, 10));
}

Form request_form(const qy::http::Request& req) {
  if (auto named = header_revision(req)) return Form{std::move(named)};
  if (auto id = req.header("mcp-session-id")) return Form{session_revision(*id)};
  return Form{};
}

json handle_initialize(const Form& form) {
  return json{{"capabilities", {{"resources", json::object()}, {"tools", json::object()}}},
              {"protocolVersion", form.revision.value_or(std::string(kFirstForm))},
              {"serverInfo", {{"name", "quillory-mcp"}, {"version", "0.1.0"}}}};
}

json handle_tools_list(const Form& form) {
  const char* schema_name = form.dated() ? "inputSchema" : "input_schema";
  json tools = json::array();
  for (const auto& t : mcp_tools())
    tools.push_back(json{{"description", t.description}, {schema_name, t.input_schema}, {"name", t.name}});
  return json{{"tools", std::move(tools)}};
}

json handle_resources_list() {
  return json{{"resources",
               json::array({json{{"description", "List of recent paste entries"},
                                 {"mimeType", "application/json"},
                                 {"name", "Recent Pastes"},
                                 {"uri", kRecentUri}}})}};
}

std::expected<std::string, std::string> read_resource_uri(const std::optional<json>& params) {
  if (!params) return std::unexpected("Missing params");
  if (!params->is_object()) return std::unexpected("Missing URI");
  auto it = params->find("uri");
  if (it == params->end() || !it->is_string()) return std::unexpected("Missing URI");
  return it->get<std::string>();
}

bool is_known_resource(std::string_view uri) { return uri == kRecentUri; }

Outcome handle_resources_read(const std::optional<json>& params) {
  auto asked = read_resource_uri(params);
  if (!asked) return std::unexpected(std::move(asked.error()));
  const std::string uri = std::move(*asked);
  if (!is_known_resource(uri)) return std::unexpected("Unknown resource: " + uri);

  // The newest arrivals: the feed's listing, not a search with an empty query.
  auto answer = self_call({.url = base_url() + "/api/pastes?limit=20"});
  if (!answer) return std::unexpected("Request failed: " + answer.error().message);
  auto value = qy::json::parse(answer->body);
  if (!value) return std::unexpected("Parse failed: " + value.error());
  return json{{"contents", json::array({json{{"mimeType", "application/json"},
                                             {"text", qy::json::dump(*value, qy::json::Style::pretty)},
                                             {"uri", uri}}})}};
}

namespace {

template <class J>
std::string envelope(std::string_view id, const std::expected<J, JsonRpcError>& outcome) {
  std::string out;
  qy::json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.raw(id);
  if (outcome) {
    w.key("result");
    w.value(*outcome);
  } else {
    w.key("error");
    w.begin_object();
    w.key("code");
    w.i64(outcome.error().code);
    w.key("message");
    w.string(outcome.error().message);
    w.end_object();
  }
  w.end_object();
  return out;
}

}  // namespace

std::string answer_text(std::string_view id, const std::expected<json, JsonRpcError>& outcome) {
  return envelope(id, outcome);
}

namespace {

constexpr int kInvalidParams = -32602;
constexpr int kResourceNotFound = -32002;

std::unexpected<JsonRpcError> refused(int code, std::string text) {
  return std::unexpected(JsonRpcError{code, std::move(text)});
}

// "tools/call" in the dated form. A malformed call and an unknown tool are
// invalid params; arguments the tool's schema refuses are invalid params up
// to 2025-06-18, and from 2025-11-25 on a tool result with isError, so the
// model sees what to fix.
std::expected<nlohmann::ordered_json, JsonRpcError> dated_tools_call(const JsonRpcRequest& request,
                                                                      const CallContext& ctx, const Form& form) {
  auto call = read_tool_call(request.params);
  if (!call) return refused(kInvalidParams, std::move(call.error()));
  const McpToolDef* tool = find_tool(call->name);
  if (!tool) return refused(kInvalidParams, "Unknown tool: " + call->name);
  if (auto missing = missing_argument(*tool, call->arguments)) {
    if (*form.revision >= "2025-11-25") return dated_tool_result(tool_result(std::move(*missing), true));
    return refused(kInvalidParams, std::move(*missing));
  }
  auto o = run_tool(*call, ctx);
  if (!o) return refused(-32603, std::move(o.error()));
  return dated_tool_result(*o);
}

// "resources/read" in the dated form: params without a uri are invalid,
// a uri not served is the protocol's "resource not found".
std::expected<json, JsonRpcError> dated_resources_read(const JsonRpcRequest& request) {
  auto uri = read_resource_uri(request.params);
  if (!uri) return refused(kInvalidParams, std::move(uri.error()));
  if (!is_known_resource(*uri)) return refused(kResourceNotFound, "Unknown resource: " + *uri);
  auto o = handle_resources_read(request.params);
  if (!o) return refused(-32603, std::move(o.error()));
  return std::move(*o);
}

}  // namespace

std::string dispatch(const JsonRpcRequest& request, const CallContext& ctx, const Form& form) {
  auto failed = [](std::string text) { return std::unexpected(JsonRpcError{-32603, std::move(text)}); };
  std::expected<json, JsonRpcError> outcome;
  try {
    const std::string& m = request.method;
    Outcome o;
    if (m == "initialize") {
      o = handle_initialize(form);
    } else if (m == "tools/list") {
      o = handle_tools_list(form);
    } else if (m == "ping" && form.dated()) {
      o = json::object();
    } else if (m == "tools/call" && form.dated()) {
      return envelope(request.id, dated_tools_call(request, ctx, form));
    } else if (m == "resources/read" && form.dated()) {
      return envelope(request.id, dated_resources_read(request));
    } else if (m == "tools/call") {
      o = handle_tools_call(request.params, ctx);
    } else if (m == "resources/list") {
      o = handle_resources_list();
    } else if (m == "resources/read") {
      o = handle_resources_read(request.params);
    } else {
      outcome = std::unexpected(JsonRpcError{-32601, "Method not found: " + m});
      return answer_text(request.id, outcome);
    }
    if (o) outcome = std::move(*o);
    else outcome = failed(std::move(o.error()));
  } catch (const std::exception& e) {
    // Once the body was read the answer is an envelope, whatever happened.
    outcome = failed(std::string("internal error: ") + e.what());
  }
  return answer_text(request.id, outcome);
}

qy::http::Response mcp_handler(qy::http::Request& req) {
  if (auto refused = refuse_unknown_version(req)) return std::move(*refused);
  auto text = qy::http::json_text(req);
  if (!text) return std::move(text.error());
  Form form = request_form(req);
  auto request = form.dated() ? dated_request_record().read(*text) : read_request(*text);
  if (!request) {
    // Clients before the revision field still send notifications without
    // an id: those are accepted in the first form too.
    if (!form.dated()) {
      auto notice = dated_request_record().read(*text);
      if (notice && notice->id.empty() && notice->method.starts_with("notifications/"))
        return qy::http::Response::empty(202);
    }
    // A batch (an array of requests) is not the array form of one request.
    if (looks_like_batch(*text))
      return qy::http::refusal::json_deserialize("a batch is not accepted: send one request per POST");
    return qy::http::refusal::json_deserialize(request.error());
  }
  // A notification wants no answer; a written id is never empty text.
  if (form.dated() && request->id.empty()) return qy::http::Response::empty(202);
  if (auto asked = asked_revision(*request)) form.revision = answered_revision(*asked);
  CallContext ctx{tile_mount::caller_credentials(req)};
  auto answer = qy::http::Response::json(200, dispatch(*request, ctx, form));
  // The session carries the agreed revision to clients that send no
  // revision field on later requests.
  if (form.dated() && request->method == "initialize") answer.set_header("Mcp-Session-Id", session_id(*form.revision));
  return answer;
}

namespace {

qy::http::Response post_only() {
  auto refused = qy::http::Response::empty(405);
  refused.set_header("Allow", "POST");
  return refused;
}

}  // namespace

qy::http::Response mcp_get_handler(qy::http::Request& req) {
  if (auto refused = refuse_unknown_version(req)) return std::move(*refused);
  if (!request_form(req).dated()) return qy::http::Response::empty(404);
  return post_only();
}

qy::http::Response mcp_delete_handler(qy::http::Request&) { return post_only(); }

}  // namespace quillory::mcp_server
