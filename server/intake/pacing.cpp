#include "server/intake/pacing.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "server/intake/tile_access.hpp"

namespace quillory::pacing {

using std::chrono::milliseconds;

milliseconds wait_after(const Policy& p, std::uint64_t tries) {
  if (tries == 0 || tries < p.free) return milliseconds(0);
  const std::uint64_t doublings = tries - std::max<std::uint64_t>(p.free, 1);
  milliseconds w = p.first_wait;
  for (std::uint64_t i = 0; i < doublings && w < p.max_wait; ++i) w *= 2;
  return std::min(w, p.max_wait);
}

bool Table::expired(const Entry& e, Clock::time_point now) const {
  return now >= std::max(e.held_until, e.last) + policy_.forget;
}

Table::Order::iterator Table::find_locked(std::string_view key, Clock::time_point now) {
  auto it = at_.find(key);
  if (it == at_.end()) return order_.end();
  auto entry = it->second;
  if (expired(*entry, now)) {
    at_.erase(it);
    order_.erase(entry);
    return order_.end();
  }
  order_.splice(order_.begin(), order_, entry);
  return entry;
}

milliseconds Table::wait(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto e = find_locked(key, now);
  if (e == order_.end() || e->held_until <= now) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(e->held_until - now);
}

bool Table::known(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  return find_locked(key, now) != order_.end();
}

milliseconds Table::count(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto e = find_locked(key, now);
  if (e == order_.end()) {
    // Full: the key touched longest ago makes room.
    while (!order_.empty() && order_.size() >= std::max<std::size_t>(policy_.capacity, 1)) {
      at_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{std::string(key), 0, now, now});
    e = order_.begin();
    at_.emplace(e->key, e);
  }
  ++e->tries;
  e->last = now;
  const milliseconds w = wait_after(policy_, e->tries);
  e->held_until = now + w;
  return w;
}

void Table::forget(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = at_.find(key);
  if (it == at_.end()) return;
  auto entry = it->second;
  at_.erase(it);
  order_.erase(entry);
}

std::size_t Table::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

namespace {

constexpr std::size_t kKeyBytes = 64;

std::string cut_key(std::string_view s) { return std::string(qy::text::cut_bytes(qy::text::trim(s), kKeyBytes)); }

// One address of a forwarding field: quotes, brackets and a port dropped
// when what remains reads as an address, so one client is one key.
std::string address_of(std::string_view item) {
  item = qy::text::trim(item);
  if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
  std::string_view host = item;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? std::string_view::npos : host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  const std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1 || inet_pton(AF_INET6, h.c_str(), &v6) == 1) return h;
  return cut_key(item);
}

std::string_view last_item(std::string_view list) {
  auto comma = list.rfind(',');
  return comma == std::string_view::npos ? list : list.substr(comma + 1);
}

// The "for=" of the last element of a Forwarded field.
std::optional<std::string> forwarded_for(std::string_view v) {
  std::string_view element = last_item(v);
  while (!element.empty()) {
    auto semi = element.find(';');
    std::string_view pair = qy::text::trim(element.substr(0, semi));
    element = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (qy::http::iequals(qy::text::trim(pair.substr(0, eq)), "for")) return address_of(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::uint32_t free_tries(const qy::cli::EnvLookup& env, const char* name, std::uint32_t fallback) {
  auto v = env(name);
  if (!v) return fallback;
  auto n = qy::text::parse_unsigned<std::uint32_t>(qy::text::trim(*v));
  return n ? *n : fallback;
}

std::uint64_t retry_seconds(milliseconds w) {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>((w.count() + 999) / 1000));
}

}  // namespace

std::string client_address(const qy::http::Request& req) {
  const std::string& peer = req.peer_address;
  if (!peer.empty() && tile_host::loopback_peer(peer)) {
    if (auto v = req.header("x-real-ip"); v && !qy::text::trim(*v).empty()) return address_of(*v);
    // The proxy appends what it saw: the last entry of the last field.
    auto xff = req.headers.all("x-forwarded-for");
    if (!xff.empty() && !qy::text::trim(last_item(xff.back())).empty()) return address_of(last_item(xff.back()));
    auto fwd = req.headers.all("forwarded");
    if (!fwd.empty())
      if (auto f = forwarded_for(fwd.back()); f && !f->empty()) return *f;
  }
  return cut_key(peer);
}

std::string name_key(std::string_view name) { return cut_key(qy::text::ascii_lower(qy::text::trim(name))); }

Policy LoginPacing::policy_from(const qy::cli::EnvLookup& env) {
  Policy p;
  p.free = free_tries(env, "LOGIN_FREE_FAILURES", p.free);
  return p;
}

std::optional<Held> LoginPacing::check(std::string_view name, std::string_view address, Clock::time_point now) {
  if (auto w = addresses_.wait(address, now); w.count() > 0) return Held{retry_seconds(w), "from this address"};
  const std::string key = name_key(name);
  // A held name holds back only addresses with failures of their own.
  if (auto w = names_.wait(key, now); w.count() > 0 && addresses_.known(address, now))
    return Held{retry_seconds(w), "for this account name"};
  return std::nullopt;
}

void LoginPacing::failed(std::string_view name, std::string_view address, Clock::time_point now) {
  names_.count(name_key(name), now);
  addresses_.count(address, now);
}

void LoginPacing::succeeded(std::string_view name) { names_.forget(name_key(name)); }

Policy RegistrationPacing::policy_from(const qy::cli::EnvLookup& env) {
  Policy p;
  p.free = free_tries(env, "REGISTRATION_FREE_ATTEMPTS", p.free);
  return p;
}

std::optional<Held> RegistrationPacing::attempt(std::string_view address, Clock::time_point now) {
  if (auto w = addresses_.wait(address, now); w.count() > 0) return Held{retry_seconds(w), "from this address"};
  addresses_.count(address, now);
  return std::nullopt;
}

}  // namespace quillory::pacing
