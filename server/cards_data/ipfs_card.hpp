// The IPFS card: a paste that names a CID gets a card with its local-store
// status and Stat / Fetch / Links buttons; the plug-in "ipfs" answers
// "detect", "stat", "fetch", "links" and "cat" about one CID through the
// block fetch chain (the local store, then IPFS nodes, then gateways).
//
// The CID an action works on: the "cid" parameter (the card's buttons send
// the CID the card shows), else the first word of the paste's text with the
// stored header and sheaf section cut, else the paste id. A word counts as a
// CID only when it is a whole CID text (no path, no "/ipfs/" prefix). What a
// block is comes from its bytes: a dag-pb node carrying UnixFS data, else a
// plain "block".
//
// Every fetch runs on a thread of its own ("ipfs-yeb"); the action waits for
// it at most until the action's deadline (30 s from its start), as an
// outbound wait. A fetch that outlives the deadline finishes in the
// background and keeps what it found in the local store.
//
// Failures are failures of execute (the plug-in route answers 500 with
// {"error": text}); "detect" never fails. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/multiformats/multiformats.hpp"
#include "server/tiles/plugin.hpp"

namespace quillory::plugins::ipfs {

inline constexpr std::chrono::milliseconds kActionDeadline{30'000};
inline constexpr std::size_t kCatText = 4096;

using Clock = std::chrono::steady_clock;
template <typename T>
using Result = std::expected<T, std::string>;

// "[[ipfs]]" anywhere, or a first word that is a CID text.
bool is_ipfs(std::string_view text);
// The first word of the text that is a CID text, trying every word.
std::optional<std::string> first_cid(std::string_view text);

// What the bytes of a block are: "file", "directory", "hamt-shard",
// "symlink" or "block", with the kind's extra member ("file_bytes",
// "entries", "shards") when it has one.
struct Kind {
  std::string name;
  std::optional<std::pair<std::string, std::string>> extra;
  std::vector<std::string> link_names, link_cids;  // directory and hamt-shard
};
Kind kind_of(qy::mf::ByteSpan bytes);

// The card; the status line reads the local store.
std::string render_ipfs_tile_html(std::string_view paste_id, std::string_view base_path, std::string_view text);

// How a thread run ended.
struct ThreadRun {
  enum { done, panicked, late, no_thread } outcome = done;
  std::string error;  // the system's text for no_thread
};
// Runs body on a new thread named "ipfs-yeb" and waits for it until the
// deadline; a thread still running then is left to finish on its own.
ThreadRun run_on_thread(std::function<void()> body, Clock::time_point deadline);
// Action threads not yet finished (those left behind included).
std::size_t running_threads();

// The operation's result from its own thread, or "no thread: {}", "the fetch
// thread panicked", or late_text when the deadline passed first.
template <typename T>
Result<T> on_runtime(std::function<Result<T>()> op, std::string_view late_text, Clock::time_point deadline) {
  auto slot = std::make_shared<std::optional<Result<T>>>();
  ThreadRun run = run_on_thread([op = std::move(op), slot] { *slot = op(); }, deadline);
  switch (run.outcome) {
    case ThreadRun::no_thread: return std::unexpected("no thread: " + run.error);
    case ThreadRun::panicked: return std::unexpected(std::string("the fetch thread panicked"));
    case ThreadRun::late: return std::unexpected(std::string(late_text));
    case ThreadRun::done: break;
  }
  if (!slot->has_value()) return std::unexpected(std::string("the fetch thread panicked"));
  return std::move(**slot);
}

plugin::PluginResult stat(const std::string& cid, Clock::time_point deadline);

class IpfsPlugin : public plugin::Plugin {
 public:
  explicit IpfsPlugin(std::chrono::milliseconds deadline = kActionDeadline) : deadline_(deadline) {}
  std::string_view name() const override { return "ipfs"; }
  std::string_view version() const override { return "0.1.0"; }
  std::string_view description() const override;
  plugin::PluginResult execute(const plugin::PluginInput& input) override;
  // No CID for an action that reads one, or an unknown action.
  std::optional<std::string> input_problem(const plugin::PluginInput& input) const override;

 private:
  std::chrono::milliseconds deadline_;
};

std::unique_ptr<plugin::Plugin> make_plugin();

}  // namespace quillory::plugins::ipfs
