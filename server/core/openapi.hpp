// The server's OpenAPI document: a head (title, version, description,
// licence), path items, component schemas and the tags. Every
// object map is kept in ascending key order, so the same entries always give
// the same bytes whatever order they were added in.
//
// How a subsystem documents routes: offer pure builder functions that return
// an ApiPath (path string and path item holding its operations, e.g.
// {"get": {"operationId": ..., "summary": ..., "responses": ...}}) or an
// ApiSchema, and add one line calling them to server/app/openapi.cpp with
// the tag its operations default to. Paths are written literally (the
// deployment prefix included); nothing validates requests against them.
//
// Refusals every operation may answer are listed on each (hand-written ones
// too): 400 for a header field holding a control byte, 403 for a Host the
// server does not answer under (and, for a request that changes state, a
// cross-site one), 503 with Retry-After when the server is out of room for
// more work, 404 and 400 where a name in the path can name nothing or does
// not read, 408 where a body is read. Each refusal
// added names the bodies it may carry (components "Error", "RefusalText" and
// "Page"), and the top-level tags list every operation's tag.
//
// Every row of the route table is in the document (add_routes): its method,
// path parameters (with the patterns of the PathFields given), tag (the
// owning subsystem), the media types of its successes (RowAnswer, else
// JSON), and from its RouteDoc the query fields its handler reads, the
// component schemas of its bodies, who may call and the refusals it
// answers. Routes the program serves beside the table join with
// add_own_path. Every operation says who may call
// ("security": [] where anyone may). A row whose pattern only adds a
// trailing "/" to another row of the same method is folded into that row's
// entry (its description names the second spelling; both routes answer).
// Hand-written entries stay as written; they only learn who may call and
// the refusals they lack.
//
// Build the document once at start-up, then share it read-only: reading
// from several threads is safe, adding is not.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/routes.hpp"

namespace quillory::core {

// Who may call a row, as the handler checks it.
enum class Caller {
  anyone,
  agent,                  // an agent: its token as bearer or in X-Agent-Token, or the login cookie (401)
  tile,                   // a tile identity: an agent's bearer token or login cookie, a tile session or the deployment token (401)
  deployment,             // the deployment token or a tile session made with it (401, 403)
  publisher,              // the deployment token from this machine (401, 403)
  ipfs_writer,            // the IPFS write token (403)
  ipfs_writer_or_agent,   // the IPFS write token or an agent (403)
  agent_and_ipfs_writer,  // an agent who also sends the IPFS write token (401, 403)
};

// What the document says of one row beyond its method and pattern.
struct RouteDoc {
  int number;
  std::string_view summary = {};
  // The query fields the handler reads, space-separated: "name" is optional
  // text, "name!" is required (and not empty), "name:integer" and
  // "name:boolean" give the kind ("limit!:integer" both), "name:integer<=N"
  // a whole number the handler holds to N (a larger one reads as N).
  std::string_view query = {};
  Caller caller = Caller::anyone;
  // The component schema of the body; with several media types, one for
  // all or one each, space-separated.
  std::string_view request = {};
  std::string_view answer = {};   // component schema of the JSON answer
  // The body's media types, space-separated, when not "application/json".
  std::string_view request_type = {};
  // The client errors the handler answers besides those of `caller`,
  // space-separated statuses: "400 404" (a 415 names the body's types).
  std::string_view refusals = {};
  // What it answers when it refuses nothing, when that is not 200 alone:
  // "303" (a form route's redirect), "200 202", "405"; "default" for what
  // a service behind answers, passed on.
  std::string_view answers = {};
};

// The bounds of a path field wherever the patterns name it ("{room}"): the
// text the handlers take there, as an ECMA pattern.
struct PathField {
  std::string_view name;
  std::string_view pattern;
  std::string_view description;
};

// The media types of a row's answers when it succeeds, space-separated
// ("text/html", "*/*"); a row not given answers JSON (of RouteDoc::answer,
// if named).
struct RowAnswer {
  int number;
  std::string_view types;
};

// The security schemes: an agent's token as bearer or in X-Agent-Token, the
// login cookie, the tile session cookie, the deployment token and the IPFS
// write token.
inline constexpr std::string_view kBearerScheme = "agentBearer";
inline constexpr std::string_view kTokenHeaderScheme = "agentToken";
inline constexpr std::string_view kCookieScheme = "loginCookie";
inline constexpr std::string_view kTileSessionScheme = "tileSession";
inline constexpr std::string_view kDeploymentScheme = "deploymentToken";
inline constexpr std::string_view kIpfsWriteScheme = "ipfsWriteToken";

// The "security" list of an operation callable by `caller`.
nlohmann::json security_of(Caller caller);
// A "responses" entry for a refusal (4xx or 5xx): its reason and the bodies
// it may carry (a JSON "Error", plain text, an HTML page); 429 and 503 name
// Retry-After. Hand-written entries use it for their own refusals; an entry
// without content says the answer has no body.
nlohmann::json refusal_answer(int status);
nlohmann::json refusal_answer(int status, std::string_view reason);
// The bodies a refusal may carry.
nlohmann::json refusal_content();

// "/tile/{mount}/{tail:.*}" as an OpenAPI path: "/tile/{mount}/{tail}".
std::string openapi_path(std::string_view pattern);

struct ApiPath {
  std::string path;
  nlohmann::json item;  // object: method -> operation
};

struct ApiSchema {
  std::string name;
  nlohmann::json schema;
};

class OpenApiDoc {
 public:
  OpenApiDoc(std::string_view title, std::string_view version);

  // Adds the operations of a path item. An operation without "tags" gets
  // [default_tag]. A path given twice keeps the operations of both; an
  // operation given twice for one method keeps the later one.
  void add_path(const ApiPath& path, std::string_view default_tag);
  void add_schema(const ApiSchema& schema);
  // Every row under the base path ("" or "/prefix"), described by the
  // docs given for it (at most one per number). `acting_gets` are the
  // patterns of GET rows that change state, refused cross-site like a POST;
  // `path_fields` bound the path fields they name; `answer_types` are the
  // rows whose answers are not JSON.
  void add_routes(std::span<const RouteRow> rows, std::span<const RouteDoc> docs, std::string_view base,
                  std::span<const std::string_view> acting_gets = {}, std::span<const PathField> path_fields = {},
                  std::span<const RowAnswer> answer_types = {});
  // A route the program serves beside the table (the document itself, its
  // UI, static files), open to anyone: added as written, then told the
  // refusals every route shares.
  void add_own_path(const ApiPath& path, std::string_view tag);

  const nlohmann::json& json() const { return doc_; }
  // Compact JSON text.
  std::string text() const;

 private:
  // The top-level tags: every operation's, in name order.
  void list_tags();
  nlohmann::json doc_;
};

}  // namespace quillory::core
