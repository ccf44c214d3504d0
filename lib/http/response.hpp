// What a handler answers: status, header fields and one of four bodies — a
// string, a file range (sent from disk, never loaded whole), a producer that
// streams (chunked; server-sent events), or none. Content-Length and the
// framing are set by the server. A Response is a plain value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"

namespace qy::http {

// Where a streaming producer writes. write() queues the bytes for the
// connection's I/O thread (past the server's answer window into a temporary
// file) and returns; it waits for the reader only when the server's
// temporary files are at their bound. It returns false once the connection
// has failed; the producer should then stop.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(std::string_view bytes) = 0;
  // One server-sent event: optional "event:" line, the data split into
  // "data:" lines, and the blank line that ends it.
  bool event(std::string_view data, std::string_view event_name = {});
  // True once the client has gone, so a producer with long work between
  // writes can stop early; false where nobody can tell.
  virtual bool gone() { return false; }
};

// Runs on a handler thread once the head is queued; returns when the body is
// complete (true) or when it gives up (false: the connection is closed
// after what was written).
using Producer = std::function<bool(Sink&)>;

// An open file whose bytes [offset, offset + length) form the body.
struct FileBody {
  int fd = -1;  // owned; closed when the last copy goes
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  ~FileBody();
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<FileBody> file;  // when set, the body is the file range
  Producer producer;               // when set, the body is streamed
  // Close the connection after this response.
  bool close = false;
  // Send the head only (the answer to HEAD): the length fields are those
  // of the body, which is not sent.
  bool head_only = false;

  Response() = default;
  explicit Response(int s) : status(s) {}

  Response& header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
  }
  Response& set_header(std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
    return *this;
  }

  // Status with an empty body and no Content-Type.
  static Response empty(int status);
  // "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  // "text/html; charset=utf-8".
  static Response html(int status, std::string body);
  // "application/json".
  static Response json(int status, std::string body);
  static Response bytes(int status, std::string body, std::string content_type);
  // A streamed body (chunked on HTTP/1.1, close-delimited on HTTP/1.0).
  static Response stream(int status, std::string content_type, Producer producer);
  // Server-sent events: "text/event-stream", no caching.
  static Response events(Producer producer);
  // 303 See Other (or another 3xx) with Location.
  static Response redirect(std::string location, int status = 303);
};

}  // namespace qy::http
