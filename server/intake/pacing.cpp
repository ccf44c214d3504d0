/*
 * Decides whether a password guess or a registration may be tried now, and counts it if so.
 * LoginPacing and RegistrationPacing ask a Table for the wait left and count the try under one
 * lock of their own, taken before the table's. A Table keeps its entries in a list, last touched
 * first, and finds them through a map whose keys are views into that list. Under an hourly
 * ceiling, an entry pushed out of a full table leaves its tries in a Sketch, from which wait() and
 * count() rebuild them.
 */
#include "server/intake/pacing.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/log/log.hpp"
#include "lib/text/unicode.hpp"

namespace quillory::pacing {

using std::chrono::milliseconds;

// With the default policy four tries start no wait, the fifth starts 1 s, the sixth 2 s, and the
// fifteenth would start 1024 s but is cut to 900 s. A free of 0 acts like 1.
milliseconds wait_after(const Policy& p, std::uint64_t tries) {
  if (tries == 0 || tries < p.free) return milliseconds(0);
  const std::uint64_t doublings = tries - std::max<std::uint64_t>(p.free, 1);
  milliseconds w = p.first_wait;
  // Stopping at max_wait keeps a very large count of tries from overflowing w.
  for (std::uint64_t i = 0; i < doublings && w < p.max_wait; ++i) w *= 2;
  return std::min(w, p.max_wait);
}

namespace {

// Numbers the slots by clock time: minute 12 lies in slot 2, which covers minutes 10 to 14.
std::int64_t slot_of(Clock::time_point t) {
  return std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()).count() / Sketch::kSlotLength.count();
}

}  // namespace

Sketch::Sketch()
    : seed_(std::uint64_t(std::random_device{}()) << 32 ^ std::random_device{}()), slots_(kSlots) {}

// The row goes into the starting value, so keys that share a cell in one row will most likely part
// in another. The result indexes one flat array: row 2 covers cells 8192 to 12287.
std::size_t Sketch::cell(std::size_t row, std::string_view key) const {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed_ + row * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return row * kWidth + static_cast<std::size_t>(h % kWidth);
}

void Sketch::add(std::string_view key, Clock::time_point at, std::uint32_t n) {
  if (n == 0) return;
  const std::int64_t i = slot_of(at);
  // The double remainder keeps the place within 0 to 13 for a negative i too: -1 gives 13.
  Slot& s = slots_[static_cast<std::size_t>(((i % kSlots) + kSlots) % kSlots)];
  if (s.index != i) {
    // The ring holds a later slot here: this one is past every span asked.
    if (s.index > i) return;
    // A newer slot takes over the place of an old one, as slot 30 does that of slot 16; its cells
    // must be zeroed, or the old counts would pass for new ones.
    s.index = i;
    s.cells.assign(kDepth * kWidth, 0);
  }
  for (std::size_t row = 0; row < kDepth; ++row) {
    auto& c = s.cells[cell(row, key)];
    // Stops at the largest value: wrapping round would make a busy key look idle.
    c = static_cast<std::uint16_t>(std::min<std::uint32_t>(UINT16_MAX, c + n));
  }
}

std::vector<std::pair<Clock::time_point, std::uint32_t>> Sketch::since(std::string_view key, Clock::time_point since,
                                                                       Clock::time_point now) const {
  std::vector<std::pair<Clock::time_point, std::uint32_t>> out;
  const std::int64_t last = slot_of(now);
  // Goes back at most kSlots slots, as far as the ring reaches.
  for (std::int64_t i = std::max(slot_of(since), last - kSlots + 1); i <= last; ++i) {
    const Slot& s = slots_[static_cast<std::size_t>(((i % kSlots) + kSlots) % kSlots)];
    // This place was never written or holds another period, so nothing is on record for slot i.
    if (s.index != i) continue;
    std::uint32_t least = UINT16_MAX;
    for (std::size_t row = 0; row < kDepth; ++row) least = std::min<std::uint32_t>(least, s.cells[cell(row, key)]);
    if (least == 0) continue;
    const Clock::time_point end{kSlotLength * (i + 1)};
    out.emplace_back(std::min(end, now), least);
  }
  return out;
}

// Time runs from the end of the wait, not from the last try. Under a ceiling an entry stays at
// least an hour, or its tries would drop out of the hourly count too early.
bool Table::expired(const Entry& e, Clock::time_point now) const {
  const auto keep = policy_.per_hour ? std::max<milliseconds>(policy_.forget, std::chrono::hours(1)) : policy_.forget;
  return now >= std::max(e.held_until, e.last) + keep;
}

void Table::drop_locked(const Entry& e) {
  if (!policy_.per_hour) return;
  if (!hourly_) hourly_ = std::make_unique<Sketch>();
  // Skips the tries that came from the sketch; adding them again would count them twice each time
  // the key is dropped and returns.
  for (std::size_t i = e.restored_recent; i < e.recent.size(); ++i) hourly_->add(e.key, e.recent[i], 1);
}

void Table::restore_locked(Entry& e, Clock::time_point now) const {
  if (!hourly_) return;
  // A guess counts as made at the end of its slot (at most now): it is held
  // a little longer than its hour, never shorter.
  for (const auto& [end, n] : hourly_->since(e.key, now - std::chrono::hours(1) - Sketch::kSlotLength, now)) {
    if (end + std::chrono::hours(1) <= now) continue;
    // n is an estimate and may be far above the ceiling; per_hour copies are enough to reach it.
    for (std::uint32_t i = 0; i < n && i < policy_.per_hour; ++i) e.recent.push_back(end);
    while (e.recent.size() > policy_.per_hour) e.recent.pop_front();
  }
  e.restored_recent = e.recent.size();
}

// recent never grows past per_hour, so when full its front is the oldest try that counts: the
// ceiling lifts once that one is an hour old.
bool Table::holds(const Entry& e, Clock::time_point now) const {
  if (e.held_until > now) return true;
  return policy_.per_hour && e.recent.size() >= policy_.per_hour && e.recent.front() + std::chrono::hours(1) > now;
}

Table::Order::iterator Table::find_locked(std::string_view key, Clock::time_point now) {
  auto it = at_.find(key);
  if (it == at_.end()) return order_.end();
  auto entry = it->second;
  if (expired(*entry, now)) {
    // The map goes first, because its key is a view into the entry that the next line destroys.
    at_.erase(it);
    order_.erase(entry);
    return order_.end();
  }
  // splice moves the node without copying it, so the iterators and views in at_ stay valid.
  order_.splice(order_.begin(), order_, entry);
  return entry;
}

milliseconds Table::wait_locked(const Entry& e, Clock::time_point now) const {
  Clock::time_point until = e.held_until;
  if (policy_.per_hour && e.recent.size() >= policy_.per_hour)
    until = std::max(until, e.recent.front() + std::chrono::hours(1));
  if (until <= now) return milliseconds(0);
  // Rounded up: a rest of less than a millisecond must not read as zero, which means the key may
  // try.
  return std::chrono::ceil<milliseconds>(until - now);
}

milliseconds Table::wait(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto e = find_locked(key, now);
  if (e != order_.end()) return wait_locked(*e, now);
  if (!hourly_) return milliseconds(0);
  // Dropped from a full table: what the sketch kept of it holds it still.
  Entry probe{std::string(key), 0, now, now, {}};
  // The probe is never stored, so asking about an unknown key takes no room in the table. Its
  // tries are 0: only the hourly ceiling can hold it, not a doubled wait.
  restore_locked(probe, now);
  return wait_locked(probe, now);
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
      drop_locked(*victim);
      at_.erase(victim->key);
      order_.erase(victim);
    }
    order_.push_front(Entry{std::string(key), 0, now, now, {}});
    e = order_.begin();
    // Must come before the new try is pushed, so that recent stays ordered from oldest to newest.
    restore_locked(*e, now);
    // The view must be of the entry's own key, since the caller's string may be gone after the
    // call.
    at_.emplace(e->key, e);
  }
  ++e->tries;
  e->last = now;
  if (policy_.per_hour) {
    e->recent.push_back(now);
    while (e->recent.size() > policy_.per_hour) {
      e->recent.pop_front();
      // Restored tries sit at the front, so each one popped is one fewer of them.
      if (e->restored_recent > 0) --e->restored_recent;
    }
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
  e->restored_recent = std::min(e->restored_recent, e->recent.size());
  // The wait is worked out again for the lower count and can only get shorter: back from five
  // tries to four, the 1 s wait ends at once.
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

// Rounded up, so that a client that obeys does not come back too early: 1001 ms gives 2.
std::uint64_t retry_seconds(milliseconds w) {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>((w.count() + 999) / 1000));
}

}  // namespace

qy::http::TrustedProxies trusted_proxies_from(const qy::cli::EnvLookup& env) {
  static const qy::log::Logger log{"quillory::pacing"};
  auto field = qy::http::ForwardedField::x_forwarded_for;
  if (auto named = env("TRUSTED_PROXY_FIELD"); named && !qy::text::trim(*named).empty()) {
    if (auto f = qy::http::forwarded_field_named(*named))
      field = *f;
    else
      log.warn("TRUSTED_PROXY_FIELD: \"{}\" is none of X-Forwarded-For, Forwarded, X-Real-IP; X-Forwarded-For is read",
               *named);
  }
  auto proxies = qy::http::TrustedProxies::from_setting(env("TRUSTED_PROXIES").value_or(""), field);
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
        // The ceiling must not undercut the free tries: with 50 free, a name gets 50 guesses an
        // hour, not 20.
        per_name.per_hour = std::max(kNameGuessesPerHour, per_name.free);
        return per_name;
      }()),
      addresses_(per_address),
      proxies_(std::move(proxies)) {}

std::optional<Held> LoginPacing::begin(std::string_view name, std::string_view address, Clock::time_point now) {
  const std::string key = name_key(name);
  // Each table locks only its own calls; this lock joins the two checks and two counts into one
  // step, so that simultaneous guesses cannot all see a zero wait. Both checks come before either
  // count, so a refused guess is counted nowhere.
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
  // Four failures and then a right password leave the address at four tries, not at zero.
  addresses_.uncount(address, now);
}

RegistrationPacing::RegistrationPacing(Policy p, qy::http::TrustedProxies proxies)
    : addresses_([&] {
        p.per_hour = std::max(kRegistrationsPerHour, p.free);
        return p;
      }()),
      proxies_(std::move(proxies)) {}

Policy RegistrationPacing::policy_from(const qy::cli::EnvLookup& env) {
  Policy p;
  p.free = free_tries(env, "REGISTRATION_FREE_ATTEMPTS", p.free);
  return p;
}

// No attempt is taken back, whatever comes of it: by default five in a row pass and the sixth is
// held for about a second.
std::optional<Held> RegistrationPacing::attempt(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto w = addresses_.wait(address, now); w.count() > 0) return Held{retry_seconds(w), "from this address"};
  addresses_.count(address, now);
  return std::nullopt;
}

}  // namespace quillory::pacing
