#include "server/intake/pacing.hpp"

#include <algorithm>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/log/log.hpp"
#include "lib/text/unicode.hpp"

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
  const auto keep = policy_.per_hour ? std::max<milliseconds>(policy_.forget, std::chrono::hours(1)) : policy_.forget;
  return now >= std::max(e.held_until, e.last) + keep;
}

bool Table::holds(const Entry& e, Clock::time_point now) const {
  if (e.held_until > now) return true;
  return policy_.per_hour && e.recent.size() >= policy_.per_hour && e.recent.front() + std::chrono::hours(1) > now;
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
  if (e == order_.end()) return milliseconds(0);
  Clock::time_point until = e->held_until;
  if (policy_.per_hour && e->recent.size() >= policy_.per_hour)
    until = std::max(until, e->recent.front() + std::chrono::hours(1));
  if (until <= now) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(until - now);
}

bool Table::known(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  return find_locked(key, now) != order_.end();
}

milliseconds Table::count(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto e = find_locked(key, now);
  if (e == order_.end()) {
    // Full: the key touched longest ago that holds nothing makes room, so
    // that trying many other keys does not wash a held one clean; only when
    // every key looked at holds does the oldest go.
    while (!order_.empty() && order_.size() >= std::max<std::size_t>(policy_.capacity, 1)) {
      auto victim = std::prev(order_.end());
      for (auto it = victim;; --it) {
        if (!holds(*it, now)) {
          victim = it;
          break;
        }
        if (it == order_.begin() || std::distance(it, order_.end()) >= kEvictionLook) break;
      }
      at_.erase(victim->key);
      order_.erase(victim);
    }
    order_.push_front(Entry{std::string(key), 0, now, now, {}});
    e = order_.begin();
    at_.emplace(e->key, e);
  }
  ++e->tries;
  e->last = now;
  if (policy_.per_hour) {
    e->recent.push_back(now);
    while (e->recent.size() > policy_.per_hour) e->recent.pop_front();
  }
  const milliseconds w = wait_after(policy_, e->tries);
  e->held_until = now + w;
  return w;
}

void Table::uncount(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto e = find_locked(key, now);
  if (e == order_.end() || e->tries == 0) return;
  --e->tries;
  if (!e->recent.empty()) e->recent.pop_back();
  e->held_until = std::min(e->held_until, std::max(e->last, now) + wait_after(policy_, e->tries));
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

qy::http::TrustedProxies trusted_proxies_from(const qy::cli::EnvLookup& env) {
  auto proxies = qy::http::TrustedProxies::from_setting(env("TRUSTED_PROXIES").value_or(""));
  static const qy::log::Logger log{"quillory::pacing"};
  for (const auto& entry : proxies.unread())
    log.warn("TRUSTED_PROXIES: \"{}\" is no address or prefix; left out", entry);
  return proxies;
}

std::string name_key(std::string_view name) { return cut_key(qy::text::ascii_lower(qy::text::trim(name))); }

Policy LoginPacing::policy_from(const qy::cli::EnvLookup& env) {
  Policy p;
  p.free = free_tries(env, "LOGIN_FREE_FAILURES", p.free);
  return p;
}

LoginPacing::LoginPacing(Policy per_name, Policy per_address, qy::http::TrustedProxies proxies)
    : names_([&] {
        per_name.per_hour = std::max(kNameGuessesPerHour, per_name.free);
        return per_name;
      }()),
      addresses_(per_address),
      proxies_(std::move(proxies)) {}

std::optional<Held> LoginPacing::begin(std::string_view name, std::string_view address, Clock::time_point now) {
  const std::string key = name_key(name);
  std::lock_guard lock(mu_);
  if (auto w = addresses_.wait(address, now); w.count() > 0) return Held{retry_seconds(w), "from this address"};
  if (auto w = names_.wait(key, now); w.count() > 0) return Held{retry_seconds(w), "for this account name"};
  names_.count(key, now);
  addresses_.count(address, now);
  return std::nullopt;
}

void LoginPacing::succeeded(std::string_view name, std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  names_.forget(name_key(name));
  addresses_.uncount(address, now);
}

Policy RegistrationPacing::policy_from(const qy::cli::EnvLookup& env) {
  Policy p;
  p.free = free_tries(env, "REGISTRATION_FREE_ATTEMPTS", p.free);
  return p;
}

std::optional<Held> RegistrationPacing::attempt(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto w = addresses_.wait(address, now); w.count() > 0) return Held{retry_seconds(w), "from this address"};
  addresses_.count(address, now);
  return std::nullopt;
}

}  // namespace quillory::pacing
