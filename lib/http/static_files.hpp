// Files from disk as HTTP answers: content type from the extension, ETag
// (size and mtime) and Last-Modified with conditional requests (304, 412),
// single byte ranges (206, 416), Accept-Ranges. The body is sent from the
// open file, never read whole. Safe from any thread.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace qy::http {

// Media type for a file name by its extension; text types carry
// "; charset=utf-8"; unknown: "application/octet-stream".
std::string_view content_type_for(std::string_view filename);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);
std::optional<std::time_t> parse_http_date(std::string_view s);

struct FileOptions {
  // Content-Type to send instead of the guess.
  std::optional<std::string> content_type;
  // Value of Content-Disposition, e.g. attachment_disposition("a.txt").
  std::optional<std::string> content_disposition;
};

// `inline; filename="..."` / `attachment; filename="..."` with a UTF-8
// filename* form when the name is not plain ASCII.
std::string disposition(std::string_view type, std::string_view filename);

// Answers one regular file (404 with an empty body when it is missing or not
// a regular file). HEAD and GET; conditional and range fields are honoured.
Response serve_file(const std::filesystem::path& file, const Request& req, const FileOptions& opts = {});

// A file named by rel (already percent-decoded) under root; names that
// leave root, lexically or through symlinks, directories and missing files
// all answer 404 with an empty body.
Response serve_static(const std::filesystem::path& root, std::string_view rel, const Request& req);

}  // namespace qy::http
