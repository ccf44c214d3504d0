// Microsites: a spool paste published as a public site by an outside
// builder, with a sealed copy in a room and the room's invite link.
//
// Settings (read at each use, trimmed; empty or non-UTF-8 counts as unset):
// JOLV_MICROSITE_DIR (the builder's output root; required),
// JOLV_MICROSITE_SPEC_DIR (default {spool}/.microsites), JOLV_MICROSITE_NODE
// (default "node"), JOLV_MICROSITE_SCRIPT (default
// "scripts/build-microsite.mjs", resolved against the working directory once
// at start-up), JOLV_MICROSITE_RELAY, MICROSITE_PUBLIC_BASE, BASE_URL.
//
// Thread-safety: safe from any thread; builds of one slug run one at a time.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/http/response.hpp"
#include "server/rooms/rooms.hpp"

namespace quillory::room_control {
class Control;
}

namespace quillory::rooms {

inline constexpr std::chrono::seconds kMicrositeBuildTimeout{600};

// Eight lower-case hex digits: the first four bytes of SHA-256 of the text.
std::string short_hash(std::string_view text);
// ASCII letters and digits lower-cased, every run of anything else one "-",
// at most 40 characters, no "-" at either end; "paste" when nothing is left.
std::string slugify_title(std::string_view title);
// The last eight bytes of a paste id, moved forward to a character start.
std::string microsite_id_tail(std::string_view id);
std::expected<std::string, std::string> microsite_root();
std::string microsite_spec_dir();
std::string microsite_public_base();
std::optional<std::string> microsite_relay_override();
// {root}/{slug}/manifest.json as JSON; none when missing, unreadable, over
// 16 MiB, not UTF-8 or not JSON.
std::optional<nlohmann::json> read_microsite_manifest(const std::string& root, const std::string& slug);
// The answer for a microsite already published; "invite_link" is null
// unless agent is a member of its room.
nlohmann::json existing_microsite_json(const room_control::Control& control, const std::string& slug,
                                       const nlohmann::json& manifest, std::string_view agent);

// Resolves the builder script path (start-up); later calls re-resolve.
void init_microsite_builder();
// The resolved script (resolved now when start-up did not).
std::string microsite_script();
// The builder's time-out (tests shorten it).
void set_microsite_build_timeout(std::chrono::seconds timeout);

// POST /api/microsite/publish.
// A new room for the site has agent as its first member.
// reserve is told the paste's size before it is read.
qy::http::Response api_publish_microsite(room_control::Control& control, const nlohmann::json& body,
                                         std::string_view agent = {}, const Reserve& reserve = {});

}  // namespace quillory::rooms
