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
// What peers send is checked by receive() and announce() (docs/mesh.md):
// the sender's address, ownership of records, their order, replays, rates
// and the remote bounds.
//
// Limits: no redirects are followed; a discovery answer is read up to
// 16 MiB; the table holds at most 1,024 peers; a port route goes to at most
// 64 targets at once, all within one 30 s deadline. A peer whose relay URL
// is not http(s) with a host alone (no user information, path, query or
// fragment) is left out of the table; requests to a peer go to that origin
// followed by a fixed mesh path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/client.hpp"
#include "lib/http/forwarded.hpp"
#include "server/mesh/remote_records.hpp"
#include "server/mesh/remote_rules.hpp"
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
  // What peers may store here and send.
  RemoteBounds bounds;
  // The proxies whose forwarding fields name where a message came from.
  qy::http::TrustedProxies proxies;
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

  // One pass of each task.
  void discover_peers();
  std::expected<std::vector<model::MeshPeer>, std::string> fetch_peers(const std::string& relay) const;
  void ping_peers();
  std::expected<void, std::string> ping_peer(const model::MeshPeer& peer) const;
  void sync_rooms() const;
  void sync_with_peer(const model::MeshPeer& peer) const;

  // A message posted to the message or ping route from address (the
  // client address of the request): every check of the sender, the
  // addressee, the time stamp, replays and rates, then handle_message.
  std::expected<void, Refusal> receive(const model::MeshMessage& message, std::string_view address);
  // An identity posted to the announce route: stored as sent by the peer
  // whose identity it is, when it comes from that peer's address.
  std::expected<void, Refusal> announce(const model::Identity& identity, std::string_view address);
  // Acts on a message by its kind, its sender taken as checked (call with
  // the write lock held: receive does).
  std::expected<void, Refusal> handle_message(const model::MeshMessage& message);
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
  using Addresses = std::set<std::string, std::less<>>;
  void merge(const std::vector<model::MeshPeer>& peers);
  // The peer whose id or identity id is id ("" for none).
  std::string claimant_locked(std::string_view id) const;
  // Whether address is one of the peer's or a configured relay's.
  bool from_address_of(std::string_view peer, std::string_view address) const;
  // A refusal for a message id of the peer seen in the last hour, or past
  // its messages of the hour (id "" is never seen); note_locked counts one.
  std::optional<Refusal> seen_refusal_locked(const std::string& from, std::string_view id);
  void note_locked(const std::string& from, std::string_view id);
  bool log_allowed(std::string_view sender);
  Usage peer_room_locked(const std::string& from);
  Usage total_room_locked();
  ports::AssignmentStore& assignments() const;
  void mark_offline(const std::string& id);
  template <class Pass>
  void run_every(std::chrono::milliseconds period, Pass pass);

  MeshConfig config_;
  std::shared_ptr<storage::Storage> storage_;
  MeshOptions opts_;
  qy::http::Client client_;

  mutable std::mutex peers_mu_;
  std::map<std::string, model::MeshPeer> peers_;
  // The addresses of the configured relays' hosts at the last discovery, and
  // of peers' hosts when last looked up (with the time).
  Addresses relay_addresses_;
  mutable std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Addresses>> host_cache_;

  // Held across every change to what peers stored (records, assignments,
  // message ids); after it, peers_mu_ may be taken.
  std::mutex write_mu_;
  std::unique_ptr<RemoteRecords> records_;
  struct Sent {
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order;
    std::set<std::string, std::less<>> ids;
  };
  std::map<std::string, Sent, std::less<>> sent_;

  std::mutex log_mu_;
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Bucket, std::less<>> log_buckets_;

  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stopping_ = false;
  std::vector<std::thread> tasks_;
};

// A relay URL a request may go to: http:// or https://, with a host and no
// user information. The reason otherwise.
std::expected<void, std::string> usable_relay_url(std::string_view url);

// The url with every trailing "/" removed, then suffix (a configured relay:
// the operator's text, a path prefix included).
std::string relay_endpoint(std::string_view relay, std::string_view suffix);

// A peer's relay URL as "http(s)://host[:port]": usable_relay_url, plain
// ASCII in the authority and nothing after it but "/"s. The reason otherwise.
std::expected<std::string, std::string> peer_origin(std::string_view url);

// Seconds since 1970, or an error when the clock is before it.
std::expected<std::uint64_t, std::string> unix_seconds();

}  // namespace quillory::mesh
