/*
 * Builds the OpenAPI 3.1 description of the server's routes in one JSON value, doc_. The
 * constructor lays down the frame, add_path() and add_own_path() put in operations written by
 * hand, add_routes() generates operations from the route rows and their docs, and text()
 * serialises the result. Operations written by hand should go in before add_routes(), which
 * generates only the methods still absent; an add_path() made later replaces the generated
 * operation. Each addition of paths also rebuilds the tag list from the operations present.
 */
#include "server/core/openapi.hpp"

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <vector>


namespace quillory::core {
namespace {

using nlohmann::json;

constexpr std::string_view kDescription =
    "The paste server of one operator's host. Pastes arrive as JSON (POST /paste), as a form "
    "(POST /paste-form) or as multipart (POST /paste-multipart) and are read back as pages, raw text "
    "(GET /raw/{id}) and the arrival feed (GET /api/pastes); search spans pastes, documents, chats and "
    "repositories (GET /api/search). Rooms, tiles, the IPFS block store and the tool server (POST /mcp) "
    "sit beside them.\n\n"
    "Writes want an agent: make one with POST /api/account and send its token as Authorization: Bearer "
    "or X-Agent-Token, or log in at /login for the session cookie.\n\n"
    "A refusal carries a JSON body with an \"error\" text, a plain-text reason or, on pages, an HTML "
    "page. Every route may answer 403 to a Host the server does not answer under "
    "(QUILLORY_ALLOWED_HOSTS), a request that changes state may be refused 403 when it comes from "
    "another site, and every route may answer 503 with Retry-After when the server has no room for more "
    "work: wait that many seconds and ask again.";
// No licence is granted with the program: its rights stay with its makers.
// OpenAPI 3.1 wants an SPDX expression beside the name; one for a licence
// not on SPDX's list is "LicenseRef-" and a name of its own.
constexpr std::string_view kLicenseName = "All rights reserved";
constexpr std::string_view kLicenseIdentifier = "LicenseRef-All-Rights-Reserved";

// What each subsystem's routes are about, for the top-level tags.
constexpr std::pair<std::string_view, std::string_view> kTagDescriptions[] = {
    {"archives", "Archive uploads, splitting and the IPFS path gateway"},
    {"cards_forge", "Packages, workflows and the card gallery"},
    {"cids", "Content identifiers: the IPFS index, references and scans"},
    {"desk", "The desk: tagging, relating, enriching and the cross-reference graph"},
    {"federated", "Federated search, the tool server (/mcp) and the pipeline API proxy"},
    {"handlers", "Pastes: posting, viewing and browsing"},
    {"intake", "Accounts, logins, posting pastes and uploads"},
    {"ipfs", "The IPFS block store, pins, downloads and the node tile"},
    {"mesh", "Peers, messages, ports and bug reports"},
    {"modes", "Notebooks, chat and QR transfer"},
    {"model", "Paste records and tile models"},
    {"ooda", "The observe-orient-decide-act frame and the arrival feed"},
    {"reading", "Paste pages, raw text, threads, previews and the pad"},
    {"rooms", "Encrypted rooms, channels and their packages"},
    {"search", "Search, search configuration, result bundles and the git browser"},
    {"tiles", "Tiles: the mount table, sessions, plug-ins and omnisearch"},
    {"web_tiles", "Health, version, diagnostics and the web tiles' pages"},
    {"work", "Tasks, priorities, blackboards, hydration and the flake analyser"},
};

// A path item may also hold keys that are no methods, such as "parameters" or "summary"; tags and
// refusals must not be put on those. The comparison is for lower case only, as OpenAPI spells
// methods.
bool is_operation_key(std::string_view key) {
  for (std::string_view m : {"get", "put", "post", "delete", "options", "head", "patch", "trace"})
    if (key == m) return true;
  return false;
}

// The pattern's parameters in order: name, and whether it takes the rest of
// the path.
std::vector<std::pair<std::string, bool>> path_params(std::string_view pattern) {
  // "/x/{id}/{rest:.*}" gives {"id", false} and {"rest", true}. Only the exact expression ".*"
  // counts as the rest of the path; any other one is treated as a single segment.
  std::vector<std::pair<std::string, bool>> out;
  for (std::size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', open)) {
    std::size_t close = pattern.find('}', open);
    // A brace that is never closed ends the scan; the parameters found before it are kept.
    if (close == std::string_view::npos) break;
    std::string_view inner = pattern.substr(open + 1, close - open - 1);
    std::size_t colon = inner.find(':');
    out.emplace_back(std::string(inner.substr(0, colon)),
                     colon != std::string_view::npos && inner.substr(colon + 1) == ".*");
    open = close + 1;
  }
  return out;
}

// "post_api_rooms_room_link"; a trailing "/" is "_index", so "/pad" and
// "/pad/" stay apart.
std::string operation_id(std::string_view method, std::string_view pattern) {
  std::string id;
  for (char c : method) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Starts true so that the method and the first path word are parted by "_". A run of other
  // characters, such as "/{", only sets it again, so it yields one "_" and not two.
  bool gap = true;
  // Goes through openapi_path() so that the letters of a parameter's expression do not end up in
  // the id.
  for (char c : openapi_path(pattern)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap) id += '_';
      id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      gap = false;
    } else {
      gap = true;
    }
  }
  // The root "/" is left out by the size check: GET "/" is plain "get".
  if (pattern.size() > 1 && pattern.back() == '/') id += "_index";
  return id;
}

// Schemes inside one requirement object are all needed together; alternatives are separate objects
// in the surrounding array. The empty list beside each scheme says that no scopes are asked for.
json requirement(std::initializer_list<std::string_view> schemes) {
  json r = json::object();
  for (auto s : schemes) r[std::string(s)] = json::array();
  return r;
}

// The refusals that go with who may call, with their reasons.
std::vector<std::pair<int, std::string_view>> caller_refusals(Caller caller) {
  constexpr std::string_view no_agent = "No agent: log in or send an agent token";
  constexpr std::string_view no_identity = "No tile identity: log in, send an agent token or the deployment token";
  constexpr std::string_view no_ipfs_token = "No IPFS write token (x-ipfs-token, or as bearer)";
  // There is no default case, so a compiler can warn when a Caller is added without its refusals.
  // The return after the switch covers values outside the enumeration.
  switch (caller) {
    case Caller::anyone: return {};
    case Caller::agent: return {{401, no_agent}};
    case Caller::tile: return {{401, no_identity}};
    case Caller::deployment:
      return {{401, no_identity}, {403, "Only the deployment token, or a tile session made with it, may"}};
    case Caller::publisher:
      return {{401, "x-tile-token is not the deployment token"},
              {403, "Only a caller on this machine, not through a proxy, may publish"}};
    case Caller::ipfs_writer:
    case Caller::ipfs_writer_or_agent: return {{403, no_ipfs_token}};
    // Two credentials are needed, and the lack of each has its own status, so both are listed.
    case Caller::agent_and_ipfs_writer: return {{401, no_agent}, {403, no_ipfs_token}};
  }
  return {};
}

std::string_view refusal_reason(int status) {
  switch (status) {
    case 400: return "Refused: the body, the query or a name in the path does not read";
    case 401: return "No identity";
    case 403: return "Not allowed";
    case 404: return "Nothing under that name";
    case 405: return "Method not offered here";
    case 408: return "The body came too slowly: send it again";
    case 409: return "Conflicts with what is there";
    case 413: return "Too large";
    case 415: return "Not a content type this route reads";
    case 429: return "Too many tries from this address or for this name: wait the Retry-After seconds";
    case 501: return "Not offered by this server: the service it needs is not run here";
    case 502: return "The service behind this route did not answer, or answered badly";
    case 503: return "Busy: no room for more work now; ask again after the Retry-After seconds";
    default: return "Refused";
  }
}

constexpr std::string_view kHostRefused =
    "A Host this server does not answer under (add it to QUILLORY_ALLOWED_HOSTS)";
constexpr std::string_view kControlByteRefused = "a header field holds a control byte";
constexpr std::string_view kCrossSiteRefused =
    "a request that changes state from another site (an Origin not this server's own, or "
    "Sec-Fetch-Site: cross-site)";

json schema_ref(std::string_view name) { return {{"$ref", "#/components/schemas/" + std::string(name)}}; }


json header_of(std::string_view description, json schema) {
  return {{"description", description}, {"schema", std::move(schema)}};
}

// Used for the statuses that ask a client to come back later, 429 and 503; see refusal_answer().
json retry_after_header() {
  return {{"Retry-After", header_of("Seconds to wait before asking again", {{"type", "integer"}, {"minimum", 0}})}};
}

// A "responses" entry for an answer that is no refusal.
json success_answer(int status) {
  // 405 is here as well as in refusal_reason(): a route may list it among its answers, and then it
  // is described with its Allow header. 0 is no HTTP status but what operation_for() passes for
  // the word "default".
  switch (status) {
    case 202: return {{"description", "Accepted: nothing to answer"}};
    case 204: return {{"description", "Done: no body"}};
    case 302:
      return {{"description", "Moved: Location names where it is"},
              {"headers", {{"Location", header_of("Where it is", {{"type", "string"}})}}}};
    case 303:
      return {{"description", "Redirected to the page that tells the outcome (Location)"},
              {"headers", {{"Location", header_of("Where to go next", {{"type", "string"}})}}}};
    case 405:
      return {{"description", "Not offered: no session is kept, so none is ended (Allow names the method that is)"},
              {"headers", {{"Allow", header_of("The methods offered", {{"type", "string"}})}}}};
    case 0: return {{"description", "What the service behind answers, passed on as it came"}};
    default: return {{"description", "Answered"}};
  }
}

// Expects digits only and does not check: "404" runs through 4 and 40 to 404. Words that are no
// number, such as "default", must be handled by the caller.
int status_of(std::string_view word) {
  int status = 0;
  for (char c : word) status = status * 10 + (c - '0');
  return status;
}

// The space-separated words of a RouteDoc field.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    std::string_view w = text.substr(0, space);
    if (!w.empty()) out.push_back(w);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// "limit!:integer": a required integer field named limit; "q!" required
// text that may not be empty; "limit:integer<=50" held to 50.
json query_param(std::string_view field) {
  // The parts are peeled off from the right. "limit!:integer<=50" splits at the colon into
  // "limit!" and "integer<=50", then the type gives up its cap "50", and last the "!" comes off
  // the name, leaving a required integer called limit. Without a colon the type is string.
  std::string_view type = "string";
  std::string_view cap;
  if (std::size_t colon = field.find(':'); colon != std::string_view::npos) {
    type = field.substr(colon + 1);
    field = field.substr(0, colon);
  }
  if (std::size_t le = type.find("<="); le != std::string_view::npos) {
    cap = type.substr(le + 2);
    type = type.substr(0, le);
  }
  const bool required = field.ends_with('!');
  if (required) field.remove_suffix(1);
  json schema = {{"type", type}};
  if (type == "integer") schema["minimum"] = 0;
  if (type == "string" && required) schema["minLength"] = 1;
  json param = {{"name", field}, {"in", "query"}, {"required", required}, {"schema", std::move(schema)}};
  // The cap is told in words and not as a schema "maximum", because a larger number is read as the
  // cap; a maximum would declare it invalid.
  if (!cap.empty())
    param["description"] = "Digits only; more than " + std::string(cap) + " reads as " + std::string(cap);
  return param;
}

// The media types of an operation's body, "a or b".
std::string body_types(const json& op) {
  std::string out;
  // Both keys are checked first because operator[] on a const json value must not be given a key
  // that is absent.
  if (!op.contains("requestBody") || !op["requestBody"].contains("content")) return out;
  for (const auto& [type, _] : op["requestBody"]["content"].items()) out += (out.empty() ? "" : " or ") + type;
  return out;
}

// Adds to a refusal an operation lists already another reason for it.
void widen(json& answer, std::string_view reason) {
  // Keeps the reason already there and appends the new one after "; or ". It appends at each call,
  // even when the same reason is there already.
  answer["description"] = answer.value("description", std::string("Refused")) + "; or " + std::string(reason);
}

// What the document must know of a row for the refusals every route shares.
struct RowShape {
  bool named = false;          // a name in the path
  bool changes_state = false;  // refused cross-site
  bool reads_body = false;
};

RowShape shape_of(const RouteRow& row, std::span<const std::string_view> acting_gets) {
  RowShape shape;
  // Any parameter counts, whether it takes one segment or the rest of the path.
  shape.named = !path_params(row.pattern).empty();
  shape.reads_body = row.method == "POST" || row.method == "PUT" || row.method == "PATCH";
  // Anything but GET counts as changing state. A GET does so only when its pattern, spelled
  // exactly as in the row, is among acting_gets.
  shape.changes_state = row.method != "GET";
  for (auto pattern : acting_gets)
    if (row.method == "GET" && pattern == row.pattern) shape.changes_state = true;
  return shape;
}

// Adds who may call, the refusals an operation does not list yet and the
// bodies and fields of every refusal.
void add_callers_and_refusals(json& op, const RouteDoc* doc, const RowShape& shape) {
  // Run this once per operation: widen() would append the same 400 and 403 reasons again on a
  // second pass. Without a doc the caller is taken to be anyone.
  const Caller caller = doc ? doc->caller : Caller::anyone;
  // An operation that states its own "security" keeps it, whatever the doc's caller says.
  if (!op.contains("security")) op["security"] = security_of(caller);
  json& responses = op["responses"];
  if (!responses.is_object()) responses = json::object();
  // Never replaces an entry, so the first reason given for a status wins. The steps below
  // therefore go from the most particular reason to the most general.
  auto add = [&](int status, std::string_view reason) {
    const std::string key = std::to_string(status);
    if (!responses.contains(key)) responses[key] = refusal_answer(status, reason);
  };
  // Before the doc's own refusals, so that a 401 listed there does not put the bare "No identity"
  // in place of the reason that fits this caller.
  for (const auto& [status, reason] : caller_refusals(caller)) add(status, reason);
  const std::string types = body_types(op);
  if (doc)
    for (std::string_view word : words(doc->refusals)) {
      const int status = status_of(word);
      // Names what to send, for example "Not a content type this route reads: send
      // application/json or text/plain".
      if (status == 415 && !types.empty()) add(status, std::string(refusal_reason(status)) + ": send " + types);
      else add(status, refusal_reason(status));
    }
  if (shape.named) {
    add(404, refusal_reason(404));
    add(400, "Refused: a name in the path is not UTF-8, or the query or body does not read");
  }
  if (doc)
    for (std::string_view field : words(doc->query))
      if (field.ends_with(":integer")) add(400, refusal_reason(400));
  // Added only for methods that are expected to send a body, since the reason is a body that came
  // too slowly.
  if (shape.reads_body) add(408, refusal_reason(408));
  // Whoever else may refuse, the request's head is read first.
  if (responses.contains("400")) widen(responses["400"], kControlByteRefused);
  else add(400, "Refused: " + std::string(kControlByteRefused));
  // And the Host check and the cross-site rule.
  std::string forbidden(kHostRefused);
  // The Host reason goes on each operation; the cross-site reason is joined to it only where state
  // changes, so a plain GET does not claim to refuse other sites.
  if (shape.changes_state) forbidden += ", or " + std::string(kCrossSiteRefused);
  if (responses.contains("403")) widen(responses["403"], forbidden);
  else add(403, forbidden);
  add(503, refusal_reason(503));
}

// The body of a successful answer in one media type.
json answer_media(std::string_view type, const RouteDoc* doc) {
  // Falls back to the open JsonValue schema when the doc names none, so the reference still has a
  // component to point to.
  if (type == "application/json")
    return {{"schema", schema_ref(doc && !doc->answer.empty() ? doc->answer : "JsonValue")}};
  // Must come before the "text/" test, which would match it too and describe a page as a bare
  // string.
  if (type == "text/html") return {{"schema", schema_ref("Page")}};
  if (type.starts_with("text/")) return {{"schema", {{"type", "string"}}}};
  // An empty schema allows any content, which suits binary and other types.
  return {{"schema", json::object()}};
}

json operation_for(const RouteRow& row, const RouteDoc* doc, std::span<const PathField> fields,
                   std::string_view answer_types) {
  json params = json::array();
  for (const auto& [name, rest] : path_params(row.pattern)) {
    json p = {{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
    if (rest) p["description"] = "The rest of the path; may hold \"/\"";
    // A parameter that takes the rest of the path is passed over: a field's pattern describes a
    // single name, and it would also overwrite the description set above.
    for (const auto& f : fields)
      if (!rest && f.name == name) {
        p["schema"]["pattern"] = f.pattern;
        p["description"] = f.description;
      }
    params.push_back(std::move(p));
  }
  if (doc)
    for (std::string_view field : words(doc->query)) params.push_back(query_param(field));
  // Without a doc, or with no answers in it, one plain 200 is assumed. The word "default" is
  // passed as 0, which describes an answer handed on from the service behind.
  json answers = json::object();
  for (std::string_view word : words(doc && !doc->answers.empty() ? doc->answers : "200"))
    answers[std::string(word)] = success_answer(word == "default" ? 0 : status_of(word));
  // What a success carries; a redirect, 202 and 204 carry nothing.
  for (const char* status : {"200", "201", "default"})
    if (answers.contains(status))
      for (std::string_view type : words(answer_types.empty() ? "application/json" : answer_types))
        answers[status]["content"][std::string(type)] = answer_media(type, doc);
  json op = {
      {"operationId", operation_id(row.method, row.pattern)},
      {"summary", doc && !doc->summary.empty() ? std::string(doc->summary)
                                               : std::string(row.method) + " " + std::string(row.pattern)},
      {"tags", json::array({row.owner})},
      {"responses", std::move(answers)},
  };
  // Left out when empty, so that a route without parameters carries no empty list.
  if (!params.empty()) op["parameters"] = std::move(params);
  if (doc && !doc->request.empty()) {
    // One schema for every type, or one each.
    const auto schemas = words(doc->request);
    const auto types = words(doc->request_type.empty() ? "application/json" : doc->request_type);
    json content = json::object();
    // Types and schemas pair up by position, and the last schema serves any types left over: one
    // schema with two types uses index 0 both times, since min(1, 0) is 0.
    for (std::size_t i = 0; i < types.size(); ++i)
      content[std::string(types[i])] = {{"schema", schema_ref(schemas[std::min(i, schemas.size() - 1)])}};
    op["requestBody"] = {{"required", true}, {"content", std::move(content)}};
  }
  return op;
}

// The bodies of refusals, and of a JSON answer no schema tells, as
// components.
json refusal_schemas() {
  // The four names are those that refusal_content() and answer_media() refer to. Renaming one here
  // without changing them leaves references that point to nothing.
  return {
      {"Error",
       {{"type", "object"},
        {"description", "A refusal in JSON: what is wrong and, where it helps, what to do"},
        {"required", json::array({"error"})},
        {"properties",
         {{"error", {{"type", "string"}}},
          {"retry_after", {{"type", "integer"}, {"minimum", 0}, {"description", "Seconds to wait (429)"}}}}}}},
      {"RefusalText", {{"type", "string"}, {"description", "A refusal as plain text"}}},
      {"Page", {{"type", "string"}, {"description", "An HTML page"}}},
      {"JsonValue", {{"description", "A JSON answer: an object or a list, as the route's doc tells"}}},
  };
}

}  // namespace

// Drops the expression of each parameter, as OpenAPI knows only plain names: "/files/{path:.*}"
// becomes "/files/{path}". Text outside braces is copied as it is.
std::string openapi_path(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    out += pattern[i];
    if (pattern[i] != '{') continue;
    std::size_t close = pattern.find('}', i);
    // With no closing brace the output ends right after the "{".
    if (close == std::string_view::npos) break;
    std::string_view inner = pattern.substr(i + 1, close - i - 1);
    out += inner.substr(0, inner.find(':'));
    out += '}';
    // The loop's own step then moves past the "}", which has been written already.
    i = close;
  }
  return out;
}

json security_of(Caller caller) {
  // Three alternatives, any one of which is enough. The same list is reused below where an agent
  // is one of the accepted callers.
  const json agent = json::array({requirement({kBearerScheme}), requirement({kTokenHeaderScheme}),
                                  requirement({kCookieScheme})});
  switch (caller) {
    // An empty array is not the same as no "security" at all: it states outright that no
    // credentials are needed.
    case Caller::anyone: return json::array();
    case Caller::agent: return agent;
    case Caller::tile:
      return json::array({requirement({kBearerScheme}), requirement({kCookieScheme}),
                          requirement({kTileSessionScheme}), requirement({kDeploymentScheme})});
    case Caller::deployment:
      return json::array({requirement({kDeploymentScheme}), requirement({kTileSessionScheme})});
    case Caller::publisher: return json::array({requirement({kDeploymentScheme})});
    case Caller::ipfs_writer: return json::array({requirement({kIpfsWriteScheme})});
    case Caller::ipfs_writer_or_agent: {
      // The write token alone, or any one of the agent credentials: four separate alternatives.
      json any = json::array({requirement({kIpfsWriteScheme})});
      for (const auto& r : agent) any.push_back(r);
      return any;
    }
    case Caller::agent_and_ipfs_writer:
      // Each alternative holds two schemes in one object, so the IPFS write token is needed
      // together with whichever agent credential is sent.
      return json::array({requirement({kBearerScheme, kIpfsWriteScheme}),
                          requirement({kTokenHeaderScheme, kIpfsWriteScheme}),
                          requirement({kCookieScheme, kIpfsWriteScheme})});
  }
  return json::array();
}

// All three forms are listed for each refusal, because the form depends on the route: JSON, a
// plain reason or a page.
json refusal_content() {
  return {{"application/json", {{"schema", schema_ref("Error")}}},
          {"text/plain", {{"schema", schema_ref("RefusalText")}}},
          {"text/html", {{"schema", schema_ref("Page")}}}};
}

json refusal_answer(int status) { return refusal_answer(status, refusal_reason(status)); }

json refusal_answer(int status, std::string_view reason) {
  json answer = {{"description", reason}, {"content", refusal_content()}};
  // The two statuses whose reasons tell the client to wait the Retry-After seconds, so the header
  // is declared with them.
  if (status == 429 || status == 503) answer["headers"] = retry_after_header();
  return answer;
}

void OpenApiDoc::add_routes(std::span<const RouteRow> rows, std::span<const RouteDoc> docs, std::string_view base,
                            std::span<const std::string_view> acting_gets, std::span<const PathField> path_fields,
                            std::span<const RowAnswer> answer_types) {
  // Rows, docs and answer types are joined by number. The map holds pointers into docs, which is
  // enough as it lives only for this call. If a number comes twice, the later entry wins.
  std::map<int, const RouteDoc*> by_number;
  for (const auto& d : docs) by_number[d.number] = &d;
  std::map<int, std::string_view> types_of;
  for (const auto& a : answer_types) types_of[a.number] = a.types;
  // A base of "/site/" becomes "/site" and "/" becomes empty, so that adding "/pad" does not
  // double the slash.
  std::string prefix(base);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  auto lower = [](std::string_view m) {
    std::string out;
    for (char c : m) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // "/pad/" beside "/pad": one entry, since a path with a trailing "/"
  // reads as a mistake to the tools that read the document.
  std::set<std::pair<std::string, std::string>> spelled;
  // Gathered from all rows before any is written, so that a twin is found whichever of the two
  // spellings comes first in the table.
  for (const auto& row : rows) spelled.emplace(lower(row.method), openapi_path(row.pattern));
  auto twin_of = [&](const RouteRow& row) -> std::optional<std::string> {
    std::string path = openapi_path(row.pattern);
    // The root "/" is too short to have a twin and keeps its own entry.
    if (path.size() < 2 || path.back() != '/') return std::nullopt;
    path.pop_back();
    // The method counts too: if "/pad/" takes POST and "/pad" only GET, the POST keeps its own
    // path.
    if (!spelled.contains({lower(row.method), path})) return std::nullopt;
    return path;
  };
  std::vector<std::pair<std::string, std::string>> folded;  // method, path
  for (const auto& row : rows) {
    auto found = by_number.find(row.number);
    const RouteDoc* doc = found == by_number.end() ? nullptr : found->second;
    const std::string method = lower(row.method);
    if (twin_of(row)) {
      // Noted now and described after the loop, since the row it folds into may not have been
      // reached yet.
      folded.emplace_back(method, openapi_path(row.pattern));
      continue;
    }
    // operator[] creates a null entry for a new path, and the next line turns that into an object,
    // which contains() and the assignments below need.
    nlohmann::json& item = doc_["paths"][prefix + openapi_path(row.pattern)];
    if (!item.is_object()) item = nlohmann::json::object();
    // Written by hand: kept, only told who may call and what it refuses.
    if (!item.contains(method)) {
      auto types = types_of.find(row.number);
      item[method] = operation_for(row, doc, path_fields, types == types_of.end() ? "" : types->second);
    }
    // Works on the stored operation, so generated ones and those written by hand get their
    // refusals the same way.
    add_callers_and_refusals(item[method], doc, shape_of(row, acting_gets));
  }
  for (const auto& [method, path] : folded) {
    // Cuts the final "/" to reach the twin's entry: "/pad/" adds its note to the operation under
    // "/pad". Existing text is kept, with a blank line between.
    nlohmann::json& op = doc_["paths"][prefix + path.substr(0, path.size() - 1)][method];
    std::string note = "Also answered at " + prefix + path + ".";
    op["description"] = op.contains("description") ? op["description"].get<std::string>() + "\n\n" + note : note;
  }
  // The keys are the same constants that security_of() uses, so each requirement finds its scheme.
  // A second add_routes() writes the same values again and changes nothing here.
  nlohmann::json& schemes = doc_["components"]["securitySchemes"];
  schemes[kBearerScheme] = {{"type", "http"}, {"scheme", "bearer"},
                            {"description", "The agent token of POST /api/account, as Authorization: Bearer"}};
  schemes[kTokenHeaderScheme] = {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Agent-Token"},
                                 {"description", "The agent token in its own header field"}};
  schemes[kCookieScheme] = {{"type", "apiKey"}, {"in", "cookie"}, {"name", "jolv_session"},
                            {"description", "The session cookie of POST /login"}};
  schemes[kTileSessionScheme] = {{"type", "apiKey"}, {"in", "cookie"}, {"name", "jolv_tile_session"},
                                 {"description", "The tile session cookie of POST /api/tiles/login"}};
  schemes[kDeploymentScheme] = {{"type", "apiKey"}, {"in", "header"}, {"name", "x-tile-token"},
                                {"description", "The deployment token (JOLV_TILE_PUBLISH_TOKEN)"}};
  schemes[kIpfsWriteScheme] = {{"type", "apiKey"}, {"in", "header"}, {"name", "x-ipfs-token"},
                               {"description", "The IPFS write token (IPFS_WRITE_TOKEN); also taken as Authorization: Bearer"}};
  list_tags();
}

void OpenApiDoc::list_tags() {
  // Built anew from the operations present, so a tag that is no longer used drops out. The set
  // also removes duplicates and sorts the names.
  std::set<std::string> named;
  for (const auto& [path, item] : doc_["paths"].items())
    for (const auto& [method, op] : item.items())
      if (is_operation_key(method) && op.is_object() && op.contains("tags"))
        for (const auto& t : op["tags"])
          if (t.is_string()) named.insert(t.get<std::string>());
  nlohmann::json tags = nlohmann::json::array();
  for (const auto& name : named) {
    // The text for a tag that kTagDescriptions does not know; a match in the loop below replaces
    // it.
    std::string description = "The " + name + " routes";
    for (const auto& [tag, text] : kTagDescriptions)
      if (tag == name) description = text;
    tags.push_back({{"name", name}, {"description", description}});
  }
  doc_["tags"] = std::move(tags);
}

OpenApiDoc::OpenApiDoc(std::string_view title, std::string_view version) {
  // The refusal schemas are there from the start because each refusal added later refers to them.
  // Paths start as an empty object, so the document is well formed even with no routes.
  doc_ = {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", title}, {"description", kDescription}, {"license", {{"name", kLicenseName}, {"identifier", kLicenseIdentifier}}}, {"version", version}}},
      // The paths carry the base path already: the server is the host that
      // served the document.
      {"servers", nlohmann::json::array({{{"url", "/"}, {"description", "This server"}}})},
      {"paths", nlohmann::json::object()},
      {"components", {{"schemas", refusal_schemas()}}},
      {"tags", nlohmann::json::array()},
  };
}

// Merges into a path that is there already: a method given again is replaced, the others stay.
// Keys that are no methods are copied unchanged.
void OpenApiDoc::add_path(const ApiPath& path, std::string_view default_tag) {
  nlohmann::json& item = doc_["paths"][path.path];
  if (!item.is_object()) item = nlohmann::json::object();
  for (const auto& [method, op] : path.item.items()) {
    nlohmann::json operation = op;
    // Tags the operation brings itself win over the default one.
    if (is_operation_key(method) && operation.is_object() && !operation.contains("tags"))
      operation["tags"] = nlohmann::json::array({default_tag});
    item[method] = std::move(operation);
  }
  list_tags();
}

// For a path described without a route row. With no doc the caller counts as anyone, and an
// operation keeps the "security" it states.
void OpenApiDoc::add_own_path(const ApiPath& path, std::string_view tag) {
  add_path(path, tag);
  // Only the name in the path is looked at; the other two stay false, so neither the 408 nor the
  // cross-site reason is added.
  const RowShape shape{.named = path.path.find('{') != std::string::npos};
  // Goes over the stored item, not the one passed in, so operations put under the same path
  // earlier are gone over again.
  for (auto& [method, op] : doc_["paths"][path.path].items())
    if (is_operation_key(method)) add_callers_and_refusals(op, nullptr, shape);
}

// A schema with a name already taken replaces the earlier one, the built-in refusal schemas
// included.
void OpenApiDoc::add_schema(const ApiSchema& schema) {
  doc_["components"]["schemas"][schema.name] = schema.schema;
}

// Compact, on a single line. dump() throws if a string in the document is not valid UTF-8.
std::string OpenApiDoc::text() const { return doc_.dump(); }

}  // namespace quillory::core
