/*
 * Keeps the table of mesh peers, learns it from the configured relays, and takes in and sends out
 * mesh messages. start runs three threads: discovery merges the relays' lists, the ping pass marks
 * peers that fail as Offline, and a slower pass goes over the Online ones. Incoming data enters
 * through receive or announce, which check the sender and its address before a record is stored.
 * peers_mu_ guards the peer table and the address caches and is released before network waits;
 * write_mu_ makes the repeat check, the room count and the store one step.
 */
#include "server/mesh/mesh_state.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "lib/crypto/crypto.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/mesh/assignments.hpp"
#include "server/mesh/port_mesh.hpp"
#include "server/mesh/remote_rules.hpp"

namespace quillory::mesh {

namespace {

using namespace std::chrono_literals;
using model::MeshMessage;
using model::MeshMessageKind;
using model::MeshPeer;
using model::MeshPeerStatus;

// Built at first use, which the language makes safe when several threads get here together.
const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::mesh"};
  return log;
}

std::string client_error_text(const qy::http::ClientError& e) { return e.message; }

// Kinds that leave something stored. receive puts these through the peer, address, id and time
// stamp checks and handles them under write_mu_, so a new kind that stores data must be listed
// here.
bool changes_state(MeshMessageKind k) {
  return k == MeshMessageKind::IdentityAnnounce || k == MeshMessageKind::AvatarSync ||
         k == MeshMessageKind::PortRoute;
}

// Cuts before quoting, since the text comes from the sender and ends up in answers.
std::string cited(std::string_view text) { return qy::text::debug_quoted(log_cut(text)); }

// How long the id of a handled message is kept, and how far a time stamp may
// lie behind and ahead of this server's clock: a replay of a kept id is
// refused, and one whose id has gone is refused by its time stamp.
constexpr std::uint64_t kStampBehind = 3600;
constexpr std::uint64_t kStampAhead = 300;
// A message stamped 300 s ahead is still accepted until 3600 s past its stamp, which is 3900 s
// after it first came in. Its id has to be kept that long, or a replay could slip in between.
constexpr auto kSeenFor = std::chrono::seconds(kStampBehind + kStampAhead);
constexpr std::size_t kMaxMessageId = 128;
// Senders of logged kinds tracked one by one; the rest share one allowance.
constexpr std::size_t kMaxLogSenders = 1024;
// How long the addresses a peer's host had are used before a new look-up.
constexpr auto kHostCacheFor = std::chrono::seconds(60);

// The host of an http(s) URL, without brackets.
std::string host_of(std::string_view url) {
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // find_first_of gives npos when nothing follows the host, and substr then keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // A bracketed IPv6 host holds colons itself, so it is cut at the bracket and not at the last
  // colon. With ']' at index 4, the three characters from index 1 are taken.
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  // Drops the port: "host:8080" gives "host". Without a colon rfind gives npos and the text stays
  // whole.
  return std::string(rest.substr(0, rest.rfind(':')));
}

// An address as inet_ntop writes it, an IPv4-mapped IPv6 address as IPv4;
// the text itself when it is no address.
std::string canonical_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  const std::string s(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, out, sizeof out)) return out;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return s;
  // A socket that serves both families reports IPv4 callers in mapped form. The last 4 of the 16
  // bytes are the IPv4 address; without this step such a caller would never equal the address
  // found by look-up.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    if (::inet_ntop(AF_INET, &v4, out, sizeof out)) return out;
  }
  if (::inet_ntop(AF_INET6, &v6, out, sizeof out)) return out;
  return s;
}

// A failed look-up gives an empty set, which matches no sender. Addresses are stored in canonical
// form so they can be compared as text.
std::set<std::string, std::less<>> resolve_host(const std::string& host) {
  std::set<std::string, std::less<>> out;
  if (host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, ip, sizeof ip);
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, ip, sizeof ip);
    // The buffer is still empty when the family was neither of the two or the conversion failed.
    if (ip[0]) out.insert(canonical_address(ip));
  }
  ::freeaddrinfo(list);
  return out;
}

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
  // host_of doesn't strip user information: it would take "user@host" as the host name.
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected("relay URL refused: user information in " + qy::text::debug_quoted(url));
  return {};
}

// Reduces a listed URL to scheme and authority, the only part of a peer's text that requests are
// built from. Trailing slashes are accepted and dropped; anything else after the host is an error.
std::expected<std::string, std::string> peer_origin(std::string_view url) {
  if (auto ok = usable_relay_url(url); !ok) return std::unexpected(ok.error());
  // usable_relay_url has passed, so index 4 exists. It is ':' for http, which the bit leaves
  // unchanged, and 's' or 'S' for https, which the bit turns into 's'.
  const bool tls = (url[4] | 0x20) == 's';
  std::string_view rest = url.substr(tls ? 8 : 7);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  while (after.starts_with('/')) after.remove_prefix(1);
  // The peer list names servers, not places on them: the mesh paths are fixed.
  if (!after.empty())
    return std::unexpected("relay URL refused: a path, query or fragment in " + qy::text::debug_quoted(url));
  // The cast to unsigned matters: bytes from 0x80 up could otherwise be negative and pass as small
  // values. A backslash is refused because some URL readers treat it as a slash.
  for (unsigned char c : authority)
    if (c <= 0x20 || c >= 0x7F || c == '\\')
      return std::unexpected("relay URL refused: a host that is not plain ASCII in " + qy::text::debug_quoted(url));
  // The scheme is written anew in lower case; the authority keeps its case and its port.
  return std::string(tls ? "https://" : "http://") + std::string(authority);
}

std::string relay_endpoint(std::string_view relay, std::string_view suffix) {
  while (relay.ends_with('/')) relay.remove_suffix(1);
  // With the trailing slashes gone, "relay//" and "/x" join to "relay/x".
  return std::string(relay) + std::string(suffix);
}

std::expected<std::uint64_t, std::string> unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned result.
  if (since.count() < 0) return std::unexpected(std::string("system clock is before 1970-01-01 00:00:00 UTC"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// storage has been moved from by the time records_ is built, so that uses the member; storage_
// must therefore be declared before records_. No thread runs until start is called.
MeshState::MeshState(MeshConfig config, std::shared_ptr<storage::Storage> storage, MeshOptions opts)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      opts_(opts),
      records_(std::make_unique<RemoteRecords>(storage_)) {}

// The threads hold this, and destroying a joinable std::thread ends the program, so they are
// joined first.
MeshState::~MeshState() { stop(); }

template <class Pass>
void MeshState::run_every(std::chrono::milliseconds period, Pass pass) {
  // Pass k is due at start + k * period; a due time already past runs at
  // once, so overrun passes are made up back to back.
  const auto start = std::chrono::steady_clock::now();
  // Pass 0 is due at once. With a period of 10 s, a pass that runs from 10 to 35 is followed
  // directly by those due at 20 and 30, and the next one waits until 40.
  for (std::uint64_t k = 0;; ++k) {
    {
      // The lock covers only the wait. Were it held during the pass, stop and the other tasks
      // would block until the pass ended.
      std::unique_lock lk(run_mu_);
      if (run_cv_.wait_until(lk, start + period * k, [this] { return stopping_; })) return;
    }
    pass();
  }
}

void MeshState::start() {
  std::lock_guard lk(run_mu_);
  // A second call changes nothing, and an object once stopped can't be started again.
  if (!tasks_.empty() || stopping_) return;
  const auto discovery = opts_.discovery_period.value_or(std::chrono::seconds(config_.discovery_interval_secs));
  const auto ping = opts_.ping_period.value_or(std::chrono::seconds(config_.ping_interval_secs));
  // A period of zero would make every pass due at the start time, so the loop would never wait; 1
  // ms is the least.
  const auto period_of = [](std::chrono::milliseconds p) { return std::max(p, std::chrono::milliseconds(1)); };
  tasks_.emplace_back([this, d = period_of(discovery)] { run_every(d, [this] { discover_peers(); }); });
  // Rooms go at a fifth of the discovery rate: 60 s for discovery gives 300 s here.
  tasks_.emplace_back([this, d = period_of(discovery * 5)] { run_every(d, [this] { sync_rooms(); }); });
  tasks_.emplace_back([this, d = period_of(ping)] { run_every(d, [this] { ping_peers(); }); });
}

// Must not be called from one of the tasks, which would then join itself. Calling it twice is
// fine: the second call finds no threads.
void MeshState::stop() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(run_mu_);
    stopping_ = true;
    // The threads are moved out so they can be joined without run_mu_; they need that lock to see
    // stopping_, and joining with it held would deadlock.
    tasks.swap(tasks_);
  }
  run_cv_.notify_all();
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

// Returns copies, so callers can make slow requests without holding the lock; a copy may be out of
// date by the time it is used.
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

// The caller holds peers_mu_. A peer listed under this id comes before one that only carries it as
// its identity. An empty result means nobody claims the id, which is unambiguous because merge
// refuses empty ids.
std::string MeshState::claimant_locked(std::string_view id) const {
  if (auto it = peers_.find(std::string(id)); it != peers_.end()) return it->first;
  for (const auto& [key, p] : peers_)
    if (p.identity.id == id) return key;
  return {};
}

// Callers check first that the peer is listed: an address of a configured relay is accepted here
// for any name.
bool MeshState::from_address_of(std::string_view peer, std::string_view address) const {
  const std::string at = canonical_address(address);
  std::string host;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(peers_mu_);
    if (relay_addresses_.count(at)) return true;
    auto p = peers_.find(std::string(peer));
    if (p == peers_.end()) return false;
    host = host_of(p->second.relay);
    // A look-up that found nothing is cached as well, so a host that doesn't resolve matches
    // nobody until the entry is 60 s old.
    if (auto c = host_cache_.find(host); c != host_cache_.end() && now - c->second.first < kHostCacheFor)
      return c->second.second.count(at) > 0;
  }
  // Looked up when the peer first sends a record, not for every peer listed.
  Addresses found = resolve_host(host);
  // Taken before found is moved into the cache. The look-up itself ran without the lock, because
  // it can block for long.
  const bool match = found.count(at) > 0;
  std::lock_guard lk(peers_mu_);
  // Clearing out old entries at each look-up keeps hosts no longer in use from piling up.
  std::erase_if(host_cache_, [&](const auto& c) { return now - c.second.first >= kHostCacheFor; });
  host_cache_[host] = {now, std::move(found)};
  return match;
}

qy::http::HeaderPairs MeshState::headers(bool json) const {
  qy::http::HeaderPairs h;
  if (json) h.emplace_back("Content-Type", "application/json");
  if (!config_.shared_secret.empty()) h.emplace_back(std::string(kSecretHeader), config_.shared_secret);
  return h;
}

// With no secret configured every request passes; otherwise a missing header is refused. The
// constant-time comparison keeps the answer time from telling how much of a guess was right.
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
  // Both bounds are set because an answer can arrive without declaring its length.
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

// Takes each entry on its own: a bad one is logged and skipped, and the others still go in.
void MeshState::merge(const std::vector<MeshPeer>& peers) {
  std::lock_guard lk(peers_mu_);
  for (const auto& p : peers) {
    // Refused here, so no request is ever aimed by a listed text.
    if (auto origin = peer_origin(p.relay); !origin) {
      logger().warn("Peer {} refused: {}", log_cut(p.id), log_cut(origin.error()));
      continue;
    }
    if (p.id.empty() || has_control_or_bidi(p.id)) {
      logger().warn("Peer {} refused: control or bidirectional formatting characters in its id",
                    qy::text::debug_quoted(log_cut(p.id)));
      continue;
    }
    auto it = peers_.find(p.id);
    if (it != peers_.end()) {
      // A known peer is replaced whole, status included, so one that ping_peers marked Offline
      // gets back the status the relay reports. This works with a full table too, since only new
      // ids need room.
      it->second = p;
    } else if (peers_.size() < kMaxPeers) {
      peers_.emplace(p.id, p);
    } else {
      logger().debug("peer table full; {} not added", p.id);
    }
  }
}

// The relays' addresses are collected in a local set and replace the old one at the end, so
// from_address_of uses the previous set while a pass runs. A relay whose look-up fails in this
// pass is missing from the set until a later one finds it.
void MeshState::discover_peers() {
  Addresses relay_addresses;
  const std::vector<std::string> relays = config_.peer_relays;
  for (const auto& relay : relays) {
    // A relay may pass messages on: its addresses count as every peer's.
    Addresses at = resolve_host(host_of(relay));
    // Added before the fetch, so a relay that gives no usable list still counts by address.
    relay_addresses.insert(at.begin(), at.end());
    auto peers = fetch_peers(relay);
    if (!peers) {
      logger().debug("Discovery from {} failed: {}", relay, peers.error());
      continue;
    }
    merge(*peers);
  }
  std::lock_guard lk(peers_mu_);
  relay_addresses_ = std::move(relay_addresses);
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
  // Checked before r: the callbacks stop the transfer on purpose, and that must not count as a
  // failure once a status has come in.
  if (status != 0) return Posted{status};
  if (!r) return std::unexpected(client_error_text(r.error()));
  return Posted{r->status};
}

// Finds the entry by id again, because ping_peers works on copies.
void MeshState::mark_offline(const std::string& id) {
  std::lock_guard lk(peers_mu_);
  if (auto it = peers_.find(id); it != peers_.end()) it->second.status = MeshPeerStatus::Offline;
}

std::expected<void, std::string> MeshState::ping_peer(const MeshPeer& peer) const {
  auto origin = peer_origin(peer.relay);
  if (!origin) return std::unexpected(origin.error());
  auto now = unix_seconds();
  if (!now) return std::unexpected(now.error());
  MeshMessage m{qy::crypto::uuid_v4(), config_.relay_id, peer.id, MeshMessageKind::RelayPing,
                qy::json::quote(config_.relay_id), *now};
  auto posted = post_json(*origin + "/api/mesh/ping", model::write_mesh_message(m), opts_.request_timeout);
  if (!posted) return std::unexpected(posted.error());
  // Any status from 400 up counts as a failed ping, so a peer that answers but refuses the ping is
  // marked Offline as well.
  if (posted->status >= 400) return std::unexpected("answered " + qy::http::status_line(posted->status));
  return {};
}

void MeshState::ping_peers() {
  for (const auto& peer : get_peers()) {
    {
      std::lock_guard lk(run_mu_);
      // Checked before each peer, so stop waits for the ping in progress and not for the rest of
      // the list.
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

// A store given in the options takes the place of the process's own.
ports::AssignmentStore& MeshState::assignments() const {
  return opts_.assignments ? *opts_.assignments : ports::assignment_store();
}

// The caller holds write_mu_ until the record is stored; otherwise two messages could both be
// granted the same room. Records and port assignments share one bound: 600 records and 150
// assignments count as 750.
Usage MeshState::peer_room_locked(const std::string& from) {
  Usage used = records_->usage_of(from);
  used += assignments().remote_usage(from);
  return room_left(Usage{config_.bounds.peer_records, config_.bounds.peer_bytes}, used);
}

// Like peer_room_locked, but summed over all senders.
Usage MeshState::total_room_locked() {
  Usage used = records_->total();
  used += assignments().remote_usage();
  return room_left(Usage{config_.bounds.total_records, config_.bounds.total_bytes}, used);
}

// The caller holds write_mu_. Entries were appended in time order, so expiry can stop at the first
// young one. Nothing is noted here; that waits until the message has been handled.
std::optional<Refusal> MeshState::seen_refusal_locked(const std::string& from, std::string_view id) {
  auto it = sent_.find(from);
  if (it == sent_.end()) return std::nullopt;
  Sent& s = it->second;
  const auto now = std::chrono::steady_clock::now();
  while (!s.order.empty() && s.order.front().first + kSeenFor <= now) {
    // Announcements are noted with an empty id, which counts towards the limit but is never put in
    // ids.
    if (!s.order.front().second.empty()) s.ids.erase(s.order.front().second);
    s.order.pop_front();
  }
  // Looked at before the limit, so a repeat is answered 409 even when the sender has used up its
  // messages.
  if (!id.empty() && s.ids.count(id))
    return Refusal{409, "message " + cited(id) + " from " + cited(from) + " was handled already"};
  // With a limit of 3 and three entries kept, the fourth message is refused until the oldest has
  // expired.
  if (s.order.size() >= config_.bounds.peer_messages)
    return Refusal{429, "peer " + cited(from) + " sent " + std::to_string(s.order.size()) +
                            " messages in the last hour"};
  return std::nullopt;
}

// Called only after success: a refused message uses up no allowance and may be sent again under
// the same id.
void MeshState::note_locked(const std::string& from, std::string_view id) {
  Sent& s = sent_[from];
  s.order.emplace_back(std::chrono::steady_clock::now(), std::string(id));
  if (!id.empty()) s.ids.emplace(id);
}

// Each sender has a bucket that starts full, refills evenly up to one minute's worth and pays one
// token per message.
bool MeshState::log_allowed(std::string_view sender) {
  const double most = static_cast<double>(config_.bounds.log_per_minute);
  const auto now = std::chrono::steady_clock::now();
  std::string key = log_cut(sender);
  std::lock_guard lk(log_mu_);
  auto it = log_buckets_.find(key);
  if (it == log_buckets_.end()) {
    if (log_buckets_.size() >= kMaxLogSenders) {
      // Senders quiet for a minute are back at their full allowance: forget them.
      std::erase_if(log_buckets_, [&](const auto& b) { return now - b.second.at >= std::chrono::minutes(1); });
    }
    // Still full after the clean-up: the newcomer uses the bucket under the empty key, which
    // try_emplace creates once and then reuses. The map thus stays within one entry of the limit.
    if (log_buckets_.size() >= kMaxLogSenders) key.clear();
    it = log_buckets_.try_emplace(key, Bucket{most, now}).first;
  }
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.at).count();
  // With 30 per minute, 4 quiet seconds add 4 * 30 / 60 = 2 tokens, and never more than 30 are
  // held.
  b.tokens = std::min(most, b.tokens + elapsed * most / 60.0);
  // Moved on even when the message is refused, or the same seconds would be credited again next
  // time.
  b.at = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

// Kinds that are only logged need neither a listed sender nor an id or time stamp, just a token.
// Stored kinds pass every check and are then handled under write_mu_.
std::expected<void, Refusal> MeshState::receive(const MeshMessage& m, std::string_view address) {
  const bool stored = changes_state(m.kind);
  if (stored) {
    // Only a peer the relays vouched for, from where they say it is.
    if (!is_known_peer(m.from))
      return std::unexpected(Refusal{403, "sender is not a known peer: " + cited(m.from)});
    if (!from_address_of(m.from, address))
      return std::unexpected(Refusal{403, "sender " + cited(m.from) + " is not at an address the peer list gives: " +
                                              cited(address)});
    // This server sends no records; its own port routes come back to it
    // through the relays and add nothing.
    if (m.from == config_.relay_id && m.kind != MeshMessageKind::PortRoute)
      return std::unexpected(Refusal{403, "sender " + cited(m.from) + " is this server's own id"});
  }
  // A missing or empty addressee means the message is for whoever receives it.
  if (m.to && !m.to->empty() && *m.to != config_.relay_id)
    return std::unexpected(Refusal{400, "message is addressed to " + cited(*m.to) + ", not to this server"});
  if (!stored) {
    if (!log_allowed(m.from))
      return std::unexpected(Refusal{429, "too many messages from " + cited(m.from) + " in the last minute"});
    return handle_message(m);
  }
  // The id is what repeats are recognised by, so a stored kind can't do without one; the upper
  // bound limits what each kept id costs.
  if (m.id.empty() || m.id.size() > kMaxMessageId)
    return std::unexpected(Refusal{400, "message id must be 1 to " + std::to_string(kMaxMessageId) + " bytes"});
  auto now = unix_seconds();
  if (!now) return std::unexpected(Refusal{500, now.error()});
  // At clock 10000, stamps from 6400 to 10300 pass. The limit is added to the stamp, not
  // subtracted from the clock, to keep the unsigned values from wrapping below zero; a stamp so
  // large that the sum would overflow is caught by the first comparison.
  if (m.timestamp > *now + kStampAhead || m.timestamp + kStampBehind < *now)
    return std::unexpected(Refusal{400, "timestamp " + std::to_string(m.timestamp) +
                                            " is not within the last hour of this server's clock"});
  // Held from the repeat check to the note: two copies arriving together would otherwise both find
  // the id unused.
  std::lock_guard lk(write_mu_);
  if (auto refused = seen_refusal_locked(m.from, m.id)) return std::unexpected(*refused);
  auto handled = handle_message(m);
  if (handled) note_locked(m.from, m.id);
  return handled;
}

std::expected<void, Refusal> MeshState::announce(const model::Identity& identity, std::string_view address) {
  std::string peer;
  {
    std::lock_guard lk(peers_mu_);
    // Copied out under the lock, because the address check that follows takes peers_mu_ itself and
    // may wait for a look-up.
    peer = claimant_locked(identity.id);
  }
  // The route names no sender: the one it can prove is the identity's peer.
  if (peer.empty())
    return std::unexpected(
        Refusal{403, "identity " + cited(identity.id) + " is no listed peer's, so its sender cannot be told"});
  if (!from_address_of(peer, address))
    return std::unexpected(Refusal{403, "identity " + cited(identity.id) + " is peer " + cited(peer) +
                                            "'s and did not come from its address"});
  std::lock_guard lk(write_mu_);
  // There is no message id here, so only the sender's message count is checked.
  if (auto refused = seen_refusal_locked(peer, "")) return std::unexpected(*refused);
  // The flag says that the identity is the peer's own, which claimant_locked has just shown;
  // handle_message works out the same flag by comparison.
  auto put = records_->put_identity(identity, peer, true, peer_room_locked(peer), total_room_locked());
  if (put) note_locked(peer, "");
  return put;
}

// Runs under write_mu_ for the kinds in changes_state and without it for the others, so the cases
// that only log must not touch records_ or the room counts.
std::expected<void, Refusal> MeshState::handle_message(const MeshMessage& m) {
  const auto too_large = [](std::string_view what) {
    return std::unexpected(Refusal{413, std::string(what) + " record larger than " + std::to_string(kMaxRecordBytes) +
                                            " bytes"});
  };
  switch (m.kind) {
    case MeshMessageKind::IdentityAnnounce: {
      // The size is checked before parsing, so no work goes into a payload that would be refused
      // anyway.
      if (m.payload.size() > kMaxRecordBytes) return too_large("identity");
      auto identity = model::read_identity(m.payload);
      if (!identity) return std::unexpected(Refusal{400, identity.error()});
      std::string claimant;
      {
        std::lock_guard lk(peers_mu_);
        claimant = claimant_locked(identity->id);
      }
      // A peer's own identity is that peer's to announce, whoever came first.
      if (!claimant.empty() && claimant != m.from)
        return std::unexpected(
            Refusal{403, "identity " + cited(identity->id) + " is peer " + cited(claimant) + "'s"});
      // An identity no peer claims can be stored too, but with the flag false.
      auto put = records_->put_identity(*identity, m.from, claimant == m.from, peer_room_locked(m.from),
                                        total_room_locked());
      if (!put) return put;
      logger().info("Received identity announcement: {}", identity->id);
      return {};
    }
    case MeshMessageKind::RoomSync:
      logger().debug("Room sync message from {}", log_cut(m.from));
      return {};
    case MeshMessageKind::PasteSync:
      logger().debug("Paste sync message from {}", log_cut(m.from));
      return {};
    case MeshMessageKind::AvatarSync: {
      if (m.payload.size() > kMaxRecordBytes) return too_large("avatar");
      auto avatar = model::read_avatar(m.payload);
      if (!avatar) return std::unexpected(Refusal{400, avatar.error()});
      // An avatar belongs to an identity of its sender: a peer's own, or one
      // it stored first.
      std::string claimant;
      {
        std::lock_guard lk(peers_mu_);
        claimant = claimant_locked(avatar->owner);
      }
      const auto* held = records_->find(RemoteRecords::Kind::identity, avatar->owner);
      // If a peer claims the owner, only that peer may send the avatar, even when another sender
      // stored the identity. If nobody does, the sender must be the one whose stored identity it
      // is; with none stored, the avatar is refused.
      const bool owns = claimant.empty() ? held && held->from == m.from : claimant == m.from;
      if (!owns)
        return std::unexpected(Refusal{403, "avatar owner " + cited(avatar->owner) + " is not an identity of " +
                                                cited(m.from)});
      auto put = records_->put_avatar(*avatar, m.from, peer_room_locked(m.from), total_room_locked());
      if (!put) return put;
      logger().info("Received avatar sync: {}", avatar->id);
      return {};
    }
    case MeshMessageKind::RelayPing:
      logger().info("Ping from {}", log_cut(m.from));
      return {};
    case MeshMessageKind::PortRoute: {
      // Loaded for each message, so names are checked against the registry as it is now. A failure
      // is this server's and not the sender's, hence 503.
      auto registry = ports::load();
      if (!registry) {
        logger().warn("Port route from {} rejected: {}", log_cut(m.from), registry.error());
        return std::unexpected(Refusal{503, registry.error()});
      }
      // Both rooms are worked out under the write_mu_ that receive holds, so no other mesh message
      // can use them up before the append.
      auto n = assignments().record_remote(*registry, m.payload, m.from, peer_room_locked(m.from),
                                           total_room_locked());
      if (!n) {
        logger().warn("Port route from {} rejected: {}", log_cut(m.from), n.error().reason);
        return std::unexpected(n.error());
      }
      // Zero new assignments is still a success: a payload may hold nothing but repeats.
      logger().info("Port route from {}: {} new assignment(s)", log_cut(m.from), *n);
      return {};
    }
  }
  return {};
}

// Sends to all chosen targets at once and returns one entry per target, with true for an answer
// below 400. It blocks until every delivery has ended.
std::vector<Delivery> MeshState::publish_port_route(const std::string& sender_id, const std::string& payload) const {
  // Configured relays always; Online peers' relays while room is left.
  std::set<std::string> configured(config_.peer_relays.begin(), config_.peer_relays.end());
  // A set, so a relay shared by several peers gets the message once.
  std::set<std::string> chosen;
  for (const auto& r : configured) {
    if (chosen.size() >= kMaxTargets) break;
    chosen.insert(r);
  }
  // With a limit of 4 and 6 different configured relays this starts at 2, and no relay known only
  // from a peer is chosen.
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
  // Sized before the threads start. Each delivery writes only its own element, so no lock is
  // needed.
  std::vector<Delivery> out(targets.size());
  const auto deadline = std::chrono::steady_clock::now() + opts_.publish_deadline;
  // Captures by reference, which holds only because every thread is joined before the function
  // returns.
  auto deliver = [&](std::size_t i) {
    const std::string& target = targets[i];
    // Counts as failed from the start, so the early returns below need no further step.
    out[i] = {target, false};
    // A configured relay is the operator's text; a peer's is its origin only.
    std::string url = relay_endpoint(target, "/api/mesh/message");
    if (!configured.count(target)) {
      auto origin = peer_origin(target);
      if (!origin) {
        logger().warn("Port route to {} failed: {}", target, origin.error());
        return;
      }
      url = *origin + "/api/mesh/message";
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // All deliveries share one deadline: with 3 s left, a request timeout of 10 s shrinks to 3 s.
    // Once the deadline has passed, the time left is negative and 1 ms is used instead.
    auto timeout = std::min(opts_.request_timeout, std::max(left, std::chrono::milliseconds(1)));
    const model::MeshMessage m = ports::route_message(sender_id, payload);
    auto posted = post_json(url, model::write_mesh_message(m), timeout);
    if (!posted) {
      logger().warn("Port route to {} failed: {}", target, posted.error());
      return;
    }
    out[i].second = posted->status < 400;
  };
  std::vector<std::thread> threads;
  // Reserved up front: growing later could throw while threads are running, and destroying
  // joinable threads ends the program.
  threads.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    try {
      threads.emplace_back(deliver, i);
    } catch (const std::system_error&) {
      // When the system gives no more threads, the delivery runs on the calling thread, so the
      // targets after it start later and have less of the deadline left.
      deliver(i);
    }
  }
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace quillory::mesh
