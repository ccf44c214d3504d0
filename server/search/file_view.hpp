// Files shown as pages by "/git-view" and "/api/search-doc": at most
// FILE_VIEW_LIMIT bytes (16 MiB) are read to render one; a larger file gets
// a "file too large to show" section with a link to the raw file, which
// "?raw=1" serves from disk (ranges, validators) without reading it whole.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::file_view {

// The query holds raw=1.
bool wants_raw(const qy::http::Request& req);

// The file as a download: served from the open file, never as active
// content of this origin.
qy::http::Response raw_file(const std::string& path, const qy::http::Request& req, std::string_view name);

struct ViewRead {
  enum class Kind { text, too_large, missing, not_text } kind = Kind::missing;
  std::string text;        // for text
  std::uint64_t size = 0;  // the file's size, for too_large
  std::string error;       // for missing and not_text
};
// The file's text when it is within the view bound; its size when larger
// (found before anything is read when the size shows it); else why not.
// FIFOs and other files that are not regular are missing.
ViewRead read_for_view(const std::string& path);

// The section shown in place of the text: "file too large to show ({size}
// bytes)" and the link (already a URL; escaped here).
std::string too_large_html(std::uint64_t size, std::string_view raw_url);

}  // namespace quillory::file_view
