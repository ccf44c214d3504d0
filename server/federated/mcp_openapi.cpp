// The tool server's entries in the OpenAPI document: what POST, GET and
// DELETE "/mcp" answer, with the JSON-RPC bodies.
#include "server/core/settings.hpp"
#include "server/federated/mcp_server.hpp"

namespace quillory::mcp_server {

namespace {

using nlohmann::json;

// The name must match a schema key of the finished document exactly; a misspelling still compiles
// and leaves a reference that points nowhere.
json ref(const char* name) { return {{"$ref", std::string("#/components/schemas/") + name}}; }

// Covers answers whose only body is the JSON-RPC envelope, which carries results and errors alike.
// The 400 of POST is written out below because it has a second media type.
json envelope_answer(const char* description) {
  return {{"description", description}, {"content", {{"application/json", {{"schema", ref("JsonRpcAnswer")}}}}}};
}

// Every revision brings its own separator, so the closing literal needs no trimming: revisions "a"
// and "b" give "a, b, 0.1.0".
std::string versions_spoken() {
  std::string out;
  for (auto v : known_revisions()) out += std::string(v) + ", ";
  return out + "0.1.0";
}

// The same values as versions_spoken, in the same order, for the enum. The literal is appended in
// both places, so a change to it has to be made twice or prose and enum disagree.
json versions_listed() {
  json out = json::array();
  for (auto v : known_revisions()) out.push_back(std::string(v));
  out.push_back("0.1.0");
  return out;
}

// Shared by POST and GET; the DELETE entry declares no parameters. The field is optional, and the
// description says what decides the version when it is absent.
json version_field() {
  return {{"name", "MCP-Protocol-Version"},
          {"in", "header"},
          {"required", false},
          {"description", "The protocol revision spoken: one of " + versions_spoken() +
                              "; any other value is refused 400. Without it, the form initialize agreed or the "
                              "session id names, else the first form"},
          {"schema", {{"type", "string"}, {"enum", versions_listed()}}}};
}

// A 405 answer has to name the permitted methods in Allow, so the header is described along with
// the text.
json post_only(const char* description) {
  return {{"description", description},
          {"headers", {{"Allow", {{"description", "The method offered"}, {"schema", {{"type", "string"}}}}}}}};
}

}  // namespace

std::vector<core::ApiPath> openapi_paths() {
  // Trailing slashes go before "/mcp" is appended: a base of "/" gives "/mcp", not "//mcp", and
  // "/app/" gives "/app/mcp".
  std::string base = core::base_path();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string unknown_version = "The MCP-Protocol-Version field names a version not spoken here (the error "
                                      "message names those that are: " + versions_spoken() + ")";
  // The JSON library reads a braced list made up of pairs that start with a string as an object.
  // Lists are therefore spelled json::array, which also keeps a single element from being taken as
  // the value itself.
  json post = {
      {"operationId", "post_mcp"},
      {"summary", "The JSON-RPC tool server: one request per POST"},
      {"parameters", json::array({version_field()})},
      {"requestBody",
       {{"required", true}, {"content", {{"application/json", {{"schema", ref("JsonRpcRequest")}}}}}}},
      {"responses",
       {{"200", envelope_answer("The answer: a result or a JSON-RPC error (an unknown method is -32601)")},
        {"202", {{"description", "A notification: nothing to answer"}}},
        {"400",
         {{"description", unknown_version + "; or the body is not JSON or not a request (plain text)"},
          {"content",
           {{"application/json", {{"schema", ref("JsonRpcAnswer")}}},
            {"text/plain", {{"schema", ref("RefusalText")}}}}}}},
        {"413", core::refusal_answer(413, "The body is larger than 2 MiB")},
        {"415", core::refusal_answer(415, "The body is not sent as application/json (or a +json type)")}}},
  };
  // Only the 400 has a body here. The 405 and 404 differ by the protocol form in use, so a client
  // has to expect either.
  json get = {
      {"operationId", "get_mcp"},
      {"summary", "No event stream is offered"},
      {"parameters", json::array({version_field()})},
      {"responses",
       {{"405", post_only("In the dated form: no event stream; POST is the method offered (no body)")},
        {"404", {{"description", "In the first form: nothing is served here (no body)"}}},
        {"400", {{"description", unknown_version},
                 {"content", {{"application/json", {{"schema", ref("JsonRpcAnswer")}}}}}}}}},
  };
  json del = {
      {"operationId", "delete_mcp"},
      {"summary", "No session is kept, so none is ended"},
      {"responses", {{"405", post_only("Always, in either form: POST is the method offered (no body)")}}},
  };
  // The keys are lower-case because OpenAPI names its operations that way.
  return {core::ApiPath{base + "/mcp", {{"post", std::move(post)}, {"get", std::move(get)}, {"delete", std::move(del)}}}};
}

std::vector<core::ApiSchema> openapi_schemas() {
  // Carries no type on purpose, since a JSON-RPC id may be a string, a number or null.
  const json id = {{"description", "The request's id, echoed as it was written; null when there was none"}};
  // In the request schema "items" describes the array form and "properties" the object form; each
  // is ignored for the other. The answer requires neither "result" nor "error", because an answer
  // holds one or the other.
  return {
      {"JsonRpcRequest",
       {{"description", "A JSON-RPC request (an id, a method, params), or the array [jsonrpc, id, method, params?]"},
        {"type", json::array({"object", "array"})},
        {"items", json::object()},
        {"examples", json::array({{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}})},
        {"properties",
         {{"jsonrpc", {{"type", "string"}}},
          {"id", json::object()},
          {"method", {{"type", "string"}}},
          {"params", json::object()}}}}},
      {"JsonRpcAnswer",
       {{"type", "object"},
        {"required", json::array({"jsonrpc", "id"})},
        {"properties",
         {{"jsonrpc", {{"type", "string"}}},
          {"id", id},
          {"result", json::object()},
          {"error",
           {{"type", "object"},
            {"required", json::array({"code", "message"})},
            {"properties", {{"code", {{"type", "integer"}}}, {"message", {{"type", "string"}}}}}}}}}}},
  };
}

}  // namespace quillory::mcp_server
