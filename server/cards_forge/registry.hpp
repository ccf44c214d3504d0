// The loopback crate registry as this server sees it: the registry client
// (one HTTP/1.1 request per connection over the raw-socket core), the
// sparse-index path of a crate name, the version order key, the publish
// body, and the sparse-index lookup that the package routes store and the
// rooms' package sealing share.
//
// Client rules (pelmor_call):
//   - PELMOR_URL (else "http://127.0.0.1:4000"), read on every call, trimmed,
//     trailing "/" dropped; only "http://"; any path after the authority is
//     ignored; the port after the last ":" (80 without one); an IPv6 literal
//     keeps its brackets in Host and loses them for the resolver;
//   - connect 2 s per address, 10 s per blocked write, 20 s per blocked
//     read, and one overall deadline (30 s, or the caller's): "reading from
//     {host}:{port}: timed out";
//   - reading stops at Content-Length or the final chunk; a peer that closes
//     before is "reading from {host}:{port}: connection closed before the
//     answer ended"; answers over 64 MiB fail;
//   - any status is an answer; the caller judges it.
//
// Version order key: the version cut at ".", "-" and "+", each piece an
// unsigned 64-bit decimal (optional "+"; empty, non-numeric or too large
// pieces count 0), compared piece by piece, a prefix first. So 1.9.0 <
// 1.10.0 and 1.0.0 < 1.0.0-beta < 1.0.0-rc.1. Sorts are stable.
//
// Everything here is stateless and safe from any thread; pelmor_call and
// lookup_index block, so request handlers call them on the outbound pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/client.hpp"

namespace quillory::plugins::git2pelmor {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kRegistryDeadline{30};
inline constexpr std::size_t kRegistryReplyCap = 64u << 20;

struct Answer {
  std::uint16_t status = 0;
  std::string body;  // de-chunked bytes
};

// PELMOR_URL when set and valid UTF-8 (also when empty), else the default.
std::string pelmor_url();

struct Location {
  std::string host;  // as written in the address (brackets kept)
  std::uint16_t port = 80;
};
// Host and port of a registry address, or the "PELMOR_URL {} ..." texts.
std::expected<Location, std::string> locate(std::string_view address);

// One request to the registry. content_type is sent only with a body. The
// deadline, when given, bounds the call instead of 30 s from now.
std::expected<Answer, std::string> pelmor_call(std::string_view method, std::string_view path,
                                               std::string_view content_type, std::string_view body,
                                               std::optional<Deadline> deadline = std::nullopt);

// Status and body of a whole answer. Lenient on the body: a body shorter
// than its Content-Length is what there is (pelmor_call refuses such
// answers while reading).
std::expected<Answer, std::string> parse_http(std::string_view answer);

// "tiles" → "ti/le/tiles", "Syn" → "3/s/syn", "io" → "2/io", "A" → "1/a".
std::string index_path_for(std::string_view name);

std::vector<std::uint64_t> version_key(std::string_view version);
bool version_less(std::string_view a, std::string_view b);
// Stable ascending sort by the key.
void sort_versions(std::vector<std::string>& versions);

// The "vers" strings of an index file's lines, in file order: lines split
// at "\n" (a "\r" before it dropped), trimmed, read as JSON; lines that do
// not read or lack a string "vers" are skipped. Yanked versions count.
std::vector<std::string> index_versions(std::string_view index_text);

// The publish request body: u32 LE metadata length, the metadata JSON
// (seventeen members, compact, byte order), u32 LE archive length, the
// archive.
std::string publish_body(std::string_view name, std::string_view version, std::string_view paste_id,
                         std::string_view archive);
std::string publish_metadata(std::string_view name, std::string_view version, std::string_view paste_id);

// ---- sparse-index lookup (libcurl client, whole-request time-out) --------

struct IndexLookup {
  std::string url;         // the request URL
  std::string index_path;  // without "/cargo/index/"
  int status = 0;
  std::string body;                   // the answer text (lossy UTF-8)
  std::vector<std::string> versions;  // on 2xx: sorted by the key, adjacent repeats dropped
};
struct IndexLookupError {
  std::string url;
  std::string message;  // the client's text
};
// GET {base without trailing "/"}/cargo/index/{index path} through client.
// Any status is an answer; a transport failure, time-out or an answer over
// 64 MiB is the error.
std::expected<IndexLookup, IndexLookupError> lookup_index(const qy::http::Client& client, std::string_view base,
                                                          std::string_view name,
                                                          std::chrono::milliseconds timeout = kRegistryDeadline);

}  // namespace quillory::plugins::git2pelmor
