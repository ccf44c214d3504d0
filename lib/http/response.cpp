/*
 * Builds the answers handlers return and frames server-sent events. The text, html and json
 * factories go through bytes, and events goes through stream, so a body string and its
 * Content-Type are set in one place, and a producer and its Content-Type in another.
 */
#include "lib/http/response.hpp"

#include <unistd.h>

namespace qy::http {

FileBody::~FileBody() {
  // FileBody cannot be copied, so the descriptor is closed once, when the last shared_ptr to it
  // goes; a negative fd means there is nothing to close.
  if (fd >= 0) ::close(fd);
}

bool Sink::event(std::string_view data, std::string_view event_name) {
  std::string out;
  out.reserve(data.size() + 32);
  if (!event_name.empty()) {
    out += "event: ";
    out += event_name;
    out += '\n';
  }
  std::size_t pos = 0;
  // The test for the end comes after the output, so empty data still gives one "data: " line.
  // "a\r\nb" becomes "data: a" and "data: b", with the "\r" dropped.
  for (;;) {
    auto nl = data.find('\n', pos);
    auto line = data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out += '\n';
  return write(out);
}

Response Response::empty(int status) { return Response(status); }

Response Response::bytes(int status, std::string body, std::string content_type) {
  Response r(status);
  r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  return bytes(status, std::move(body), "text/plain; charset=utf-8");
}

Response Response::html(int status, std::string body) {
  return bytes(status, std::move(body), "text/html; charset=utf-8");
}

Response Response::json(int status, std::string body) { return bytes(status, std::move(body), "application/json"); }

Response Response::stream(int status, std::string content_type, Producer producer) {
  Response r(status);
  r.headers.add("Content-Type", std::move(content_type));
  r.producer = std::move(producer);
  return r;
}

Response Response::events(Producer producer) {
  Response r = stream(200, "text/event-stream", std::move(producer));
  r.headers.add("Cache-Control", "no-cache");
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r(status);
  r.headers.add("Location", std::move(location));
  return r;
}

}  // namespace qy::http
