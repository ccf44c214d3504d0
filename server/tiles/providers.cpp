#include "server/tiles/providers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/core.h>

#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/static_files.hpp"
#include "server/tiles/tile_answer.hpp"

namespace quillory::tile_mount {
namespace {

std::unexpected<std::string> Err(std::string s) { return std::unexpected(std::move(s)); }

// Length of the longest prefix of s, at most n bytes, that ends on a
// character boundary of UTF-8 text.
std::size_t boundary_at_or_below(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The last n characters of UTF-8 text.
std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t pos = s.size();
  while (pos > 0 && n > 0) {
    --pos;
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) --n;
  }
  return s.substr(pos);
}

std::string query_text(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += qy::text::percent_encode(k) + "=" + qy::text::percent_encode(v);
  }
  return out;
}

// The host of an http(s) URL: brackets of an IPv6 literal removed.
std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

const qy::http::Client& http_client() {
  static const qy::http::Client client;
  return client;
}

bool loopback_url(std::string_view url) {
  std::string host = qy::text::ascii_lower(url_host(url));
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

void cap_body(TileResponse& r) {
  if (r.body.size() <= kBodyCap) return;
  r.body.resize(boundary_at_or_below(r.body, kBodyCap));
  r.headers[std::string(kTruncatedHeader)] = std::string(kTruncatedValue);
}

Result<std::string> join_url(std::string_view base, std::string_view tail) {
  if (!base.starts_with("http://") && !base.starts_with("https://"))
    return Err(fmt::format("upstream '{}' is not http(s)", base));
  if (!valid_tail(tail)) return Err("path escapes the mount");
  std::string_view path = base, query;
  if (auto q = base.find('?'); q != std::string_view::npos) {
    path = base.substr(0, q);
    query = base.substr(q + 1);
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string url(path);
  if (!tail.empty()) {
    url += '/';
    std::size_t start = 0;
    while (true) {
      auto slash = tail.find('/', start);
      url += qy::text::percent_encode(tail.substr(start, slash - start));
      if (slash == std::string_view::npos) break;
      url += '/';
      start = slash + 1;
    }
  }
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

std::map<std::string, std::string> caller_credentials(const qy::http::Request& request) {
  std::map<std::string, std::string> out;
  for (const char* name : {"authorization", "x-agent-token", "cookie"}) {
    auto v = request.header(name);
    if (v && !v->empty() && qy::text::visible_ascii(*v)) out.emplace(name, std::string(*v));
  }
  return out;
}

qy::http::Response not_found(std::string_view message) {
  std::string base = core::base_path();
  return qy::http::Response::html(
      404, fmt::format("<!DOCTYPE html><html><body style=\"font-family:monospace;background:#0a0a0a;"
                       "color:#f66\"><h1>404</h1><p>{}</p><p><a style=\"color:#0ff\" "
                       "href=\"{}/tiles\">mounts</a></p></body></html>",
                       html_escape(message), base));
}

Result<TileResponse> call_exec(const ExecProvider& p, const Mount& mount, const TileRequest& request) {
  if (p.command.empty()) return Err("exec provider has no command");
  const std::string& program = p.command[0];
  qy::proc::Command cmd(program, std::vector<std::string>(p.command.begin() + 1, p.command.end()));
  cmd.search_path = program.find('/') == std::string::npos;
  cmd.env = qy::proc::Environment::only({{"PATH", std::string(kExecPath)},
                                         {"TILE_PROTOCOL", std::string(kProtocol)},
                                         {"TILE_MOUNT", request.mount},
                                         {"TILE_PATH", request.path}});
  auto dir = mount.origin.parent_path();
  cmd.cwd = dir.empty() ? std::filesystem::path(".") : dir;

  qy::proc::RunOptions opts;
  // Input is fed while the output is collected, so a child that never reads
  // cannot stall the call; the time limit covers the writing too.
  opts.stdin_data = request.to_json() + "\n";
  opts.timeout = std::chrono::milliseconds(std::max(p.timeout_ms, kMinTimeoutMs));
  // The answer is interpreted whole, then cut to the body cap; these bound
  // what a runaway child can make the server hold.
  opts.stdout_cap = 8 * kBodyCap;
  opts.stderr_cap = 1u << 20;
  auto ran = qy::proc::run(cmd, opts);
  if (!ran) return Err(fmt::format("spawn {}: {}", program, ran.error()));
  if (ran->timed_out) return Err(fmt::format("{}: timed out after {} ms", program, p.timeout_ms));
  if (!ran->status.success()) {
    int code = ran->status.code ? *ran->status.code : -1;
    std::string err = qy::text::utf8_lossy(ran->err.bytes);
    return Err(fmt::format("{} exited with {}: {}", program, code,
                           qy::text::trim(last_chars(err, 400))));
  }
  TileResponse r = interpret_output(qy::text::utf8_lossy(ran->out.bytes));
  cap_body(r);
  return r;
}

Result<TileResponse> call_http(const HttpProvider& p, const TileRequest& request) {
  auto url = join_url(p.base, request.path);
  if (!url) return Err(url.error());
  if (!request.query.empty()) {
    *url += url->find('?') == std::string::npos ? "?" : "&";
    *url += query_text(request.query);
  }
  qy::http::ClientRequest req;
  req.url = *url;
  const std::string& m = request.method;
  req.method = (m == "POST" || m == "PUT" || m == "DELETE") ? m : "GET";
  // Caller credentials stay on this machine: a remote base gets none of them.
  if (loopback_url(*url))
    for (const auto& [k, v] : request.forward_headers) req.headers.emplace_back(k, v);
  if (request.body) {
    req.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    req.body = *request.body;
  }
  auto limit = std::chrono::milliseconds(std::max(p.timeout_ms, kMinTimeoutMs));
  req.timeout = limit;
  req.connect_timeout = limit;

  std::string body;
  bool longer = false, head_seen = false;
  auto on_head = [&](const qy::http::ClientResponse&) {
    head_seen = true;
    return true;
  };
  // Only the first cap bytes are kept; the rest is read and dropped.
  auto on_chunk = [&](std::string_view chunk) {
    std::size_t room = kBodyCap - body.size();
    if (chunk.size() > room) longer = true;
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    return true;
  };
  auto answer = http_client().stream(req, on_chunk, on_head);
  if (!answer) {
    if (head_seen) return Err(fmt::format("upstream body: {}", answer.error().message));
    return Err(fmt::format("upstream {}: {}", p.base, answer.error().message));
  }

  TileResponse r;
  r.status = static_cast<std::uint16_t>(std::clamp(answer->status, 0, 65535));
  r.content_type = "application/octet-stream";
  for (const auto& [name, value] : answer->headers) {
    std::string n = qy::text::ascii_lower(name);
    if (!qy::text::visible_ascii(value)) continue;
    if (n == "content-type") r.content_type = value;
    if (n == "connection" || n == "content-length" || n == "content-encoding" ||
        n == "transfer-encoding")
      continue;
    r.headers[n] = value;
  }
  // A character cut at the cap is decoded like any other broken sequence.
  if (longer) r.headers[std::string(kTruncatedHeader)] = std::string(kTruncatedValue);
  r.body = qy::text::utf8_lossy(body);
  return r;
}

Result<TileResponse> call(const MountTable& table, const Mount& mount, TileRequest request) {
  const auto& v = mount.doc.provider.v;
  if (const auto* b = std::get_if<BuiltinProvider>(&v)) return Err("builtin:" + b->route);
  if (std::holds_alternative<CdylibProvider>(v)) return table.call_cdylib(mount, request);
  if (const auto* e = std::get_if<ExecProvider>(&v)) return call_exec(*e, mount, request);
  if (const auto* h = std::get_if<HttpProvider>(&v)) return call_http(*h, request);
  return call_static(std::get<StaticProvider>(v), request);
}

}  // namespace quillory::tile_mount
