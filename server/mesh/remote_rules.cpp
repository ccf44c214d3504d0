/*
 * Reads the limits on remote data from the environment and provides the small checks used with
 * them. read_remote_bounds starts from the defaults and lets positive overwrite a field only with
 * a usable value; the other functions work on their arguments alone.
 */
#include "server/mesh/remote_rules.hpp"

#include <algorithm>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "server/core/bounds.hpp"

namespace quillory::mesh {

namespace {

// An unset, unreadable or zero value leaves field alone. The cap at SIZE_MAX matters where size_t
// is narrower than 64 bits.
template <class T>
void positive(const qy::cli::EnvLookup& env, const char* name, T& field, bool size) {
  auto v = env(name);
  if (!v) return;
  std::optional<std::uint64_t> n;
  if (size) {
    n = core::parse_size(*v);
  } else if (auto c = qy::text::parse_unsigned<std::uint64_t>(qy::text::trim(*v))) {
    n = *c;
  }
  if (n && *n > 0) field = static_cast<T>(std::min<std::uint64_t>(*n, SIZE_MAX));
}

}  // namespace

RemoteBounds read_remote_bounds(const qy::cli::EnvLookup& env) {
  RemoteBounds b;
  positive(env, "MESH_PEER_RECORDS", b.peer_records, false);
  positive(env, "MESH_PEER_BYTES", b.peer_bytes, true);
  positive(env, "MESH_REMOTE_RECORDS", b.total_records, false);
  positive(env, "MESH_REMOTE_BYTES", b.total_bytes, true);
  positive(env, "MESH_PEER_MESSAGES", b.peer_messages, false);
  positive(env, "MESH_LOG_PER_MINUTE", b.log_per_minute, false);
  return b;
}

// Compares first because unsigned subtraction would wrap: limit 10 with 12 used gives 0.
Usage room_left(Usage limit, Usage used) {
  return Usage{limit.records > used.records ? limit.records - used.records : 0,
               limit.bytes > used.bytes ? limit.bytes - used.bytes : 0};
}

bool has_control_or_bidi(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = qy::text::next_code_point(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
      return true;
  }
  return false;
}

std::string log_cut(std::string_view text) {
  constexpr std::size_t kMost = 128;
  if (text.size() <= kMost) return std::string(text);
  // A three-byte character starting at offset 127 is left out whole, giving 127 bytes before the
  // ellipsis.
  return std::string(text.substr(0, qy::text::utf8_whole_length(text.substr(0, kMost)))) + "…";
}

}  // namespace quillory::mesh
