/*
 * Sends GET and POST requests and reduces their outcomes to plain values, and finds out which
 * addresses this machine has and whether they accept connections. Every request starts in
 * base_request, which sets the deadlines, size caps and redirect rule. GET calls pass through
 * send_2xx and lose the reason for a failure, while POST calls pass through post and keep whatever
 * status came back, because refusals are what their callers measure. The interface listing runs
 * the ip program and hands its output to a parser that can be used on its own.
 */
#include "marrowcap/engine/probe.hpp"

#include <arpa/inet.h>

#include "lib/cli/cli.hpp"
#include "lib/http_raw/probe.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "lib/text/web_encoding.hpp"

namespace marrowcap {

namespace {

// Common settings for GET and POST alike; a limit changed here changes for all probes.
qy::http::ClientRequest base_request(std::string method, std::string url, const ProbeLimits& limits) {
  qy::http::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = limits.connect;
  r.timeout = limits.exchange;
  // Both caps are needed: the first applies to the length an answer declares, the second to the
  // body actually received, which also covers answers that declare none. The default of 16 << 20
  // is 16777216 bytes.
  r.max_declared_length = limits.max_body;
  r.max_body_length = limits.max_body;
  r.follow_redirects = true;
  r.max_redirects = 10;
  r.fresh_connection = true;
  return r;
}

// A failed exchange and a status outside 200 to 299 both become nullopt, so callers cannot tell a
// 404 from a refused connection.
std::optional<qy::http::ClientResponse> send_2xx(const qy::http::ClientRequest& req) {
  auto r = qy::http::Client().send(req);
  if (!r || r->status < 200 || r->status > 299) return std::nullopt;
  return std::move(*r);
}

std::optional<nlohmann::json> parse_body(const std::string& body) {
  auto v = qy::json::parse(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Plain concatenation: the path must bring its own leading slash, and a base ending in one would
// produce two.
std::string join_url(std::string_view base, std::string_view path) {
  std::string url(base);
  url += path;
  return url;
}

PostAnswer post(std::string_view base, std::string_view path, const nlohmann::json& body,
                std::string_view token, const ProbeLimits& limits) {
  auto req = base_request("POST", join_url(base, path), limits);
  req.headers.emplace_back("content-type", "application/json");
  // An empty token means no header at all rather than an empty bearer; client_post_status relies
  // on this.
  if (!token.empty()) req.headers.emplace_back("authorization", "Bearer " + std::string(token));
  req.body = qy::json::dump(body);
  auto r = qy::http::Client().send(req);
  // The range is checked before narrowing to 16 bits, since 65536 would wrap to 0 and -1 to 65535.
  // The empty braces return status 0 with an empty body.
  if (!r || r->status < 0 || r->status > 65535) return {};
  return {static_cast<std::uint16_t>(r->status), std::move(r->body)};
}

}  // namespace

std::optional<std::string> get_token() {
  auto v = qy::cli::process_env("LAUNCH_DIALOG_TOKEN");
  if (!v) return std::nullopt;
  std::string_view t = qy::text::trim(*v);
  if (t.empty()) return std::nullopt;
  // Copied because t is a view into v, which ends with this function.
  return std::string(t);
}

qy::http::ClientRequest authed_get(const std::string& url, const ProbeLimits& limits) {
  auto req = base_request("GET", url, limits);
  if (auto t = get_token()) req.headers.emplace_back("authorization", "Bearer " + *t);
  return req;
}

std::optional<nlohmann::json> fetch_json(std::string_view base, std::string_view path, const ProbeLimits& limits) {
  auto r = send_2xx(authed_get(join_url(base, path), limits));
  if (!r) return std::nullopt;
  return parse_body(r->body);
}

// Starts from base_request and not authed_get, so the dialog's token is not sent to another
// service.
std::optional<nlohmann::json> fetch_json_plain(const std::string& url, const ProbeLimits& limits) {
  auto r = send_2xx(base_request("GET", url, limits));
  if (!r) return std::nullopt;
  return parse_body(r->body);
}

std::optional<std::string> fetch_text(std::string_view base, std::string_view path, const ProbeLimits& limits) {
  auto r = send_2xx(authed_get(join_url(base, path), limits));
  if (!r) return std::nullopt;
  // Stays empty when the answer has no content-type header, which leaves the choice of encoding to
  // decode_web.
  std::optional<std::string> label;
  if (auto ct = r->header("content-type")) label = qy::text::charset_param(*ct);
  return qy::text::decode_web(r->body, label);
}

std::uint16_t post_json_status(std::string_view base, std::string_view path, const nlohmann::json& body,
                               std::string_view token, const ProbeLimits& limits) {
  return post(base, path, body, token, limits).status;
}

std::uint16_t client_post_status(std::string_view base, std::string_view path, const nlohmann::json& body,
                                 const ProbeLimits& limits) {
  return post(base, path, body, {}, limits).status;
}

PostAnswer post_json_status_with_body(std::string_view base, std::string_view path, const nlohmann::json& body,
                                      std::string_view token, const ProbeLimits& limits) {
  return post(base, path, body, token, limits);
}

}  // namespace marrowcap

namespace marrowcap::engine {

// inet_pton accepts numeric addresses only, so a host name such as "localhost" returns false
// before any connection is tried.
bool addr_reachable(std::string_view ip, std::uint16_t port, std::uint64_t timeout_ms) {
  std::string host(ip);
  // The size test guards front() and back() against an empty string and keeps size() - 2 from
  // wrapping. For "[::1]" the inner "::1" is validated, but probe_tcp below gets the host with its
  // brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
  } else {
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  }
  return qy::http::raw::probe_tcp(host, port, std::chrono::milliseconds(timeout_ms)).up;
}

std::vector<std::string> parse_ipv4_addrs(std::string_view output) {
  std::vector<std::string> out;
  std::string text = qy::text::utf8_lossy(output);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // A last line without a line feed ends at the end of the text; pos then becomes size + 1 and
    // the loop stops.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = qy::text::trim(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    // The blank in the prefix matters: without it "inet6" lines would match as well.
    if (!line.starts_with("inet ")) continue;
    line.remove_prefix(5);
    line = qy::text::trim_start(line);
    std::string_view field = line.substr(0, line.find_first_of(" \t"));
    std::string_view addr = field.substr(0, field.find('/'));
    if (addr.starts_with("127.") || addr == "0.0.0.0") continue;
    out.emplace_back(addr);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> external_ipv4_addrs(std::chrono::milliseconds timeout) {
  qy::proc::Command cmd("ip", {"-4", "addr", "show"});
  cmd.search_path = true;
  qy::proc::RunOptions opts;
  opts.timeout = timeout;
  opts.stdout_cap = 1u << 20;
  opts.stderr_cap = 64u << 10;
  auto out = qy::proc::run(cmd, opts);
  // The order counts: out may be dereferenced only once it is known to hold a result, and a
  // timeout is named before the exit status so that it is not reported as an ordinary failure.
  const std::string why = !out             ? out.error()
                          : out->timed_out ? "ip timed out"
                          : !out->status.success() ? "ip ended with " + out->status.describe()
                                                   : std::string();
  if (!why.empty()) return std::unexpected("could not list interfaces: " + why);
  return parse_ipv4_addrs(out->out.bytes);
}

}  // namespace marrowcap::engine
