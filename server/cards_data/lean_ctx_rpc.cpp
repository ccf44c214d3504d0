// lean-ctx: one JSON-RPC call per connection; no session outlives a call.
#include "server/cards_data/lean_ctx_rpc.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/outbound.hpp"
#include "lib/http_raw/raw_client.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_data/composition.hpp"

namespace quillory::plugins::lean_ctx {

namespace raw = qy::http::raw;

namespace {

constexpr std::string_view kDefaultEndpoint = "127.0.0.1:8871";
// The file named here is read only when LEAN_CTX_TOKEN is unset or blank and LEAN_CTX_TOKEN_FILE
// is unset.
constexpr std::string_view kDefaultTokenFile = "/etc/lean-ctx/http-token";

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::plugins::lean_ctx"};
  return log;
}

// Set by the first call to a host off this machine and kept for the life of the process, across
// all threads; only reset_remote_warning() clears it.
std::atomic<bool> g_warned_remote{false};

// Looks in the environment first, then in the file. The file is read again on every call, so a
// replaced token takes effect without a restart. A file holding only whitespace is not an error:
// it gives an empty token, which http() still sends in its Authorization header.
std::expected<std::string, std::string> token() {
  if (auto t = qy::cli::process_env("LEAN_CTX_TOKEN")) {
    std::string_view trimmed = qy::text::trim(*t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const std::string path = qy::cli::process_env("LEAN_CTX_TOKEN_FILE").value_or(std::string(kDefaultTokenFile));
  auto bytes = qy::fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("cannot read lean-ctx token from {}: {}", path, bytes.error()));
  if (!qy::text::is_valid_utf8(*bytes))
    return std::unexpected(fmt::format("cannot read lean-ctx token from {}: stream did not contain valid UTF-8", path));
  return std::string(qy::text::trim(*bytes));
}

// The token travels in clear over plain HTTP; say so once when it leaves
// this host, naming the endpoint only.
void warn_if_remote(const std::string& endpoint_text, const std::string& host) {
  // The order matters: a loopback host returns before the exchange, so local calls never use up
  // the single warning. The exchange sets the flag and reads its old value in one step, so of
  // several threads arriving together just one logs.
  if (is_loopback_host(host) || g_warned_remote.exchange(true)) return;
  logger().warn("the lean-ctx tool server {} is not on a loopback address: its bearer token is sent over plain HTTP",
                qy::text::debug_quoted(endpoint_text));
}

// Gives the code as decimal text, or "?" when the error is no object or its code is missing,
// fractional, a string or beyond the signed 64-bit range. An odd error object thus still yields a
// readable message.
std::string error_code(const nlohmann::json& error) {
  if (!error.is_object()) return "?";
  auto it = error.find("code");
  if (it == error.end() || !it->is_number_integer()) return "?";
  // The JSON library stores parsed non-negative integers as unsigned and negative ones as signed,
  // so -32601 skips this branch. The range check comes before printing, so 9223372036854775808
  // gives "?" while 9223372036854775807 is printed.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "?";
    return std::to_string(u);
  }
  return std::to_string(it->get<std::int64_t>());
}

std::string error_message(const nlohmann::json& error) {
  if (!error.is_object()) return "no message";
  auto it = error.find("message");
  return it != error.end() && it->is_string() ? it->get<std::string>() : "no message";
}

}  // namespace

std::string endpoint() { return qy::cli::process_env("LEAN_CTX_MCP").value_or(std::string(kDefaultEndpoint)); }

std::expected<std::pair<std::string, std::uint16_t>, std::string> split_endpoint(std::string_view text) {
  // Searching from the right keeps the colons of a bracketed IPv6 address in the host:
  // "[::1]:8871" splits into "[::1]" and 8871.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(fmt::format("LEAN_CTX_MCP={} is not host:port", text));
  auto port = qy::text::parse_unsigned<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::unexpected(fmt::format("LEAN_CTX_MCP={} has no numeric port", text));
  return std::pair<std::string, std::uint16_t>(std::string(text.substr(0, colon)), *port);
}

std::expected<nlohmann::json, std::string> mcp_rpc(std::string_view method, const nlohmann::json& params) {
  // The token comes first: a token failure wins over a bad endpoint.
  auto tok = token();
  if (!tok) return std::unexpected(std::move(tok.error()));
  const std::string ep = endpoint();
  auto hp = split_endpoint(ep);
  if (!hp) return std::unexpected(std::move(hp.error()));
  warn_if_remote(ep, hp->first);

  nlohmann::json request = nlohmann::json::object();
  // The id can be fixed because each connection carries one request, so there is nothing to match;
  // read_answer() does not look at it.
  request["id"] = 1;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  request["params"] = params;
  auto r = http("POST", hp->first, hp->second, "/mcp", *tok, qy::json::dump(request));
  if (!r) return std::unexpected(std::move(r.error()));
  return read_answer(method, ep, *r);
}

std::expected<nlohmann::json, std::string> read_answer(std::string_view method, std::string_view endpoint_text,
                                                       const HttpAnswer& r) {
  const auto ep = endpoint_text;
  // The status is judged before the body is parsed, so a JSON-RPC error sent with another status
  // is reported as an HTTP failure, quoting at most 200 characters of the body.
  if (r.status != 200)
    return std::unexpected(fmt::format("{}: HTTP {} from {}/mcp: {}", method, r.status, ep, ellipsis(r.body, 200)));
  auto answer = qy::json::parse(r.body);
  if (!answer) return std::unexpected(fmt::format("{}: {}/mcp answered unparseable JSON: {}", method, ep, answer.error()));
  // Valid JSON that is not an object, such as an array, counts as an absent result and not as a
  // failure, so callers must be ready for null.
  if (!answer->is_object()) return nlohmann::json();
  // An "error" member is looked for before "result", so an answer holding both is a failure.
  if (auto e = answer->find("error"); e != answer->end())
    return std::unexpected(fmt::format("{}: MCP error {}: {}", method, error_code(*e), error_message(*e)));
  auto result = answer->find("result");
  return result == answer->end() ? nlohmann::json() : *result;
}

std::expected<nlohmann::json, std::string> initialize() {
  nlohmann::json params = nlohmann::json::object();
  params["capabilities"] = nlohmann::json::object();
  params["clientInfo"] = {{"name", "quillory/plugin"}, {"version", "0.3.0"}};
  params["protocolVersion"] = "2025-11-25";
  return mcp_rpc("initialize", params);
}

// Only a failed call is an error here. A null result, or one without a "tools" array, gives an
// empty list, so an empty list does not prove that the server has no tools.
std::expected<std::vector<nlohmann::json>, std::string> tools_list() {
  auto r = mcp_rpc("tools/list", nlohmann::json::object());
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<nlohmann::json> tools;
  if (r->is_object())
    if (auto t = r->find("tools"); t != r->end() && t->is_array()) tools.assign(t->begin(), t->end());
  return tools;
}

std::expected<HttpAnswer, std::string> http(std::string_view method, std::string_view host, std::uint16_t port,
                                            std::string_view path, const std::optional<std::string>& token,
                                            const std::optional<std::string>& body) {
  // "identity" asks for an uncompressed body, as nothing here decompresses one, and "close" fits
  // the single request made on each connection.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", fmt::format("{}:{}", host, port)},
      {"Accept", "application/json, text/event-stream"},
      {"Accept-Encoding", "identity"},
      {"Connection", "close"}};
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) {
    headers.emplace_back("Content-Type", "application/json");
    // The length counts bytes, not characters, and must match the payload sent below. Without a
    // body neither content header is written and the payload is empty.
    headers.emplace_back("Content-Length", std::to_string(body->size()));
  }
  // A line break in a setting could smuggle a header; the text names the
  // header, never its value.
  auto head = raw::request_head(method, path, 1, headers);
  if (!head) return std::unexpected(std::move(head.error()));
  const std::string_view payload = body ? std::string_view(*body) : std::string_view();
  // This must stay a named local: it lives until the function returns and so spans the blocking
  // call below, whereas a temporary would be gone before the call began.
  qy::http::OutboundWait outside(qy::http::OnFull::wait_here);
  auto r = raw::call(raw::lean_ctx_profile(), raw::Target{std::string(host), port, std::string(path)}, *head, payload,
                     {.deadline = composition::call_deadline(), .reply_cap = composition::kReplyCap});
  if (!r) return std::unexpected(std::move(r.error()));
  return HttpAnswer{r->status, std::move(r->body)};
}

std::string ellipsis(std::string_view text, std::size_t n) {
  // The cut is a prefix of the text, so equal sizes mean nothing was dropped. With n = 200, a text
  // of 200 characters comes back unchanged and one of 201 becomes its first 200 plus the mark.
  std::string_view cut = qy::text::cut_chars(text, n);
  if (cut.size() == text.size()) return std::string(text);
  return std::string(cut) + "…";
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (qy::text::ascii_lower(host) == "localhost") return true;
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void reset_remote_warning() { g_warned_remote = false; }

}  // namespace quillory::plugins::lean_ctx
