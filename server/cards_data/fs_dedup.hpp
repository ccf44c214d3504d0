// fs-dedup: the card of a content-addressed tree inventory. A paste holds
// the inventory document (JSON) or names a run summary block; run
// summaries and per-object metadata ("fsmeta/{sha256}") are CBOR blocks
// read through the block tool (quarvis "get").
// Detector and renderers are pure; "summary" and "lookup" run the tool once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/tiles/plugin.hpp"

namespace quillory::plugins::fs_dedup {

bool is_fs_dedup(std::string_view text);
std::string render_tile_html(std::string_view text, std::string_view base_path, std::string_view id);

// The inventory document of the text, when it is one.
std::optional<nlohmann::json> parse_tile(std::string_view text);
// The first run of 64 hex digits, lower-cased; one pass over the text.
std::optional<std::string> first_sha256(std::string_view text);
// The block key the text names in its "run_block" member. A key that
// begins with "-" or holds a control character is no key: it would reach
// the block tool as an option.
std::optional<std::string> run_block_key(std::string_view text);
// Whether the text's "run_block" key is refused for beginning with "-"
// (the card answers that in its error paragraph).
bool names_option_key(std::string_view text);

std::string render_counts(const nlohmann::json& doc);
std::string render_groups(const nlohmann::json& doc);
std::string render_binaries(const nlohmann::json& doc);
std::string render_object(const nlohmann::json& record);

std::expected<std::string, std::string> get_block(const std::string& key);
std::expected<nlohmann::json, std::string> decode_cbor(std::string_view bytes);

// Display rules.
std::string esc(std::string_view s);
std::string short_text(std::string_view s);  // `short` is a keyword
std::string bytes_text(std::uint64_t n);
std::string s_from(const nlohmann::json& parent, std::string_view key);

std::unique_ptr<plugin::Plugin> make_plugin();

}  // namespace quillory::plugins::fs_dedup
