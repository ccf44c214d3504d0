// The peer mesh of this server: its settings, the peer table learnt from
// relays, the HTTP client of every outgoing mesh request, the storage of
// received identities and avatars, and three periodic tasks on threads of
// their own (discovery, ping, sync).
//
// One MeshState per process, built at start-up and shared by the routes.
// Every method is safe from any thread. The peer table lock is held only
// to copy, insert or update records, never across a request. stop() (tests
// and the end of main) wakes and joins the tasks; a request in flight
// finishes first, bounded by its time-out.
//
// Limits: no redirects are followed; a discovery answer is read up to
// 16 MiB; the table holds at most 1,024 peers; a port route goes to at most
// 64 targets at once, all within one 30 s deadline. A peer's relay URL is
// used only when it is http(s) without user information.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/client.hpp"
#include "server/model/mesh.hpp"
#include "server/model/storage.hpp"

namespace quillory::ports {
class AssignmentStore;
}

namespace quillory::mesh {

struct MeshConfig {
  std::string relay_id = "relay-local";
  std::vector<std::string> peer_relays;
  std::uint64_t discovery_interval_secs = 60;
  std::uint64_t ping_interval_secs = 30;
  // Sent as "X-Mesh-Secret" on every outgoing request and required on the
  // incoming message, ping and announce routes when not empty.
  std::string shared_secret;
};

// What tests shorten; production keeps the defaults.
struct MeshOptions {
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds publish_deadline{30000};
  // Periods in place of the config's seconds (sync runs at five times the
  // discovery period).
  std::optional<std::chrono::milliseconds> discovery_period;
  std::optional<std::chrono::milliseconds> ping_period;
  // The assignments table that received port routes go to (the process's
  // own when null).
  ports::AssignmentStore* assignments = nullptr;
};

inline constexpr std::size_t kMaxPeers = 1024;
inline constexpr std::size_t kMaxTargets = 64;
inline constexpr std::uint64_t kMaxDiscoveryBytes = 16u << 20;
inline constexpr std::size_t kMaxRecordBytes = 64u << 10;
inline constexpr std::string_view kSecretHeader = "X-Mesh-Secret";

using Delivery = std::pair<std::string, bool>;

class MeshState {
 public:
  MeshState(MeshConfig config, std::shared_ptr<storage::Storage> storage, MeshOptions opts = {});
  ~MeshState();
  MeshState(const MeshState&) = delete;
  MeshState& operator=(const MeshState&) = delete;

  const MeshConfig& config() const { return config_; }
  const storage::Storage& storage() const { return *storage_; }

  // Starts discovery, sync and ping, in that order; returns at once.
  void start();
  void stop();

  std::vector<model::MeshPeer> get_peers() const;
  bool is_known_peer(std::string_view id) const;
  // Whether id is a peer's id or the id of a peer's identity.
  bool is_known_identity(std::string_view id) const;

  // One pass of each task.
  void discover_peers();
  std::expected<std::vector<model::MeshPeer>, std::string> fetch_peers(const std::string& relay) const;
  void ping_peers();
  std::expected<void, std::string> ping_peer(const model::MeshPeer& peer) const;
  void sync_rooms() const;
  void sync_with_peer(const model::MeshPeer& peer) const;

  // Acts on a received message by its kind.
  std::expected<void, std::string> handle_message(const model::MeshMessage& message) const;
  // Sends one port-route message per target; the deliveries in sorted order.
  std::vector<Delivery> publish_port_route(const std::string& sender_id, const std::string& payload) const;

  // Whether a request carries the configured secret (always true without one).
  bool secret_accepted(std::optional<std::string_view> given) const;

 private:
  struct Posted {
    int status = 0;
  };
  std::expected<Posted, std::string> post_json(const std::string& url, const std::string& body,
                                               std::chrono::milliseconds timeout) const;
  qy::http::HeaderPairs headers(bool json) const;
  void merge(const std::vector<model::MeshPeer>& peers);
  void mark_offline(const std::string& id);
  template <class Pass>
  void run_every(std::chrono::milliseconds period, Pass pass);

  MeshConfig config_;
  std::shared_ptr<storage::Storage> storage_;
  MeshOptions opts_;
  qy::http::Client client_;

  mutable std::mutex peers_mu_;
  std::map<std::string, model::MeshPeer> peers_;

  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stopping_ = false;
  std::vector<std::thread> tasks_;
};

// A relay URL a request may go to: http:// or https://, with a host and no
// user information. The reason otherwise.
std::expected<void, std::string> usable_relay_url(std::string_view url);

// The url with every trailing "/" removed, then suffix.
std::string relay_endpoint(std::string_view relay, std::string_view suffix);

// Seconds since 1970, or an error when the clock is before it.
std::expected<std::uint64_t, std::string> unix_seconds();

}  // namespace quillory::mesh
