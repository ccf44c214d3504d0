// What a handler sees of one HTTP request: method, target, raw path, query,
// header fields, path parameters, peer, and the body as a stream that can be
// read up to a limit. A Request belongs to the thread that handles it; do
// not share it between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qy::http {

// Header fields in arrival order; names keep their case, lookups ignore it.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of a field.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  void reserve(std::size_t n) { fields_.reserve(n); }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// True when a and b are equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);

// The body as it arrives from the peer. The server provides one per request;
// tests may build a Request over a string with Request::with_body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into buf; 0 means the body has ended. An error is a
  // broken or timed-out connection or a malformed chunked body.
  virtual std::expected<std::size_t, std::string> read_some(char* buf, std::size_t n) = 0;
  // The whole body at once when it is already in memory and nothing has
  // been read yet (no copy); none otherwise.
  virtual std::optional<std::string> take_all() { return std::nullopt; }
};

struct BodyError {
  enum Kind {
    too_large,  // more bytes than the limit (declared or while reading)
    io,         // connection failure or bad framing
  } kind;
  // Set for too_large when the Content-Length already said so.
  std::optional<std::uint64_t> declared;
  std::string message;
  // For too_large while reading: the bytes that had arrived by then.
  std::uint64_t received = 0;
};

// What the server lets a handler learn about the connection its request
// came on. Implementations are safe to call from any thread.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // True once the peer has closed or reset the connection, or the server
  // has closed it.
  virtual bool gone() = 0;
};

class Request {
 public:
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent
  // The path of the target, still percent-encoded: exactly the string the
  // router matches, so guards compare the same text.
  std::string path;
  std::string query;   // after "?", still encoded; "" without one
  int version = 11;    // 10 or 11
  Headers headers;
  std::string peer_address;  // "127.0.0.1", "::1"
  std::uint16_t peer_port = 0;
  // The listening address the request came in on: "127.0.0.1:8090",
  // "[::1]:8090"; empty for requests built in-process.
  std::string local_address;
  // Set by the server when its Host check ran and let this request's Host
  // through; false when the check is off and for requests built in-process.
  bool host_vetted = false;
  // Filled by the router: pattern names and their percent-decoded values.
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string_view> param(std::string_view name) const;

  // Query pairs, form-decoded ("+" is a space), in order, duplicates kept.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // First value of a query field, decoded.
  std::optional<std::string> query_value(std::string_view name) const;

  // The declared Content-Length, when present and valid.
  std::optional<std::uint64_t> content_length() const;
  bool chunked() const;
  bool has_body() const;

  // Streaming access: reads the next bytes of the body (0 at the end).
  std::expected<std::size_t, std::string> read_some(char* buf, std::size_t n);
  // The rest of the body, refusing more than limit bytes: a Content-Length
  // over the limit is refused before anything is read; a chunked body as
  // soon as it passes the limit.
  std::expected<std::string, BodyError> read_all(std::uint64_t limit);
  // True once the body has been read to its end (or there is none).
  bool body_done() const { return body_done_; }

  // For long handlers (a child run, a wait on an outside service): true
  // once the client has closed or reset its connection, so the work can be
  // stopped. A client that half-closes (shuts down its sending side) counts
  // as gone. A check without waiting; false for requests built in-process.
  // Usable as a child's cancel predicate while the handler waits.
  bool peer_gone() const;
  // Held weakly: a request kept past its answer does not keep the
  // connection alive, and reads as gone once the connection is.
  void set_peer_link(const std::shared_ptr<PeerLink>& link) {
    peer_ = link;
    linked_ = link != nullptr;
  }

  void set_body_source(std::shared_ptr<BodySource> src);
  // For tests and internal calls: a request whose body is the given bytes,
  // with a matching Content-Length.
  static Request with_body(std::string method, std::string target, std::string body,
                           Headers headers = {});
  // Splits target into path and query.
  void set_target(std::string t);

 private:
  std::shared_ptr<BodySource> body_;
  bool body_done_ = false;
  std::weak_ptr<PeerLink> peer_;
  bool linked_ = false;
};

}  // namespace qy::http
