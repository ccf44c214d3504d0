// The plug-in's own loopback HTTP/1.1 client: plain HTTP only, one request
// per connection, the answer read until the server closes, then cut into
// status and body. An https URL is refused before any connection is made.
//
// Limits: connect 5 s, each blocked write 5 s, each blocked read 15 s, the
// whole request 60 s, and at most 32 MiB of answer (head included). Only
// the first resolved address is tried. Every failure is one text that names
// the method and URL.
//
// Blocking; no shared state: safe from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plugins/common/front_a.hpp"

namespace quilbridge::http {

using Json = qy::plugin::front_a::Json;

struct Response {
  std::uint16_t status = 0;
  std::string body;  // de-chunked, invalid UTF-8 replaced
};

// The limits; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds read{15000};  // each read
  std::chrono::milliseconds total{60000};  // the whole request
  std::size_t cap = 33554432;
};

struct Body {
  std::string content_type;
  std::string bytes;
};

std::expected<Response, std::string> request(std::string_view method, std::string_view url,
                                             const std::optional<Body>& body, const Limits& limits = {});

// One complete raw answer (status line, headers, blank line, body).
std::expected<Response, std::string> parse_response(std::string_view bytes);

// The body as one JSON value; url names the request in the message.
std::expected<Json, std::string> json(const Response& response, std::string_view url);

}  // namespace quilbridge::http
