// The room routes and the helpers the room and package routes share: the
// error answer of a failure (its status from the failure's kind), the listing query,
// publication of pastes into rooms and the public announcement pastes.
//
// Routes that hand out secrets or change state (create, join, link, tags,
// publish, open) need an identified agent (else 401 login_required): the
// cross-origin layer reflects any Origin, so an anonymous link route would
// let any web page collect every invite. The rows on one room (link, open,
// seal and publish, tags, channel, a microsite into it) answer only its
// members: the agent that created it here and each that joined with its
// invite (else 403 "not a member of this room"). Listings, channel pages and
// the privacy scan stay public.
//
// Thread-safety: handlers keep no state; safe from any worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/failure.hpp"
#include "server/core/routes.hpp"

namespace quillory::room_control {
class Control;
}
namespace quillory::package_routes {
class PackageRoutes;
}

namespace quillory::rooms {

// {"error","ok":false} with the status of the failure's kind: 404 (unknown
// room or paste, a package not published), 422 (privacy scan refused), 502
// (the registry, a relay or the block store failed) or 400.
qy::http::Response err_reply(const core::Failure& failure);
// The error body alone.
qy::http::Response error_body(int status, std::string_view message);

// Members of records from the room service and peers, read leniently: an
// absent or mistyped member reads as empty, and non-strings are skipped.
std::string string_member(const nlohmann::json& v, const char* key);
std::vector<std::string> string_elements(const nlohmann::json& v, const char* key);

struct FilterQuery {
  std::optional<std::string> tag;
  std::optional<std::string> q;
  std::optional<std::string> workflow;
};
// Duplicate known keys fail with "duplicate field `tag`".
std::expected<FilterQuery, std::string> read_filter_query(const qy::http::Request& req);

// UUCP_SPOOL as the room handlers read it.
std::string spool_dir();
std::vector<std::string> merge_tags(std::vector<std::string> base, const std::vector<std::string>& extra);

struct FoundPaste {
  std::string id;
  std::string content;
  std::vector<std::string> keywords;
  // Of the last index line with this id (read from the same index).
  std::string title;
  std::optional<std::string> description;
};
// What a route holds while it works on a paste of that many bytes, asked
// before the paste is read (a share of the whole-paste budget): a refusal
// is answered as it is.
using Reserve = std::function<std::optional<qy::http::Response>(std::uint64_t bytes)>;
// The text a room post holds at most: its ciphertext is one block, and the
// block transport reads back no more than this (and the seal's 32 bytes).
inline constexpr std::uint64_t kRoomTextLimit = 64ull << 20;
// 413 {"error":"paste larger than 67108864 bytes: a room post holds at
// most that much","ok":false}.
qy::http::Response paste_too_large_for_room();
// By paste id or CID: the last index line that matches, else the paste the
// CID names in the spool. Index lines whose id or path fail the spool checks
// are never matched. None when nothing is found; the refusal when the file
// is larger than kRoomTextLimit or reserve, told its size before it is
// read, refuses.
std::expected<std::optional<FoundPaste>, qy::http::Response> find_paste(std::string_view id,
                                                                        const Reserve& reserve = {});

// One public paste under the agent "room"; its id, or none.
std::optional<std::string> post_metadata(const std::string& title, const std::string& content,
                                         const std::vector<std::string>& keywords);
// The public announcement of a room; the room id when one was attempted.
std::optional<std::string> post_room_metadata(const nlohmann::json& description);

// The public origin of links leaving the server: BASE_URL (default: the
// address the server bound, core::default_base_url) + BASE_PATH, trimmed,
// without trailing "/".
std::string public_base();

// A room segment "__new__" (or blank) creates the room, with agent as its
// first member.
qy::http::Response api_publish(room_control::Control& control, std::string_view room, const nlohmann::json& body,
                               std::string_view agent = {}, const Reserve& reserve = {});

// POST /api/rooms/{room}/packages: the request tags completed with the
// package's routing tags (routes may be null), the sealing, then the public
// announcement (its failure is not the caller's).
qy::http::Response api_publish_package(room_control::Control& control, const package_routes::PackageRoutes* routes,
                                       std::string_view room, nlohmann::json body);

// GET /rooms: the room and post cards, the create, join and share controls.
qy::http::Response page(const room_control::Control& control, const FilterQuery& filter);

// The channel record of a room (routes may be null: no packages); never an
// invite code or link.
std::expected<nlohmann::json, core::Failure> channel_data(const room_control::Control& control,
                                                        const package_routes::PackageRoutes* routes,
                                                        std::string_view room);
// GET /channel/{room}: the page, or 404 "Channel not found".
qy::http::Response channel_page(const room_control::Control& control, const package_routes::PackageRoutes* routes,
                                std::string_view room);
// POST /api/rooms/{room}/channel: the recorded channel post, else a new one.
qy::http::Response api_share_channel(room_control::Control& control, const package_routes::PackageRoutes* routes,
                                     std::string_view room);

// The package API over the package routes store (rows 5-7): the listing
// takes "tag" and "workflow"; the two POSTs need an identified agent
// (register_package_routes binds that check).
qy::http::Response api_list_packages(const package_routes::PackageRoutes& store, const qy::http::Request& req);
qy::http::Response api_route_package(const package_routes::PackageRoutes& store, qy::http::Request& req);
qy::http::Response api_tag_package(const package_routes::PackageRoutes& store, qy::http::Request& req);
void register_package_routes(core::RouteSink& sink);

// Binds the room rows of the route table (the package rows too).
void register_routes(core::RouteSink& sink);

}  // namespace quillory::rooms
