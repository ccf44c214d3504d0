// Mount pages: answering one HTTP request addressed to a mount (lookup,
// tail rule, builtin redirect, load errors, the access rule, the call,
// nested composition and the tile's answer as an HTTP response), and the
// launch card the paste page draws for a paste that is a mount document.
//
// render_mount blocks on the call and the composition; it holds the table it
// was given for its whole run, so a reload meanwhile does not change the
// mount it answers. render_paste_tile is a pure function. Both are safe
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/tiles/mount_doc.hpp"

namespace quillory::tile_mount {

class MountTable;

qy::http::Response render_mount(std::string_view mount, std::string_view tail,
                                std::optional<std::string> body, const qy::http::Request& request,
                                std::shared_ptr<const MountTable> table,
                                const std::map<std::string, std::string>& query);

// The answer render_mount gives without calling the tile (no such mount, a
// tail that escapes it, a builtin mount, one that did not load, a caller
// without the session it needs), or nothing: what a request's head alone
// decides, before its body is read.
std::optional<qy::http::Response> refuse_before_body(std::string_view mount, std::string_view tail,
                                                     const qy::http::Request& request,
                                                     const std::shared_ptr<const MountTable>& table);

// A tile's answer as the HTTP response: status (502 unless 200 to 999), one
// content type, the tile's headers without hop-by-hop or malformed ones,
// the nesting headers, and the body (Base64 decoded when the tile sent
// body_base64; none for 204 and 304). mount names the tile in error texts.
qy::http::Response tile_http_response(std::string_view mount, TileResponse answer,
                                      std::size_t nested = 0, std::size_t nested_errors = 0);

// What the launch card shows of a paste's entry in the priority queue; the
// queue fills it from its own item and run records.
struct LaunchRun {
  std::string recipe;
  std::string command;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> log;
  std::optional<std::string> message;
  std::string source;  // the build worker's note of what it built from
};
struct LaunchItem {
  std::string id;  // the paste id used by the queue routes
  std::string state;
  std::optional<LaunchRun> last_run;
};

// The launch card, or "" when text is not a mount document. live: the page
// already shows the mount's answer above the card.
std::string render_paste_tile(std::string_view text, std::string_view base_path,
                              const std::optional<LaunchItem>& item, bool live);
// The same from the text's document already read (doc_from_paste), so that
// a page reads it once.
std::string render_paste_tile(const std::optional<MountDoc>& doc, std::string_view base_path,
                              const std::optional<LaunchItem>& item, bool live);

}  // namespace quillory::tile_mount
