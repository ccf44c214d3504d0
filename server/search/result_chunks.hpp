// POST "/api/search-results-chunks": the texts of a set of search results
// split into lines, each distinct line kept once, stored as a line-store
// paste, one chunk paste per window of lines within a byte budget, and a
// manifest tying them together. Needs an identified agent, who is the
// author of the three kinds of paste.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::accounts { class Sessions; }

namespace quillory::handlers {

struct LineChunk {
  std::vector<std::uint64_t> line_ids;
  std::uint64_t first_line = 0;
  std::uint64_t end_line = 0;
  bool operator==(const LineChunk&) const = default;
};

// Windows of lines whose byte lengths plus one each stay within
// chunk_size (a chunk always takes its first line), each repeating the last
// `overlap` lines of the one before. Every chunk starts at least one line
// after the one before it, so the walk always ends.
std::vector<LineChunk> build_line_chunks(const std::vector<std::string>& lines, std::uint64_t chunk_size,
                                         std::uint64_t overlap);

std::string render_chunk_json(std::uint64_t index, const LineChunk& chunk, const std::string& text);

// The lines of a text: "\n"-separated, a "\r" before "\n" dropped, a last
// piece only when it is not empty.
std::vector<std::string> text_lines(std::string_view text);

qy::http::Response api_search_results_chunks(qy::http::Request& req, accounts::Sessions* sessions);

}  // namespace quillory::handlers
