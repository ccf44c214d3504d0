// What one request, one account or the archive sessions may cost the paste
// server: each bound is checked before the work it bounds is done. Read from
// the environment once, on first use, with the defaults below (docs/
// archives.md, search.md and command-line.md name each beside the route it
// bounds).
//
// Sizes are decimal byte counts, optionally followed by K, M or G (powers of
// 1024); ages are seconds, optionally followed by s, m, h or d. A value that
// does not read, or reads as 0 where 0 means nothing, keeps the default
// here; the server's start-up check refuses such a value before this runs.
//
// bounds() may be called from any thread; set_bounds() is for start-up and
// tests, before any request runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/core/settings.hpp"

namespace quillory::core {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

struct Bounds {
  // ARCHIVE_XZ_MEMORY: decoder memory of all xz decoders of one extraction
  // together (the dictionary is most of it).
  std::uint64_t xz_memory = 256 * kMiB;
  // ARCHIVE_DECODED_LIMIT: bytes one extraction may decode, over every
  // nesting level and every zip member read, text or not.
  std::uint64_t archive_decoded = kGiB;
  // ARCHIVE_SESSION_CACHE: bytes of session outlines kept in memory.
  std::uint64_t session_cache = 64 * kMiB;
  // ARCHIVE_SESSION_BUDGET: bytes of session files one account may own.
  std::uint64_t session_budget = kGiB;
  // ARCHIVE_SESSION_MAX_AGE: sessions older than this go at start-up.
  std::uint64_t session_max_age_seconds = 7 * 86'400;
  // ARCHIVE_PREVIEWS: archive previews answered at once; 0: one per CPU.
  std::uint64_t previews = 0;
  // FILE_VIEW_LIMIT: bytes of a file read to render it as a page; larger
  // files get a "file too large to show" page with a download link.
  std::uint64_t file_view = 16 * kMiB;
  // INPUT_LIMIT: bytes the command line reads from one input file or
  // standard input.
  std::uint64_t input = 256 * kMiB;
  // PASTE_WORK_BUDGET: bytes that work on whole pastes (the paste page,
  // cards, splitting, exports, previews) may hold at once, over all requests
  // (server/core/paste_work.hpp).
  std::uint64_t paste_work = 256 * kMiB;
  // PASTE_WORK_WAIT: seconds a request waits for room in that budget before
  // it is answered 503; 0 answers at once.
  std::uint64_t paste_work_wait_seconds = 10;
  // PASTE_WORK_CLIENT_PERCENT: the part of that budget one client (an
  // address, or a signed-in account's requests together) may hold beyond a
  // first share; PASTE_WORK_ANONYMOUS_PERCENT: the part all callers who are
  // not signed in may hold together. 1 to 100.
  std::uint64_t paste_work_client_percent = 25;
  std::uint64_t paste_work_anonymous_percent = 50;
  // PASTE_READ_AHEAD: bytes of request bodies read ahead of their routes,
  // over all connections (qy::http::ServerOptions::read_ahead_total).
  std::uint64_t read_ahead = 256 * kMiB;
  // PASTE_MAX_CONNECTIONS: open connections; more wait in the backlog.
  std::uint64_t max_connections = 4096;
  // PASTE_BODY_THREADS: threads for handlers that read long bodies at the
  // client's pace; what anonymous callers may not hold stays for signed-in
  // agents.
  std::uint64_t body_threads = 128;
  // PASTE_BODY_CLIENT_PERCENT: the percent of the read-ahead and of the
  // body threads one client (an account, else an address) may hold.
  std::uint64_t body_client_percent = 25;
  // PASTE_BODY_ANONYMOUS_PERCENT: the percent of them all callers who are
  // not signed in may hold together.
  std::uint64_t body_anonymous_percent = 75;

  // previews with 0 resolved to the CPU count (at least 1).
  unsigned preview_slots() const;
};

// "268435456", "256M", "1G"; none for anything else (a sign, a fraction,
// an overflow, another suffix).
std::optional<std::uint64_t> parse_size(std::string_view text);
// "604800", "7d", "12h", "30m", "90s".
std::optional<std::uint64_t> parse_age_seconds(std::string_view text);

Bounds read_bounds(const EnvLookup& env);

const Bounds& bounds();
void set_bounds(const Bounds& b);

}  // namespace quillory::core
