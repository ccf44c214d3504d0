// Copy of a new paste to the outside block pool: the paste as one DAG-CBOR
// block, sent in one HTTP/1.0 request to PASTE_BLOCK_POOL (default
// http://127.0.0.1:8153). Keeps no state; any number of calls may run at
// once. store() blocks the calling thread for the whole exchange (connect and
// each write at most 3 s, each read at most 5 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::paste_block {

struct PasteBlock {
  std::uint32_t v = 1;
  std::string id;
  std::string cid;
  std::string witness;
  std::string ipfs;
  std::string tarquel;
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  std::string created;
  std::string body;
  std::string spool;
};

// The canonical DAG-CBOR bytes of the record (a map of 12 entries, keys
// ordered by length, then bytewise).
std::string encode_dag_cbor(const PasteBlock& record);

// The pool's base URL from the environment, or the failure text
// "PASTE_BLOCK_POOL=off" when the pool is switched off.
std::expected<std::string, std::string> pool_base_url();

// Sends the block and returns the CID the pool reports, or a failure text.
std::expected<std::string, std::string> store(const PasteBlock& record);

// Whether a failed copy deserves a log line now. A pool that cannot be
// reached fails every paste alike, so that failure is reported once a
// minute (process-wide); every other failure each time. Thread-safe.
bool report_failure(std::string_view error);
bool report_failure(std::string_view error, std::chrono::steady_clock::time_point now);

}  // namespace quillory::paste_block
