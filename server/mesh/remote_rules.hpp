// What data from other mesh members may cost this server and look like: the
// bounds of what peers store here (read from the environment once), the
// room a store has left, the refusal a store answers with, and the id and
// log-text rules every received record goes through. Plain values and pure
// functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/cli/cli.hpp"

namespace quillory::mesh {

struct RemoteBounds {
  // MESH_PEER_RECORDS / MESH_PEER_BYTES: identity and avatar files and
  // remote port assignments one peer may have stored here, and their bytes.
  std::size_t peer_records = 1000;
  std::uint64_t peer_bytes = std::uint64_t{8} << 20;
  // MESH_REMOTE_RECORDS / MESH_REMOTE_BYTES: the same for all peers together
  // (records kept from before their sender was recorded count here too).
  std::size_t total_records = 10000;
  std::uint64_t total_bytes = std::uint64_t{64} << 20;
  // MESH_PEER_MESSAGES: messages that change stored state one peer may send
  // in an hour; their ids are remembered that long to refuse a replay.
  std::size_t peer_messages = 1000;
  // MESH_LOG_PER_MINUTE: messages of the kinds that are only logged one
  // sender may have logged in a minute.
  std::size_t log_per_minute = 30;
};

// The bounds from the environment; a value that does not read as a whole
// number (sizes: with an optional K, M or G) of at least 1 keeps its default.
RemoteBounds read_remote_bounds(const qy::cli::EnvLookup& env);

// Records and bytes, held or still free.
struct Usage {
  std::size_t records = 0;
  std::uint64_t bytes = 0;
  Usage& operator+=(const Usage& o) {
    records += o.records;
    bytes += o.bytes;
    return *this;
  }
};

// What is left of limit after used (never below zero).
Usage room_left(Usage limit, Usage used);

// A message or record that is not taken: the status to answer and why.
struct Refusal {
  int status = 400;
  std::string reason;
};

// Whether text holds a control character (C0, DEL, C1) or a bidirectional
// formatting character (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069), which would make a name show as something else.
bool has_control_or_bidi(std::string_view text);

// At most 128 bytes of text (cut at a character boundary, "…" added when
// cut), for log lines about what a sender claims.
std::string log_cut(std::string_view text);

}  // namespace quillory::mesh
