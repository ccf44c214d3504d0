// Copy of a new paste to the outside block pool: the paste as one DAG-CBOR
// block, sent in one HTTP/1.0 request to PASTE_BLOCK_POOL (default
// http://127.0.0.1:8153). store() keeps no state and blocks the calling
// thread for the whole exchange (connect and each write at most 3 s, each
// read at most 5 s); paste creation hands its copies to the Copier instead,
// so a slow pool never slows a paste.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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
// The same to a pool's base URL as pool_base_url() gives it.
std::expected<std::string, std::string> store_at(const PasteBlock& record, const std::string& base);

// Whether a failed copy deserves a log line now. A pool that is down or
// hangs fails every paste alike, so failures are reported once a minute
// (process-wide), whatever their text. Thread-safe.
bool report_failure(std::string_view error);
bool report_failure(std::string_view error, std::chrono::steady_clock::time_point now);

// Copies to the pool in the background, never on the paste's road: a
// bounded queue (entries and bytes) and one worker. A full queue drops the
// copy. Failed and dropped copies are logged through report_failure, with
// the number not copied since the last line. Thread-safe.
class Copier {
 public:
  using Send = std::function<std::expected<std::string, std::string>(const PasteBlock&, const std::string& base)>;
  explicit Copier(Send send = store_at, std::size_t max_entries = 256, std::size_t max_bytes = 32u << 20);
  ~Copier();  // stops the worker; queued copies are dropped
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  // False when the pool is off (PASTE_BLOCK_POOL, read here) or the queue
  // is full and the copy was dropped.
  bool submit(PasteBlock block);
  // Waits until every submitted copy was tried (for tests and shutdown).
  void drain();

  struct Stats {
    std::uint64_t copied = 0, failed = 0, dropped = 0;
  };
  Stats stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide copier. Never destroyed: a worker waiting on a hanging
// pool must not hold the process at exit.
Copier& copier();

}  // namespace quillory::paste_block
