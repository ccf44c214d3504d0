// The JSON-RPC tool server at POST "/mcp": one request per POST, one
// compact answer (jsonrpc, id, result | error), status 200 once the body
// was read. Five methods ("initialize", "tools/list", "tools/call",
// "resources/list", "resources/read"), six tools and one resource.
//
// Two answer forms, chosen per request: the first form ("0.1.0"), and the
// dated form of the protocol's dated revisions, chosen when "initialize"
// asks for a dated revision, the request's MCP-Protocol-Version field names
// a known one, or its Mcp-Session-Id is one a dated "initialize" gave. An
// MCP-Protocol-Version field naming a version not spoken here is answered
// 400 with the versions that are, before the body is read. The
// dated form adds "ping", names the schema "inputSchema", gives tool text
// as content items, answers errors with the revision's codes, and answers
// GET "/mcp" 405. No session is kept, so none can be ended: DELETE "/mcp"
// is 405 "Allow: POST" in either form. A notification (no id, a method under "notifications/")
// is answered 202 in either form.
//
// The paste tools are clients of the server's own routes at BASE_URL (see
// self_call.hpp); the flake tools call the flake analyser directly. A
// method ends in a result or a failure text, which becomes error -32603;
// an unknown method is -32601. Nothing is kept between requests: safe from
// any thread.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/openapi.hpp"

namespace quillory::mcp_server {

struct JsonRpcRequest {
  std::string jsonrpc;  // never checked
  std::string id;       // any value, kept as its JSON text and echoed unchanged
  std::string method;
  std::optional<nlohmann::json> params;  // absent and null alike
};

// The request body: an object, or the array [jsonrpc, id, method, params?].
std::expected<JsonRpcRequest, std::string> read_request(std::string_view text);

struct JsonRpcError {
  int code = -32603;
  std::string message;
};

// What a method or a tool gives: a result value or a failure text.
using Outcome = std::expected<nlohmann::json, std::string>;

// What the tools may take of the incoming request: the caller's
// credentials, passed on only to a loopback base (create_paste).
struct CallContext {
  std::map<std::string, std::string> credentials;
};

struct McpToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};

// The six tools, always in the same order.
const std::vector<McpToolDef>& mcp_tools();

// The answer form of one request: the first form, or a dated revision.
struct Form {
  std::optional<std::string> revision;  // set: the dated form
  bool dated() const { return revision.has_value(); }
};

// The dated revisions known, oldest first; "YYYY-MM-DD" is dated.
const std::vector<std::string_view>& known_revisions();
bool is_dated_revision(std::string_view text);
// The revision answered to a dated ask: itself when known, else the newest.
std::string answered_revision(std::string_view asked);
// The known revision the request's MCP-Protocol-Version field names.
std::optional<std::string> header_revision(const qy::http::Request& req);
// The 400 for an MCP-Protocol-Version field naming no version spoken here
// (a dated revision known, or "0.1.0", the first form's): a JSON-RPC error
// without id whose message names the field's value and the versions spoken.
std::optional<qy::http::Response> refuse_unknown_version(const qy::http::Request& req);
// The Mcp-Session-Id a dated "initialize" answers: the agreed revision, a
// dot and a random UUID. The id carries the revision itself, so nothing is
// kept per session and a restart loses none.
std::string session_id(std::string_view revision);
// The known revision a session id of that shape names.
std::optional<std::string> session_revision(std::string_view id);
// The form a request asks for before its body is read: the revision field's,
// else its session's, else the first form.
Form request_form(const qy::http::Request& req);

nlohmann::json handle_initialize(const Form& form = {});
nlohmann::json handle_tools_list(const Form& form = {});
nlohmann::json handle_resources_list();
Outcome handle_tools_call(const std::optional<nlohmann::json>& params, const CallContext& ctx);

// The parts of "tools/call", so the dated form can tell a malformed call, an
// unknown tool and arguments its schema refuses from a tool that failed.
struct ToolCall {
  std::string name;
  nlohmann::json arguments;  // the call's "arguments" object, or empty
};
// "Missing params" or "Missing tool name" when params name no tool.
std::expected<ToolCall, std::string> read_tool_call(const std::optional<nlohmann::json>& params);
const McpToolDef* find_tool(std::string_view name);
// "Missing '{name}' parameter" for the first required argument absent or of
// another kind than the tool's schema gives it (the tools' own text).
std::optional<std::string> missing_argument(const McpToolDef& tool, const nlohmann::json& args);
// The tool the call names; "Unknown tool: {name}" when there is none.
Outcome run_tool(const ToolCall& call, const CallContext& ctx);
Outcome handle_resources_read(const std::optional<nlohmann::json>& params);
// The uri "resources/read" asks for; "Missing params" or "Missing URI".
std::expected<std::string, std::string> read_resource_uri(const std::optional<nlohmann::json>& params);
bool is_known_resource(std::string_view uri);

// The answer envelope for one request, compact, members in their order;
// `id` is JSON text (the request's id as it was written).
std::string answer_text(std::string_view id, const std::expected<nlohmann::json, JsonRpcError>& outcome);
// Dispatch of one read request (the whole of the method table).
std::string dispatch(const JsonRpcRequest& request, const CallContext& ctx, const Form& form = {});

// Route body of POST "/mcp".
qy::http::Response mcp_handler(qy::http::Request& req);
// Route body of GET "/mcp": 405 with "Allow: POST" in the dated form (no
// event stream is offered), else the empty 404 of a path nothing serves.
qy::http::Response mcp_get_handler(qy::http::Request& req);
// Route body of DELETE "/mcp": 405 with "Allow: POST" (there is no session
// to end), in either form.
qy::http::Response mcp_delete_handler(qy::http::Request& req);

// The document's entries for POST, GET and DELETE "/mcp" (under the base
// path) and the JSON-RPC bodies they name.
std::vector<core::ApiPath> openapi_paths();
std::vector<core::ApiSchema> openapi_schemas();

// ---- the tools (arguments: the call's "arguments" object, or empty) -------

using Arguments = nlohmann::json;
Outcome handle_mcp_search(const Arguments& args);
Outcome handle_mcp_create_paste(const Arguments& args, const CallContext& ctx);
Outcome handle_mcp_get_paste(const Arguments& args);
Outcome handle_mcp_browse(const Arguments& args);
Outcome handle_mcp_analyze_flake(const Arguments& args);
Outcome handle_mcp_find_flakes(const Arguments& args);

// Argument kinds: a value of another kind counts as absent. A whole number
// is an integer in the signed 64-bit range written without fraction or
// exponent; a negative one counts as absent too.
std::optional<std::string> text_arg(const Arguments& args, std::string_view name);
std::optional<std::int64_t> whole_arg(const Arguments& args, std::string_view name);
std::optional<bool> flag_arg(const Arguments& args, std::string_view name);

// {"content": text, "isError": is_error}. The paste tools answer a refusal
// of the route they call (a status outside 2xx) as an error. The dated form
// writes content as [{"type":"text","text":…}].
nlohmann::json tool_result(std::string text, bool is_error = false);

// The home page's rule: split at ",", each piece trimmed, empty ones dropped.
std::vector<std::string> keyword_list(std::string_view text);

}  // namespace quillory::mcp_server
