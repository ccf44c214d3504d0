#include "server/mesh/mesh_state.hpp"

#include <algorithm>
#include <set>

#include "lib/crypto/crypto.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/mesh/assignments.hpp"
#include "server/mesh/port_mesh.hpp"

namespace quillory::mesh {

namespace {

using namespace std::chrono_literals;
using model::MeshMessage;
using model::MeshMessageKind;
using model::MeshPeer;
using model::MeshPeerStatus;

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::mesh"};
  return log;
}

std::string client_error_text(const qy::http::ClientError& e) { return e.message; }

}  // namespace

std::expected<void, std::string> usable_relay_url(std::string_view url) {
  std::string_view rest;
  const std::string lower = qy::text::ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  if (lower.starts_with("http://"))
    rest = url.substr(7);
  else if (lower.starts_with("https://"))
    rest = url.substr(8);
  else
    return std::unexpected("relay URL refused: not an http or https URL: " + qy::text::debug_quoted(url));
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::unexpected("relay URL refused: no host: " + qy::text::debug_quoted(url));
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected("relay URL refused: user information in " + qy::text::debug_quoted(url));
  return {};
}

std::string relay_endpoint(std::string_view relay, std::string_view suffix) {
  while (relay.ends_with('/')) relay.remove_suffix(1);
  return std::string(relay) + std::string(suffix);
}

std::expected<std::uint64_t, std::string> unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::unexpected(std::string("system clock is before 1970-01-01 00:00:00 UTC"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

MeshState::MeshState(MeshConfig config, std::shared_ptr<storage::Storage> storage, MeshOptions opts)
    : config_(std::move(config)), storage_(std::move(storage)), opts_(opts) {}

MeshState::~MeshState() { stop(); }

template <class Pass>
void MeshState::run_every(std::chrono::milliseconds period, Pass pass) {
  // Pass k is due at start + k * period; a due time already past runs at
  // once, so overrun passes are made up back to back.
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t k = 0;; ++k) {
    {
      std::unique_lock lk(run_mu_);
      if (run_cv_.wait_until(lk, start + period * k, [this] { return stopping_; })) return;
    }
    pass();
  }
}

void MeshState::start() {
  std::lock_guard lk(run_mu_);
  if (!tasks_.empty() || stopping_) return;
  const auto discovery = opts_.discovery_period.value_or(std::chrono::seconds(config_.discovery_interval_secs));
  const auto ping = opts_.ping_period.value_or(std::chrono::seconds(config_.ping_interval_secs));
  const auto period_of = [](std::chrono::milliseconds p) { return std::max(p, std::chrono::milliseconds(1)); };
  tasks_.emplace_back([this, d = period_of(discovery)] { run_every(d, [this] { discover_peers(); }); });
  tasks_.emplace_back([this, d = period_of(discovery * 5)] { run_every(d, [this] { sync_rooms(); }); });
  tasks_.emplace_back([this, d = period_of(ping)] { run_every(d, [this] { ping_peers(); }); });
}

void MeshState::stop() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(run_mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  run_cv_.notify_all();
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

std::vector<MeshPeer> MeshState::get_peers() const {
  std::lock_guard lk(peers_mu_);
  std::vector<MeshPeer> out;
  out.reserve(peers_.size());
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

bool MeshState::is_known_peer(std::string_view id) const {
  std::lock_guard lk(peers_mu_);
  return peers_.find(std::string(id)) != peers_.end();
}

bool MeshState::is_known_identity(std::string_view id) const {
  std::lock_guard lk(peers_mu_);
  for (const auto& [key, p] : peers_)
    if (key == id || p.identity.id == id) return true;
  return false;
}

qy::http::HeaderPairs MeshState::headers(bool json) const {
  qy::http::HeaderPairs h;
  if (json) h.emplace_back("Content-Type", "application/json");
  if (!config_.shared_secret.empty()) h.emplace_back(std::string(kSecretHeader), config_.shared_secret);
  return h;
}

bool MeshState::secret_accepted(std::optional<std::string_view> given) const {
  if (config_.shared_secret.empty()) return true;
  return given && qy::crypto::constant_time_equal(*given, config_.shared_secret);
}

std::expected<std::vector<MeshPeer>, std::string> MeshState::fetch_peers(const std::string& relay) const {
  qy::http::ClientRequest req;
  req.url = relay_endpoint(relay, "/api/mesh/peers");
  req.headers = headers(false);
  req.timeout = opts_.request_timeout;
  req.connect_timeout = opts_.request_timeout;
  req.max_declared_length = kMaxDiscoveryBytes;
  req.max_body_length = kMaxDiscoveryBytes;
  auto r = client_.send(req);
  if (!r) {
    if (r.error().kind == qy::http::ClientErrorKind::too_large)
      return std::unexpected("discovery answer larger than " + std::to_string(kMaxDiscoveryBytes) + " bytes");
    return std::unexpected(client_error_text(r.error()));
  }
  // The status is not looked at: a body that reads is used.
  return model::read_mesh_peers(r->body);
}

void MeshState::merge(const std::vector<MeshPeer>& peers) {
  std::lock_guard lk(peers_mu_);
  for (const auto& p : peers) {
    auto it = peers_.find(p.id);
    if (it != peers_.end()) {
      it->second = p;
    } else if (peers_.size() < kMaxPeers) {
      peers_.emplace(p.id, p);
    } else {
      logger().debug("peer table full; {} not added", p.id);
    }
  }
}

void MeshState::discover_peers() {
  const std::vector<std::string> relays = config_.peer_relays;
  for (const auto& relay : relays) {
    auto peers = fetch_peers(relay);
    if (!peers) {
      logger().debug("Discovery from {} failed: {}", relay, peers.error());
      continue;
    }
    merge(*peers);
  }
}

std::expected<MeshState::Posted, std::string> MeshState::post_json(const std::string& url, const std::string& body,
                                                                    std::chrono::milliseconds timeout) const {
  qy::http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers(true);
  req.body = body;
  req.timeout = timeout;
  req.connect_timeout = timeout;
  // The answer's body is never read: the head is all that counts.
  int status = 0;
  auto r = client_.stream(
      req, [](std::string_view) { return false; },
      [&status](const qy::http::ClientResponse& head) {
        status = head.status;
        return false;
      });
  if (status != 0) return Posted{status};
  if (!r) return std::unexpected(client_error_text(r.error()));
  return Posted{r->status};
}

void MeshState::mark_offline(const std::string& id) {
  std::lock_guard lk(peers_mu_);
  if (auto it = peers_.find(id); it != peers_.end()) it->second.status = MeshPeerStatus::Offline;
}

std::expected<void, std::string> MeshState::ping_peer(const MeshPeer& peer) const {
  if (auto ok = usable_relay_url(peer.relay); !ok) return ok;
  auto now = unix_seconds();
  if (!now) return std::unexpected(now.error());
  MeshMessage m{qy::crypto::uuid_v4(), config_.relay_id, peer.id, MeshMessageKind::RelayPing,
                qy::json::quote(config_.relay_id), *now};
  auto posted = post_json(relay_endpoint(peer.relay, "/api/mesh/ping"), model::write_mesh_message(m),
                          opts_.request_timeout);
  if (!posted) return std::unexpected(posted.error());
  if (posted->status >= 400) return std::unexpected("answered " + qy::http::status_line(posted->status));
  return {};
}

void MeshState::ping_peers() {
  for (const auto& peer : get_peers()) {
    {
      std::lock_guard lk(run_mu_);
      if (stopping_) return;
    }
    if (auto ok = ping_peer(peer); !ok) {
      logger().warn("Ping to {} failed: {}", peer.id, ok.error());
      mark_offline(peer.id);
    }
  }
}

void MeshState::sync_with_peer(const MeshPeer& peer) const { logger().debug("Syncing with peer: {}", peer.id); }

void MeshState::sync_rooms() const {
  for (const auto& peer : get_peers())
    if (peer.status == MeshPeerStatus::Online) sync_with_peer(peer);
}

std::expected<void, std::string> MeshState::handle_message(const MeshMessage& m) const {
  switch (m.kind) {
    case MeshMessageKind::IdentityAnnounce: {
      if (m.payload.size() > kMaxRecordBytes)
        return std::unexpected("identity record larger than " + std::to_string(kMaxRecordBytes) + " bytes");
      auto identity = model::read_identity(m.payload);
      if (!identity) return std::unexpected(identity.error());
      if (auto saved = storage_->save_identity(*identity); !saved) return saved;
      logger().info("Received identity announcement: {}", identity->id);
      return {};
    }
    case MeshMessageKind::RoomSync:
      logger().debug("Room sync message from {}", m.from);
      return {};
    case MeshMessageKind::PasteSync:
      logger().debug("Paste sync message from {}", m.from);
      return {};
    case MeshMessageKind::AvatarSync: {
      if (m.payload.size() > kMaxRecordBytes)
        return std::unexpected("avatar record larger than " + std::to_string(kMaxRecordBytes) + " bytes");
      auto avatar = model::read_avatar(m.payload);
      if (!avatar) return std::unexpected(avatar.error());
      if (auto saved = storage_->save_avatar(*avatar); !saved) return saved;
      logger().info("Received avatar sync: {}", avatar->id);
      return {};
    }
    case MeshMessageKind::RelayPing:
      logger().info("Ping from {}", m.from);
      return {};
    case MeshMessageKind::PortRoute: {
      ports::AssignmentStore& store = opts_.assignments ? *opts_.assignments : ports::assignment_store();
      auto n = store.record_remote(m.payload, m.from);
      if (n)
        logger().info("Port route from {}: {} new assignment(s)", m.from, *n);
      else
        logger().warn("Port route from {} rejected: {}", m.from, n.error());
      return {};
    }
  }
  return {};
}

std::vector<Delivery> MeshState::publish_port_route(const std::string& sender_id, const std::string& payload) const {
  // Configured relays always; Online peers' relays while room is left.
  std::set<std::string> configured(config_.peer_relays.begin(), config_.peer_relays.end());
  std::set<std::string> chosen;
  for (const auto& r : configured) {
    if (chosen.size() >= kMaxTargets) break;
    chosen.insert(r);
  }
  std::size_t left_out = configured.size() - chosen.size();
  std::set<std::string> online;
  for (const auto& p : get_peers())
    if (p.status == MeshPeerStatus::Online) online.insert(p.relay);
  for (const auto& r : online) {
    if (chosen.count(r)) continue;
    if (chosen.size() >= kMaxTargets) {
      ++left_out;
      continue;
    }
    chosen.insert(r);
  }
  if (left_out > 0) logger().warn("Port route: {} targets beyond the first {} left out", left_out, kMaxTargets);

  const std::vector<std::string> targets(chosen.begin(), chosen.end());
  std::vector<Delivery> out(targets.size());
  const auto deadline = std::chrono::steady_clock::now() + opts_.publish_deadline;
  auto deliver = [&](std::size_t i) {
    const std::string& target = targets[i];
    out[i] = {target, false};
    if (!configured.count(target)) {
      if (auto ok = usable_relay_url(target); !ok) {
        logger().warn("Port route to {} failed: {}", target, ok.error());
        return;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto timeout = std::min(opts_.request_timeout, std::max(left, std::chrono::milliseconds(1)));
    const model::MeshMessage m = ports::route_message(sender_id, payload);
    auto posted = post_json(relay_endpoint(target, "/api/mesh/message"), model::write_mesh_message(m), timeout);
    if (!posted) {
      logger().warn("Port route to {} failed: {}", target, posted.error());
      return;
    }
    out[i].second = posted->status < 400;
  };
  std::vector<std::thread> threads;
  threads.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    try {
      threads.emplace_back(deliver, i);
    } catch (const std::system_error&) {
      deliver(i);
    }
  }
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace quillory::mesh
