// Chunked export pastes: a text built by a server feature stored as a paste
// of its own by a shorter road than paste creation (no scrubbing, no
// duplicate check, no block, no pool copy, no author), with its index line.
// Safe from any worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/response.hpp"

namespace quillory::handlers {

struct ChunkedPaste {
  std::string id;
  std::string url;     // "/paste/" + id behind BASE_PATH
  std::string sha256;  // the witness
  std::uint64_t size = 0;
};

// Stores the content in the spool of UUCP_SPOOL; the error is the 500
// plain-text answer "failed to persist paste". The agent, when given, is
// the index line's author.
std::expected<ChunkedPaste, qy::http::Response> create_chunked_paste(std::string content,
                                                                     std::vector<std::string> keywords,
                                                                     const std::string& title,
                                                                     const std::optional<std::string>& agent = std::nullopt);

}  // namespace quillory::handlers
