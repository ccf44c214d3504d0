// Outbound HTTP: one call sends one request and returns the final response
// (status, headers, body). Any status, 404 and 500 included, is an answer,
// not an error; errors are transport failures only (refused connection,
// timeout, stalled or oversized body, cancellation, TLS, bad URL).
// Redirects are not followed and proxy variables in the environment are
// ignored unless a request asks for them; only http and https URLs are
// accepted; TLS peers are verified against the system's CA store.
//
//   qy::http::Client client;
//   auto r = client.get("http://127.0.0.1:8090/health");
//   if (!r) log(r.error().message);
//   else if (r->status == 200) use(r->body, r->header("content-type"));
//
// A Client is cheap to copy and safe to use from any number of threads at
// once; connections are kept alive per thread and reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qy::http {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order. Names and values holding CR, LF or NUL are
  // refused. Without a Content-Type none is sent.
  HeaderPairs headers;
  std::string body;

  std::chrono::milliseconds connect_timeout{10000};
  // The whole exchange; zero means no limit.
  std::chrono::milliseconds timeout{30000};
  // Abort when no byte moves either way for this long (counted from the
  // start and again after every byte).
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Refuse a response whose Content-Length says more than this.
  std::optional<std::uint64_t> max_declared_length;
  // Fail once more body bytes than this have arrived.
  std::optional<std::uint64_t> max_body_length;

  bool follow_redirects = false;
  int max_redirects = 10;
  // A connection of its own, closed after the exchange: the request shares
  // nothing with earlier or later ones (a probe that must see the peer as
  // a fresh caller would).
  bool fresh_connection = false;
  bool use_env_proxy = false;
  // Stops the call (failing as cancelled) once it answers true; checked at
  // least every 200 ms. Unset: the calling thread's CancelScope, if any
  // (lib/http/outbound.hpp).
  std::function<bool()> cancel;
};

struct ClientResponse {
  int status = 0;
  // The final response's header fields in arrival order.
  HeaderPairs headers;
  // Empty for a streamed call.
  std::string body;
  // The URL that answered (differs from the request's after redirects).
  std::string url;
  // Where a redirect not followed points (its Location resolved against
  // url); empty for other answers.
  std::string redirect_url;

  // First value of a field, name compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of a field, in order.
  std::vector<std::string_view> header_values(std::string_view name) const;
};

enum class ClientErrorKind {
  invalid_request,  // bad URL, scheme other than http(s), CR/LF in a header
  connect,          // resolve or connect failed (refused, unreachable)
  timeout,          // connect timeout or the whole-exchange timeout
  stalled,          // stall_timeout passed without a byte
  too_large,        // declared or received body over its cap
  cancelled,        // the streaming receiver asked to stop
  tls,              // handshake or certificate failure
  transfer,         // anything else on the wire (reset, bad response)
};

struct ClientError {
  ClientErrorKind kind;
  std::string message;
};

template <typename T>
using ClientResult = std::expected<T, ClientError>;

// Called with the head of the final response before any body byte; return
// false to stop (the call then fails as cancelled).
using HeadHandler = std::function<bool(const ClientResponse& head)>;
// Called with each piece of the body as it arrives; return false to stop.
using ChunkHandler = std::function<bool(std::string_view chunk)>;

class Client {
 public:
  Client() = default;
  // Sends this User-Agent unless a request names its own; the default
  // client sends none.
  explicit Client(std::string user_agent) : user_agent_(std::move(user_agent)) {}

  ClientResult<ClientResponse> send(const ClientRequest& req) const;
  // Like send, but hands the body to on_chunk instead of keeping it.
  ClientResult<ClientResponse> stream(const ClientRequest& req, const ChunkHandler& on_chunk,
                                      const HeadHandler& on_head = {}) const;

  ClientResult<ClientResponse> get(std::string url, HeaderPairs headers = {}) const;
  ClientResult<ClientResponse> post(std::string url, std::string body, std::string content_type,
                                    HeaderPairs headers = {}) const;

 private:
  std::string user_agent_;
};

// "404 Not Found"; a code without a known phrase gives the bare number.
std::string status_line(int status);

}  // namespace qy::http
