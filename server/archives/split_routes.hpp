// The split routes (text or a stored paste split into chunks, previews, a
// zip or chunk pastes), the splitter page, and the archive routes that
// make pastes of a session's files (one file, a generated paste of a
// selection, chunk pastes of a selection). Caps: 64 MiB of generated,
// joined or split text per request (413; a stored paste is read only when
// its file is within the cap and 1 MiB), 10,000 files written and 100,000
// chunks answered by one split (400, counted before any chunk is made).
// Files are created exclusively; a taken name moves on to "_2", "_3", ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/archives/split_profiles.hpp"
#include "server/core/routes.hpp"

namespace quillory::accounts {
class Sessions;
}

namespace quillory::handlers {

inline constexpr std::uint64_t kSplitTextCap = 67'108'864;
inline constexpr std::uint64_t kSplitFileCap = 10'000;
inline constexpr std::uint64_t kSplitChunkCap = 100'000;
// What a paste file may hold beyond its content (header, sheaf section)
// when the split routes read it.
inline constexpr std::uint64_t kSplitFileSlack = 1'048'576;

struct SplitSettings {
  std::uint64_t chunk_size = 102'400;
  std::uint64_t overlap = 0;
  model::SplitUnit unit = model::SplitUnit::byte;
  model::SplitMode split_mode = model::SplitMode::word;
  std::optional<std::string> profile;
};

// The body is any JSON value; fields of another type count as absent.
std::expected<SplitSettings, qy::http::Response> resolve_split_request(const nlohmann::json& body);
std::expected<std::string, qy::http::Response> resolve_split_content(const nlohmann::json& body);
// "part_0001.txt", ... Deflate, mode 0644, 1980-01-01.
std::expected<std::string, std::string> create_split_zip(const std::vector<std::string>& chunks);

qy::http::Response api_split(qy::http::Request& req);
qy::http::Response api_split_paste(qy::http::Request& req);
qy::http::Response api_split_download(qy::http::Request& req);
qy::http::Response api_split_upload(qy::http::Request& req, accounts::Sessions& sessions);
qy::http::Response splitter_page(qy::http::Request& req);

qy::http::Response archive_generate(qy::http::Request& req, accounts::Sessions& sessions);
qy::http::Response archive_post_file(qy::http::Request& req, accounts::Sessions& sessions);
qy::http::Response archive_split(qy::http::Request& req, accounts::Sessions& sessions);

// Creates spool/<id>.txt exclusively, or <id>_2.txt ... <id>_99.txt when
// taken; the id written, or none when nothing could be created.
std::optional<std::string> create_numbered(const std::string& spool, const std::string& id, std::string_view bytes);

}  // namespace quillory::handlers

namespace quillory::archives {

// Binds rows 117-119 and 122-131.
void register_split_routes(core::RouteSink& sink);

}  // namespace quillory::archives
