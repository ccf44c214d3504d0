// lean-ctx: the card of pastes that mention an agent's lean-ctx context.
// Its actions list and call the tools of the lean-ctx tool server
// (lean_ctx_rpc.hpp), report the server's status with the block pool's
// health, and store a snapshot of that live state in the agent-memory block
// pool through the block tool quarvis.
//
// Every failure is an answer {"status": "error", "output": message}; execute
// never fails. Each action opens its own connections; nothing is kept
// between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/cards_data/lean_ctx_rpc.hpp"
#include "server/tiles/plugin.hpp"

namespace quillory::plugins::lean_ctx {

inline constexpr std::string_view kPoolHost = "127.0.0.1";
inline constexpr std::uint16_t kPoolPort = 8151;
inline constexpr std::string_view kSnapshotRoot = "lean-ctx/status";
inline constexpr std::size_t kOutputCap = 16384;

// The block pool's port (kPoolPort; tests point it at a stand-in).
std::uint16_t pool_port();
void set_pool_port(std::uint16_t port);

// Holds "lean-ctx", "lean_ctx" or "ctx_".
bool is_lean_ctx(std::string_view text);
std::string render_lean_ctx_tile_html(std::string_view id, std::string_view base_path);

// GET "/health" of the block pool: its JSON answer, or the error text.
std::expected<nlohmann::json, std::string> pool_health();
// The readable text of a tools/call result.
std::string tool_result_text(const nlohmann::json& result);
// At most kOutputCap bytes, cut on a character boundary and marked.
std::string clip(std::string_view text);
// Stores bytes at path in the pool through quarvis: (bytes written, CID).
std::expected<std::pair<std::size_t, std::string>, std::string> pool_put(std::string_view path, std::string_view bytes);

std::unique_ptr<plugin::Plugin> make_plugin();

}  // namespace quillory::plugins::lean_ctx
