// The OpenAPI entries of the paste routes and the bodies of the paste and
// account routes. Paths carry the server's BASE_PATH (as read when the
// document is built), so the UI's "Try it out" reaches this server; nothing
// validates requests against them.
#include <nlohmann/json.hpp>

#include "server/core/settings.hpp"
#include "server/intake/paste_routes.hpp"

namespace quillory::handlers {

namespace {

using json = nlohmann::json;

// A value that may also be null, as OpenAPI 3.1 writes it.
json nullable(const char* type) { return {{"type", json::array({type, "null"})}}; }

// Builds one query parameter, with required fixed at false, so every field of /browse is optional.
// nlohmann::json turns a braced list into an object when each item is a two-item list starting
// with a string, which is how these pairs become keys and values.
json query_param(const char* name, const char* description, json schema) {
  return {{"name", name}, {"in", "query"}, {"required", false}, {"description", description}, {"schema", schema}};
}

// A whole number of digits only, as the query carries it.
json whole_number() { return {{"type", "integer"}, {"minimum", 0}}; }

// The double braces matter: {{"type", "string"}} is an object with one key, while {"type",
// "string"} would be an array of two strings.
json text() { return {{"type", "string"}}; }

// The documented path of a route under the base path.
std::string documented(std::string_view route) {
  // Every trailing slash of the base goes, because a route brings its own leading one: "/x/" and
  // "/paste" give "/x/paste", and a base of "/" becomes empty and gives plain "/paste".
  std::string base = core::base_path();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The route is copied into a std::string because operator+ does not join a string and a
  // string_view before C++26.
  return base + std::string(route);
}

}  // namespace

// The two $ref strings find their targets by name alone, so they must stay equal to the names
// returned by openapi_paste_schema() and openapi_response_schema(). The 400 entry covers two
// cases: a body that does not parse, and one that parses but that refuse_no_content() in
// paste_routes.cpp turns down.
core::ApiPath openapi_create_paste() {
  json op = {
      {"operationId", "create_paste"},
      {"summary", "POST /paste - Create paste (JSON body)"},
      {"requestBody",
       {{"required", true},
        {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Paste"}}}}}}}}},
      {"responses",
       {{"200",
         {{"description", "Paste created"},
          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Response"}}}}}}}}},
        {"400", core::refusal_answer(400, "The body does not read as a paste, or holds no content "
                                          "({\"error\":\"no content\"})")},
        {"413", core::refusal_answer(413, "The body is larger than 2 MiB: post a large paste to /paste-multipart")},
        {"401", core::refusal_answer(401, "No agent: log in or send an agent token")}}},
  };
  // The method is a key of the path item and has to be lower case, as OpenAPI spells it.
  return {documented("/paste"), {{"post", op}}};
}

// The parameter is written out because query_param() cannot express it: it sits in the path, and
// OpenAPI demands required true there. Its name must equal the {id} in the path template below.
core::ApiPath openapi_get_paste() {
  json op = {
      {"operationId", "get_paste"},
      {"summary", "GET /paste/{id} - View paste"},
      {"parameters",
       json::array({{{"name", "id"},
                     {"in", "path"},
                     {"required", true},
                     {"description", "Paste ID"},
                     {"schema", {{"type", "string"}}}}})},
      {"responses", {{"200", {{"description", "Paste HTML"}}}, {"404", core::refusal_answer(404, "No paste with that id")}}},
  };
  // Adds the content key to the 200 answer built above. operator[] creates a missing key silently,
  // so a changed status code up there has to be changed here too, or a second answer without a
  // description appears.
  op["responses"]["200"]["content"] = {{"text/html", {{"schema", {{"type", "string"}}}}}};
  return {documented("/paste/{id}"), {{"get", op}}};
}

// Documents the search fields, all optional. The schema holds page and per to integers from 0 up;
// the 1-based start and the range 10..200 are told only in the description texts.
core::ApiPath openapi_browse() {
  json params = json::array({
      query_param("q", "Text in title, description, tags, id or author", text()),
      query_param("author", "Author, exactly", text()),
      query_param("tag", "A keyword the paste carries", text()),
      query_param("client", "How it arrived: browser | curl | python | \u2026", text()),
      query_param("from", "Earliest day, YYYY-MM-DD", text()),
      query_param("to", "Latest day, YYYY-MM-DD", text()),
      query_param("sort", "newest | oldest | title | size | tags", text()),
      query_param("page", "1-based page", whole_number()),
      query_param("per", "Pastes per page, 10..200", whole_number()),
      query_param("filter", "The old field:value|field:value string", text()),
  });
  json op = {
      {"operationId", "browse"},
      {"summary", "GET /browse \u2014 the post browser."},
      {"parameters", params},
      {"responses",
       {{"200", {{"description", "Browse HTML"}, {"content", {{"text/html", {{"schema", {{"type", "string"}}}}}}}}},
        {"400", core::refusal_answer(400, "A query field does not read (page and per are whole numbers)")}}},
  };
  return {documented("/browse"), {{"get", op}}};
}

// Only content is required, and minLength 1 matches refuse_no_content(), which answers 400 for
// absent, null and empty content alike. The other fields may be left out or sent as null:
// {"content":"x","title":null} fits, {"content":""} does not.
core::ApiSchema openapi_paste_schema() {
  // Built by hand since nullable() gives a type and nothing more. JSON Schema applies items to
  // arrays only, so null still passes while a list must hold strings.
  json keywords = {{"type", json::array({"array", "null"})}, {"items", {{"type", "string"}}}};
  json schema = {
      {"type", "object"},
      {"required", json::array({"content"})},
      {"properties",
       {{"content",
         {{"type", "string"},
          {"minLength", 1},
          {"description", "Required and not empty: a paste without content is refused 400 "
                          "{\"error\":\"no content\"}, as on every road in"}}},
        {"cid", nullable("string")},
        {"title", nullable("string")},
        {"description", nullable("string")},
        {"keywords", keywords},
        {"reply_to", nullable("string")}}},
  };
  // This name is the key that the $ref of openapi_create_paste() points to; rename both together.
  return {"Paste", schema};
}

// Plain strings replace the nullable types of Paste, since a form field has no null: it is sent or
// left out. The multipart handler keeps content, title, description and reply_to and drops a part
// of any other name, hence the remark about cid.
core::ApiSchema openapi_paste_fields_schema() {
  json str = {{"type", "string"}};
  json schema = {
      {"type", "object"},
      {"description", "The paste as form fields; content is required and not empty (cid is read from the "
                      "urlencoded form only)"},
      {"required", json::array({"content"})},
      {"properties", {{"content", {{"type", "string"}, {"minLength", 1}}}, {"cid", str}, {"title", str}, {"description", str}, {"reply_to", str}}},
  };
  return {"PasteFields", schema};
}

// The pattern is one letter or digit followed by up to 31 more characters, which makes the 1 to 32
// of the description: "a" fits, "-a" and a name of 33 characters do not. It admits capitals
// because case is folded rather than refused.
core::ApiSchema openapi_credentials_schema() {
  json schema = {
      {"type", "object"},
      {"required", json::array({"name", "password"})},
      {"properties",
       {{"name",
         {{"type", "string"},
          {"pattern", "^[A-Za-z0-9][A-Za-z0-9._-]{0,31}$"},
          {"description", "1-32 of a-z, 0-9, '-', '_' or '.', starting with a letter or digit; case is folded"}}},
        {"password", {{"type", "string"}, {"minLength", 8}, {"description", "8 to 256 bytes"}}}}},
      {"examples", json::array({{{"name", "example-agent"}, {"password", "example-password"}}})},
  };
  return {"Credentials", schema};
}

// All four properties are also listed as required, so a client generated from the document treats
// none as optional. Keep the two lists in step when a field is added.
core::ApiSchema openapi_account_created_schema() {
  json str = {{"type", "string"}};
  json schema = {
      {"type", "object"},
      {"required", json::array({"login", "name", "note", "token"})},
      {"properties",
       {{"login", str},
        {"name", str},
        {"note", str},
        {"token", {{"type", "string"}, {"description", "The agent token, shown once"}}}}},
  };
  return {"AccountCreated", schema};
}

// As in AccountCreated, each property is required; the token is the one field that carries a
// description.
core::ApiSchema openapi_agent_login_schema() {
  json str = {{"type", "string"}};
  json schema = {
      {"type", "object"},
      {"required", json::array({"agent", "header", "token"})},
      {"properties", {{"agent", str}, {"header", str}, {"token", {{"type", "string"}, {"description", "The new agent token"}}}}},
  };
  return {"AgentLogin", schema};
}

// The two nullable properties, ipfs_cid and reply_to, are left out of required, so an answer may
// omit them or send null and still fit. The other six must be present as strings.
core::ApiSchema openapi_response_schema() {
  json str = {{"type", "string"}};
  json schema = {
      {"type", "object"},
      {"required", json::array({"id", "cid", "witness", "url", "permalink", "uucp_path"})},
      {"properties",
       {{"id", str},
        {"cid", str},
        {"ipfs_cid", nullable("string")},
        {"witness", str},
        {"url", str},
        {"permalink", str},
        {"uucp_path", str},
        {"reply_to", nullable("string")}}},
  };
  return {"Response", schema};
}

// The paste entries refer to Paste and Response by name, so both schemas have to be added to the
// same document or those references lead nowhere. No path built here refers to the other four.
void add_paste_openapi(core::OpenApiDoc& doc) {
  doc.add_path(openapi_create_paste(), "handlers");
  doc.add_path(openapi_get_paste(), "handlers");
  doc.add_path(openapi_browse(), "handlers");
  doc.add_schema(openapi_paste_schema());
  doc.add_schema(openapi_response_schema());
  doc.add_schema(openapi_paste_fields_schema());
  doc.add_schema(openapi_credentials_schema());
  doc.add_schema(openapi_account_created_schema());
  doc.add_schema(openapi_agent_login_schema());
}

}  // namespace quillory::handlers
