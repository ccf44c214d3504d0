// File uploads (POST "/upload"): one file stored in the spool byte for byte,
// without a paste header, put into the local block store and indexed. The
// file comes as the "file" part of a multipart form, as the "content" of a
// JSON object, or as the raw body. Stateless; safe from any worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/multipart.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::upload_handler {

// One multipart part: header bytes and content bytes, both views into body.
using Part = std::pair<std::string_view, std::string_view>;

// Splits a multipart body at "--boundary" delimiters, in one pass
// (qy::http::MultipartScanner); segments without a blank line between head
// and content are skipped, the closing delimiter ends the walk, a last part
// without one ends with the body. The error of a body of too many parts or
// too large a head.
std::expected<std::vector<Part>, qy::http::MultipartError> multipart_parts(std::string_view body,
                                                                          std::string_view boundary);

// The boundary parameter of a multipart content type: the rest of the first
// ";"-piece that begins with "boundary=", trimmed.
std::optional<std::string> boundary_param(std::string_view content_type);

// The field a part belongs to: the name="..." piece (and filename="...")
// of the first Content-Disposition line of its head; none without one.
struct PartField {
  std::string name;
  std::optional<std::string> filename;
};
std::optional<PartField> part_field(std::string_view head_bytes);

// The upload's media type: "text/html" for .mth/.mht/.html, else the
// extension table's type (without parameters), else
// "application/octet-stream".
std::string upload_content_type(std::string_view filename, std::string_view extension);

// The stored extension of a file name: after its last ".", the whole name
// without one, "bin" when that holds a "/".
std::string upload_extension(std::string_view filename);

// POST "/upload", reading the body: it goes to an unnamed file in the spool
// as it arrives, and the file (or a content field of UTF-8) is stored from
// there, so memory holds a window of it at a time, under a share of the
// work budget of that window's size. What is read into memory besides (the
// short fields, the members of a JSON object) takes its share at once,
// before it is read. A body over the raw body limit is answered 413 (at the
// head when its length is declared); a refused upload leaves nothing in
// the spool.
qy::http::Response upload_streamed(qy::http::Request& req);

}  // namespace quillory::upload_handler

namespace quillory::handlers {

// The index description of an uploaded file: its HTML title or automatic
// description when it is text, else "Uploaded file: NAME (N bytes, TYPE)".
std::string file_description(std::string_view name, std::string_view content_type, std::uint64_t size,
                             std::string_view bytes);
// Whether file_description reads the bytes (a text type), or names the file.
bool described_by_text(std::string_view name, std::string_view content_type);

}  // namespace quillory::handlers
