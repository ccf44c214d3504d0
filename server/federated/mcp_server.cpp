#include "server/federated/mcp_server.hpp"

#include <exception>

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

const qy::json::Record<JsonRpcRequest>& request_record() {
  static const qy::json::Record<JsonRpcRequest> r{
      "JsonRpcRequest",
      {
          qy::json::required("jsonrpc", &JsonRpcRequest::jsonrpc),
          qy::json::custom("id", &JsonRpcRequest::id, qy::json::Presence::required,
                           qy::json::CustomFns<std::string>{read_id_text, write_id_text, nullptr, "any value"}),
          qy::json::required("method", &JsonRpcRequest::method),
          qy::json::optional("params", &JsonRpcRequest::params),
      },
      qy::json::ArrayForm::prefix};
  return r;
}

constexpr std::string_view kRecentUri = "pastebin://recent";

}  // namespace

std::expected<JsonRpcRequest, std::string> read_request(std::string_view text) {
  return request_record().read(text);
}

json handle_initialize() {
  return json{{"capabilities", {{"resources", json::object()}, {"tools", json::object()}}},
              {"protocolVersion", "0.1.0"},
              {"serverInfo", {{"name", "quillory-mcp"}, {"version", "0.1.0"}}}};
}

json handle_tools_list() {
  json tools = json::array();
  for (const auto& t : mcp_tools())
    tools.push_back(json{{"description", t.description}, {"input_schema", t.input_schema}, {"name", t.name}});
  return json{{"tools", std::move(tools)}};
}

json handle_resources_list() {
  return json{{"resources",
               json::array({json{{"description", "List of recent paste entries"},
                                 {"mimeType", "application/json"},
                                 {"name", "Recent Pastes"},
                                 {"uri", kRecentUri}}})}};
}

Outcome handle_resources_read(const std::optional<json>& params) {
  if (!params) return std::unexpected("Missing params");
  if (!params->is_object()) return std::unexpected("Missing URI");
  auto it = params->find("uri");
  if (it == params->end() || !it->is_string()) return std::unexpected("Missing URI");
  const std::string uri = it->get<std::string>();
  if (uri != kRecentUri) return std::unexpected("Unknown resource: " + uri);

  // The newest arrivals: the feed's listing, not a search with an empty query.
  auto answer = self_call({.url = base_url() + "/api/pastes?limit=20"});
  if (!answer) return std::unexpected("Request failed: " + answer.error().message);
  auto value = qy::json::parse(answer->body);
  if (!value) return std::unexpected("Parse failed: " + value.error());
  return json{{"contents", json::array({json{{"mimeType", "application/json"},
                                             {"text", qy::json::dump(*value, qy::json::Style::pretty)},
                                             {"uri", uri}}})}};
}

std::string answer_text(std::string_view id, const std::expected<json, JsonRpcError>& outcome) {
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

std::string dispatch(const JsonRpcRequest& request, const CallContext& ctx) {
  auto failed = [](std::string text) { return std::unexpected(JsonRpcError{-32603, std::move(text)}); };
  std::expected<json, JsonRpcError> outcome;
  try {
    const std::string& m = request.method;
    Outcome o;
    if (m == "initialize") {
      o = handle_initialize();
    } else if (m == "tools/list") {
      o = handle_tools_list();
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
  auto text = qy::http::json_text(req);
  if (!text) return std::move(text.error());
  auto request = read_request(*text);
  if (!request) return qy::http::refusal::json_deserialize(request.error());
  CallContext ctx{tile_mount::caller_credentials(req)};
  return qy::http::Response::json(200, dispatch(*request, ctx));
}

}  // namespace quillory::mcp_server
