// Streamed multipart/form-data parsing. The body is read in pieces from the
// request; each field's bytes are capped by the handler's field limit and the
// whole body by a total cap, both enforced while reading. Call from the
// handler's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/refusals.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace qy::http {

struct PartHead {
  std::string name;                    // from Content-Disposition
  std::optional<std::string> filename; // present for file parts
  std::string content_type;            // "" when the part names none
  Headers headers;                     // all header fields of the part
};

struct FormPart {
  PartHead head;
  std::string data;
};

struct MultipartLimits {
  std::uint64_t field_limit = kRawBodyLimit;
  std::uint64_t total_limit = kRawBodyLimit;
};

struct MultipartError {
  enum Kind {
    content_type,  // not multipart/form-data or no boundary
    malformed,     // framing or part headers broken
    field_too_large,
    total_too_large,
    io,            // the body broke off
    stopped,       // a callback asked to stop
  } kind;
  std::string message;
  // 415 for content_type; 400 for malformed, io, stopped; 413 for the limits; with
  // the message as a plain-text body.
  Response response() const;
};

// Callbacks of the streaming parser: on_part at each part's head, on_data
// with pieces of its bytes, on_end when the part is complete. Returning
// false stops the parse with MultipartError::stopped.
struct MultipartCallbacks {
  std::function<bool(const PartHead&)> on_part;
  std::function<bool(std::string_view)> on_data;
  std::function<bool()> on_end;
};

// The boundary of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

std::expected<void, MultipartError> parse_multipart(Request& req, const MultipartCallbacks& cb,
                                                    const MultipartLimits& limits = {});

// Every part in memory.
std::expected<std::vector<FormPart>, MultipartError> read_multipart(Request& req,
                                                                     const MultipartLimits& limits = {});

}  // namespace qy::http
