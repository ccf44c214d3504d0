// The tool catalogue, "tools/call" and the four paste tools. Each paste
// tool builds one or two requests to the server's own routes and hands the
// answer back as text; a refusal of the route is the tool's error.
#include <fmt/format.h>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/federated/mcp_server.hpp"
#include "server/federated/self_call.hpp"
#include "server/model/paste_id.hpp"

namespace quillory::mcp_server {

using nlohmann::json;

namespace {

// Both bounds count bytes, not characters. handle_mcp_get_paste asks for a little more than each
// bound and lets excerpt cut the surplus.
constexpr std::size_t kRawExcerpt = 5000;
constexpr std::size_t kHtmlExcerpt = 500;

json prop(std::string_view type, std::string_view description) {
  return json{{"description", description}, {"type", type}};
}
// The default written here only tells the client. The value in force is the value_or in the tool's
// handler, so the two must be changed together: 10 and true in handle_mcp_search, 20 in
// handle_mcp_browse.
json prop(std::string_view type, std::string_view description, json def) {
  json p = prop(type, description);
  p["default"] = std::move(def);
  return p;
}
// An empty list leaves "required" out altogether, as for browse_pastes and find_flakes;
// missing_argument takes the absent member to mean there is nothing to check. A name listed as
// required must also be a key of properties, because missing_argument looks its type up there.
json schema(json properties, std::vector<std::string> required = {}) {
  json s{{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) s["required"] = required;
  return s;
}

std::string pretty(const json& v) { return qy::json::dump(v, qy::json::Style::pretty); }

// The first `bound` bytes, ending before a character the bound would split.
std::string excerpt(std::string_view text, std::size_t bound) {
  // Text of exactly bound bytes stays whole. With a bound of 5000 and a three-byte character
  // starting at byte 4999, the cut falls at 4999 and the whole character is dropped.
  if (text.size() > bound) text = text.substr(0, qy::text::floor_char_boundary(text, bound));
  // The fetched bytes need not be UTF-8, while the result ends up in a JSON string, so invalid
  // sequences are replaced here.
  return qy::text::utf8_lossy(text);
}

}  // namespace

// Built once on first use and not changed afterwards, which is why find_tool can hand out pointers
// into it. A new tool needs an entry here and a branch in run_tool: with the entry alone it is
// listed and found, yet calling it fails as unknown.
const std::vector<McpToolDef>& mcp_tools() {
  static const std::vector<McpToolDef> tools{
      {"search_pastes", "Search pastebin content and metadata. Searches both paste content and DOCS directories.",
       schema({{"query", prop("string", "Search query")},
               {"limit", prop("integer", "Max results (default 10)", 10)},
               {"search_dirs", prop("boolean", "Include DOCS directory search", true)}},
              {"query"})},
      {"create_paste", "Create a new paste. Content is posted to the pastebin for sharing or indexing.",
       schema({{"title", prop("string", "Paste title")},
               {"content", prop("string", "Paste content")},
               {"keywords", prop("string", "Comma-separated keywords")}},
              {"content"})},
      {"get_paste", "Retrieve a paste by its ID. Returns content, metadata, and timestamps.",
       schema({{"paste_id", prop("string", "Paste ID or filename")}}, {"paste_id"})},
      {"browse_pastes", "Browse all pastes with optional search filter. Returns metadata listing.",
       schema({{"query", prop("string", "Optional search filter")},
               {"limit", prop("integer", "Max results (default 20)", 20)}})},
      {"analyze_flake",
       "Analyze a flake.nix file and return structured data: inputs, outputs, packages, devShells, warnings.",
       schema({{"path", prop("string", "Path to flake.nix file")}}, {"path"})},
      {"find_flakes", "Find and analyze all flake.nix files in a directory tree.",
       schema({{"directory", prop("string", "Root directory to search (default ~/tarquel)")},
               {"max_depth", prop("integer", "Max directory depth (default 4)")}})},
  };
  return tools;
}

namespace {
bool success(int status) { return status >= 200 && status < 300; }
}  // namespace

// The argument readers look up without checking that args is an object, since find on any other
// JSON value gives end(). An empty string counts as present here; callers that care must test for
// it.
std::optional<std::string> text_arg(const Arguments& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> whole_arg(const Arguments& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  // The library stores whole numbers as either unsigned or signed, so both are handled. The range
  // test comes before the cast: 9223372036854775807 passes, while 9223372036854775808 would turn
  // negative and counts as absent instead.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // Floating values stop here, so 10.0 counts as absent although it is whole.
  if (!it->is_number_integer()) return std::nullopt;
  // A negative count or depth means nothing sensible: the tool's default.
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

// No conversion is made: 0 or the text "false" for search_dirs counts as absent, and the search
// then keeps its default of true.
std::optional<bool> flag_arg(const Arguments& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

json tool_result(std::string text, bool is_error) {
  return json{{"content", std::move(text)}, {"isError", is_error}};
}

namespace {

// What a route answered, as the tool's result: its JSON indented; a refusal
// that is not JSON (a plain-text 413, say) is the tool's error with the
// route's status and text. Only a success that is not JSON cannot be read.
Outcome route_result(const qy::http::ClientResponse& answer, std::string_view what) {
  auto value = qy::json::parse(answer.body);
  // The body is tried as JSON before the status is looked at, so a refusal with a JSON body keeps
  // that body as its content and differs from a success only in isError.
  if (value) return tool_result(pretty(*value), !success(answer.status));
  if (!success(answer.status))
    return tool_result(fmt::format("HTTP {}: {}", answer.status, qy::text::trim(answer.body)), true);
  // A failure text rather than a tool result: dispatch turns it into a JSON-RPC error, where the
  // two returns above reach the client as results.
  return std::unexpected(std::string(what) + ": " + value.error());
}

// Far below the server's head limit, so the self-call's URL always fits.
constexpr std::size_t kQueryLimit = 8 * 1024;

std::optional<json> query_too_long(const std::string& query) {
  // The size is taken before percent-encoding, which can write three bytes for one: a query of
  // 8192 bytes is accepted and may fill 24576 in the URL.
  if (query.size() <= kQueryLimit) return std::nullopt;
  return tool_result(fmt::format("the query is {} bytes; at most {} are searched", query.size(), kQueryLimit), true);
}

}  // namespace

std::vector<std::string> keyword_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive because a comma at the end leaves start equal to the size, where substr
  // still gives an empty piece. For "a, ,b" the pieces are "a", a blank that trims to nothing and
  // is dropped, and "b", so two keywords come out.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = qy::text::trim(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::expected<ToolCall, std::string> read_tool_call(const std::optional<json>& params) {
  if (!params) return std::unexpected("Missing params");
  if (!params->is_object()) return std::unexpected("Missing tool name");
  auto name_it = params->find("name");
  if (name_it == params->end() || !name_it->is_string()) return std::unexpected("Missing tool name");
  ToolCall call{name_it->get<std::string>(), json::object()};
  // Arguments that are absent, null or not an object leave the empty object in place, so the call
  // goes on and a required argument is then reported as missing by name.
  if (auto a = params->find("arguments"); a != params->end() && a->is_object()) call.arguments = *a;
  return call;
}

// The pointer refers to the static catalogue; the caller must not free it, and null means no tool
// has that name.
const McpToolDef* find_tool(std::string_view name) {
  for (const auto& t : mcp_tools())
    if (t.name == name) return &t;
  return nullptr;
}

// Lets the dated form refuse bad arguments before the tool runs. Only required names are looked
// at: a "limit" of the wrong kind is not reported, and the handler falls back to its default.
std::optional<std::string> missing_argument(const McpToolDef& tool, const Arguments& args) {
  auto required = tool.input_schema.find("required");
  if (required == tool.input_schema.end()) return std::nullopt;
  for (const auto& name : *required) {
    const std::string& n = name.get_ref<const std::string&>();
    const std::string type = tool.input_schema["properties"][n].value("type", "");
    // Uses the same readers as the handlers, so both agree on what is present. A "query" of 5 is
    // not a string, text_arg gives nothing, and the answer is "Missing 'query' parameter".
    const bool present = type == "string"    ? text_arg(args, n).has_value()
                         : type == "integer" ? whole_arg(args, n).has_value()
                         : type == "boolean" ? flag_arg(args, n).has_value()
                                             : args.contains(n);
    if (!present) return "Missing '" + n + "' parameter";
  }
  return std::nullopt;
}

// Does not check required arguments itself; each paste handler repeats that test, since the first
// form comes here without calling missing_argument.
Outcome run_tool(const ToolCall& call, const CallContext& ctx) {
  const std::string& name = call.name;
  const Arguments& args = call.arguments;
  if (name == "search_pastes") return handle_mcp_search(args);
  if (name == "create_paste") return handle_mcp_create_paste(args, ctx);
  if (name == "get_paste") return handle_mcp_get_paste(args);
  if (name == "browse_pastes") return handle_mcp_browse(args);
  if (name == "analyze_flake") return handle_mcp_analyze_flake(args);
  if (name == "find_flakes") return handle_mcp_find_flakes(args);
  return std::unexpected("Unknown tool: " + name);
}

// The first form's path: a malformed call, an unknown tool and a missing argument all come back as
// plain failure texts, which dispatch gives the one code -32603.
Outcome handle_tools_call(const std::optional<json>& params, const CallContext& ctx) {
  auto call = read_tool_call(params);
  if (!call) return std::unexpected(std::move(call.error()));
  return run_tool(*call, ctx);
}

Outcome handle_mcp_search(const Arguments& args) {
  auto query = text_arg(args, "query");
  if (!query) return std::unexpected("Missing 'query' parameter");
  // The length is tested before the URL is built, and the refusal goes back as a tool result with
  // isError, not as a failure text.
  if (auto refused = query_too_long(*query)) return std::move(*refused);
  const std::int64_t limit = whole_arg(args, "limit").value_or(10);
  const bool dirs = flag_arg(args, "search_dirs").value_or(true);
  auto answer = self_call({.url = fmt::format("{}/api/search?q={}&dirs={}&limit={}", base_url(),
                                              qy::text::percent_encode(*query), dirs ? 1 : 0, limit)});
  if (!answer) return std::unexpected("Search request failed: " + answer.error().message);
  return route_result(*answer, "Search parse failed");
}

Outcome handle_mcp_create_paste(const Arguments& args, const CallContext& ctx) {
  auto content = text_arg(args, "content");
  if (!content) return std::unexpected("Missing 'content' parameter");
  const std::string title = text_arg(args, "title").value_or("MCP");
  const std::string keywords = text_arg(args, "keywords").value_or("");

  std::string body;
  qy::json::Writer w(body);
  w.begin_object();
  w.key("content");
  w.string(*content);
  w.key("keywords");
  w.begin_array();
  // Keywords go out as a JSON array, split from the caller's one string; without any, the array is
  // written empty.
  for (const auto& k : keyword_list(keywords)) w.string(k);
  w.end_array();
  w.key("title");
  w.string(title);
  w.end_object();

  // One copy of the base serves both the URL and forwarded_credentials, so the credentials are
  // decided for the same address the request goes to.
  const std::string base = base_url();
  // The body is moved out here, so the writer, which appends to that string, must have finished
  // before this line.
  SelfCall call{.method = "POST", .url = base + "/paste", .body = std::move(body)};
  call.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : forwarded_credentials(ctx.credentials, base)) call.headers.push_back(std::move(h));
  auto answer = self_call(call);
  if (!answer) return std::unexpected("Create paste failed: " + answer.error().message);
  // A refusal of the paste route (no login, too large) is the tool's error.
  return route_result(*answer, "Parse response failed");
}

Outcome handle_mcp_get_paste(const Arguments& args) {
  auto id = text_arg(args, "paste_id");
  if (!id) return std::unexpected("Missing 'paste_id' parameter");
  // Only a paste id goes into the path: "..", "." or a path would name another route.
  if (!model::valid_paste_id(*id))
    return tool_result("not a paste id: " + qy::text::debug_quoted(id->substr(0, 64)) +
                           (id->size() > 64 ? " (cut)" : ""),
                       true);
  const std::string base = base_url();
  // The same encoded id goes into both routes, so the raw text and the page belong to one paste.
  const std::string segment = qy::text::percent_encode(*id);
  // A few bytes past the bound show whether the bound splits a character.
  const std::string raw = self_call_head({.url = base + "/raw/" + segment}, kRawExcerpt + 4);
  const std::string page = self_call_head({.url = base + "/paste/" + segment}, kHtmlExcerpt + 4);
  return tool_result(fmt::format("=== Raw Content ===\n{}\n\n=== HTML View (first 500 chars) ===\n{}",
                                 excerpt(raw, kRawExcerpt), excerpt(page, kHtmlExcerpt)));
}

Outcome handle_mcp_browse(const Arguments& args) {
  // An absent query, one of another kind and an empty one all become "", which selects the listing
  // instead of the search.
  const std::string query = text_arg(args, "query").value_or("");
  if (auto refused = query_too_long(query)) return std::move(*refused);
  const std::int64_t limit = whole_arg(args, "limit").value_or(20);
  // Without a filter the listing is the arrival feed, newest first; the
  // search route refuses an empty query.
  const std::string url =
      query.empty() ? fmt::format("{}/api/pastes?limit={}", base_url(), limit)
                    : fmt::format("{}/api/search?limit={}&dirs=0&q={}", base_url(), limit,
                                  qy::text::percent_encode(query));
  auto answer = self_call({.url = url});
  if (!answer) return std::unexpected("Browse request failed: " + answer.error().message);
  return route_result(*answer, "Parse failed");
}

}  // namespace quillory::mcp_server
