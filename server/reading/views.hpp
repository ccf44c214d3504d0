// The read-only views of a paste and of spool files: raw text, the split
// page, the bare preview, rendered animation results, spool files, the
// animation job submission, and the IPFS index page renderer. Every
// handler reads the spool afresh (UUCP_SPOOL at each request); none keeps
// state. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/model/records.hpp"

namespace quillory::handlers {

// The header block of a stored paste and the body after it.
struct PasteText {
  std::map<std::string, std::string> header;
  std::string body;
};
PasteText split_paste_header(std::string_view text);
// The same, the body made of the text's own storage (no copy of a large body).
PasteText split_paste_header(std::string&& text);

// A rendered companion of a paste in "{spool}/pellum-results".
struct RenderInfo {
  std::string extension;  // "png" or "gif"
  std::string filename;
};
std::optional<RenderInfo> find_render_info(const std::string& spool, std::string_view id);

// One file of dir by stem (see the file route); never ".cid" or ".meta".
std::optional<std::string> find_file_in_dir(const std::string& dir, std::string_view stem,
                                            std::optional<std::string_view> extension);

// Media type of an extension for spool files ("bin" and unknown types give
// application/octet-stream; the web-archive family gives text/html).
std::string spool_media_type(std::string_view extension);
// True for types a browser would run scripts in (HTML, SVG, XML, ...).
bool active_media_type(std::string_view media_type);

qy::http::Response raw_paste(qy::http::Request& req);
qy::http::Response split_view(qy::http::Request& req);
qy::http::Response preview_paste(qy::http::Request& req);
qy::http::Response render_result(qy::http::Request& req);
qy::http::Response spool_file(qy::http::Request& req);
// GET "/pellum/{id}": writes the SVG upload's job file for the animation
// worker once; a repeat answers 200 "already submitted". The mark of a
// submitted upload is "{spool}/.svg2anim-sent/{stem}".
qy::http::Response submit_animation(qy::http::Request& req);
inline constexpr std::string_view kAnimationsSent = ".svg2anim-sent";

}  // namespace quillory::handlers

namespace quillory::view {

std::string render_split_paste(const model::PasteIndex& record, std::string_view body,
                               std::string_view base);

// The page shown in place of a paste past FILE_VIEW_LIMIT: its heading (plain
// text, escaped here), "paste too large to show ({size} bytes)" and a link
// to "{base}/raw/{name}", where the text is sent from the file.
std::string render_too_large_paste(std::string_view heading, std::uint64_t size, std::string_view base,
                                   std::string_view name);

struct IpfsIndexRow {
  std::string time;
  std::string id;
  std::string title;
  std::string cid;
  std::uint64_t size = 0;
  bool present = false;
  std::uint64_t block_size = 0;
};
struct IpfsIndexReport {
  std::vector<IpfsIndexRow> rows;
  std::string source;
  std::uint64_t matched = 0;
  std::uint64_t scanned = 0;
};
std::string render_ipfs_index(const IpfsIndexReport& report, std::string_view base,
                              std::string_view query);

}  // namespace quillory::view
