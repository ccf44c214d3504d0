// The raw-socket HTTP client core: one plain-HTTP request per connection,
// the answer read until the peer closes, then cut into status and body.
// It serves the loopback peers whose answers are read by rules of their own
// (card services, the tool server, the package registry, the block pool);
// everything else uses the libcurl client (lib/http/client.hpp). It links
// no HTTP engine, libcurl, RE2 or logger, so plug-ins can carry it.
//
// A Profile holds one caller's rules: time-outs per resolved address, per
// blocked write and per blocked read; how the answer is framed; and how each
// failure is worded (describe). Every call also states Limits: an overall
// deadline and a reply cap, so no peer can hold a thread or memory without
// bound.
//
//   auto r = qy::http::raw::call(qy::http::raw::registry_profile(),
//                                {.host = "127.0.0.1", .port = 4000, .path = "/cargo/index/ti/le/tiles"},
//                                head_bytes, body, {.deadline = 25s, .reply_cap = 8 << 20});
//
// The three profiles below carry the framing and texts their callers'
// protocols fix; a caller with other texts builds a Profile of its own.
// Blocking; no shared state: safe from any number of threads. Call it from
// the outbound-wait pool (lib/http/outbound.hpp) when serving a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qy::http::raw {

struct Target {
  std::string host;  // as given; resolved with the system resolver
  std::uint16_t port = 0;
  std::string path;  // only for messages: the request target is in the head
};

// What went wrong, with the values the messages need.
struct Failure {
  enum class Stage {
    resolve,             // detail: the resolver's text
    connect,             // address: last "ip:port" tried ("" when none); detail: OS text
    write,               // detail: OS text
    read,                // detail: OS text, or the deadline or cap text
    no_terminator,       // no "\r\n\r\n"
    bad_status,          // detail: the status line
    chunk_no_size_line,  // no "\r\n" left for a size line
    chunk_bad_size,      // detail: the size text; number_error: the reader's text
    chunk_short,         // size: the chunk's size; at: where its data starts; have: bytes of the body
    short_body,          // size: the declared length; have: the body's length
    closed_early,        // the peer closed inside a framed body (complete_framing)
  };
  Stage stage;
  std::string detail;
  std::string address;
  std::string number_error;
  std::uint64_t size = 0, at = 0, have = 0;
  bool deadline = false;  // a read or write that the overall deadline ended
  bool cap = false;       // a read that passed the reply cap (size: the cap)
  // resolve: the resolver's code (EAI_*, or errno for a system error);
  // connect, write, read: the errno (ETIMEDOUT for a connect that ran out
  // of time, EAGAIN for a blocked read or write that did).
  int error = 0;
};

struct Profile {
  std::chrono::milliseconds connect_timeout{2000};  // each resolved address
  std::chrono::milliseconds write_timeout{2000};    // each blocked write
  std::chrono::milliseconds read_timeout{5000};     // each blocked read

  // Framing of the answer. It is cut on its bytes; a chunk boundary may fall
  // inside a character.
  // loose: Content-Length is the first line (the status line too) whose
  // name is "content-length" in any case and whose value reads; only without
  // one does the first line beginning "transfer-encoding:" that holds
  // "chunked" make the body chunked. fields: headers after the status line,
  // later ones replacing earlier ones (a bad length clears it); chunked
  // wins over a length. loose_chunked_wins: the lines of loose, but a
  // chunked line wins over a length.
  enum class Fields { loose, loose_chunked_wins, fields } fields = Fields::fields;
  // A body shorter than its Content-Length is an error (else it is kept).
  bool short_body_fails = false;
  // After a chunk's data: skip "\r\n" when it is there (tolerant), or skip
  // two bytes whatever they are.
  enum class AfterChunk { crlf_if_present, two_bytes } after_chunk = AfterChunk::crlf_if_present;
  // The decoded body becomes text (invalid UTF-8 replaced).
  bool lossy_body = false;
  // Reading stops once the body's framing says the answer is whole (its
  // Content-Length, or the final chunk), and a peer that closes before that
  // fails with closed_early. Without a framed body, reading ends at close.
  bool complete_framing = false;

  std::string (*describe)(const Failure&, const Target&) = nullptr;
};

struct Limits {
  std::chrono::milliseconds deadline;  // the whole call, connecting included
  std::size_t reply_cap;               // bytes of the whole answer
};

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// "{method} {target} HTTP/1.{minor}\r\n", each "name: value\r\n" in the
// given order, then "\r\n". A CR, LF or NUL in any part is refused.
std::expected<std::string, std::string> request_head(
    std::string_view method, std::string_view target, int minor,
    const std::vector<std::pair<std::string, std::string>>& headers);

// Sends head then body and reads the answer. Any status is a success.
std::expected<Reply, Failure> exchange(const Profile& profile, const Target& target, std::string_view head,
                                       std::string_view body, const Limits& limits);
// The same with the profile's words for a failure.
std::expected<Reply, std::string> call(const Profile& profile, const Target& target, std::string_view head,
                                       std::string_view body, const Limits& limits);

// Cuts a whole answer by the profile's framing (exchange does this after
// reading).
std::expected<Reply, Failure> parse_answer(const Profile& profile, std::string_view answer);

// The card plug-ins' loopback client: connect 800 ms, read and write 1.5 s,
// loose framing, tolerant chunks, text. Texts "resolve {}:{}: {}",
// "connect {}: {}", "write {}:{}: {}", "read {}:{}: {}",
// "no header terminator from {}:{}{}", "malformed status line from {}:{}{}",
// "chunked: no size line", "chunked: bad size {}: {}",
// "chunked: body ends inside a chunk (wanted {} at {}, have {})".
const Profile& loopback_card_profile();
// The card plug-ins' client as their actions use it: the loopback client's
// time-outs, texts and header lines (the first line that reads decides; a
// "transfer-encoding:" line has no blank before its colon), but
// Transfer-Encoding wins over Content-Length, and
// a body cut short of its framing fails with "read {}:{}: connection closed
// before the answer ended" (a half answer is never taken for a whole one);
// reading stops once the framing says the answer is whole. The cap reads
// "reply larger than {} bytes".
const Profile& card_client_profile();
// The tile service card's client: connect 2 s, write 2 s, read 5 s, the
// framing of card_client_profile. Texts "connect {}:{}: {}", "write: {}",
// "read: {}", "no header terminator in reply from tessoran",
// "malformed status line from tessoran", the chunk texts of the loopback
// client, "read: connection closed before the answer ended" and
// "reply larger than {} bytes".
const Profile& tile_service_profile();
// The shared-memory store card's client: as tile_service_profile, with
// "no header terminator in reply from {}:{}{}" and
// "malformed status line from {}:{}{}" (host, port, path).
const Profile& shmem_profile();
// The tool server's client: connect 2 s, write 2 s, read 5 s, header
// fields, short bodies refused, tolerant chunks, text. Texts
// "cannot resolve {}:{}: {}", "cannot connect to {}:{}", "writing to {}:{}: {}",
// "reading from {}:{}: {}", and "{}:{} answered: …" around
// "no header terminator", "bad status line {}", "chunk header unterminated",
// "bad chunk size {}", "chunk claims {} B, {} left",
// "body is {} B, content-length says {}".
const Profile& tool_server_profile();
// The tool server's client as the lean-ctx card calls it: the time-outs,
// framing and texts of tool_server_profile, but a body shorter than its
// Content-Length reads "reading from {}:{}: connection closed before the
// answer ended" and the cap "reply larger than {} bytes".
const Profile& lean_ctx_profile();
// The package registry's client: connect 2 s, write 10 s, read 20 s, header
// fields, two bytes skipped after each chunk, bytes, reading stopped at the
// framed end (an early close is "reading from {}:{}: connection closed
// before the answer ended", the overall deadline "reading from {}:{}:
// timed out"). Texts
// "cannot resolve {}:{}: {}", "cannot connect to pelmor at {}:{}",
// "writing to {}:{}: {}", "reading from {}:{}: {}",
// "no header terminator in the registry's answer", "bad status line {}",
// "chunked body: no size line", "chunked body: bad size line",
// "chunked body: truncated chunk".
const Profile& registry_profile();

// Texts for the deadline and the cap, in Failure::detail of a read.
std::string deadline_text(std::chrono::milliseconds deadline);
std::string cap_text(std::size_t cap);

}  // namespace qy::http::raw
