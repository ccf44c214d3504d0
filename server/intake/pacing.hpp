// Pacing of password guesses and registrations: after a few free tries a
// key (an account name, a client address) waits before its next try, and
// the wait doubles with every further try, up to a ceiling. A request that
// comes during a wait is answered 429 with Retry-After and is not tried at
// all (no password is hashed for it).
//
// Logins count guesses per account name and per client address. The check
// and the count are one step, taken before the password is hashed: a guess
// counts as a failure from the moment it is let through, so guesses sent at
// once are counted before any is answered (30 at once against one name: 5
// are tried, 25 are held). A key in its wait is held back whatever it sends,
// from every address: a held name gives no fresh address a free guess.
// Besides the waits, one name takes at most kNameGuessesPerHour guesses in
// any hour (the free tries, where LOGIN_FREE_FAILURES sets them higher).
// So a name's owner is held back at most 15 minutes after the last guess
// someone else made (the longest wait), or until the hour of the ceiling's
// oldest guess is over: at most an hour once the guessing stops. A right
// password forgets the name's guesses and takes its own try back from the
// address (the address's earlier failures stay: an account of one's own
// must not wash an address clean). Registrations count every attempt per
// client address, at most kRegistrationsPerHour of them in any hour.
//
// The client address is qy::http::client_address with the proxies that
// TRUSTED_PROXIES lists (forwarding fields count only from those, and only
// the one TRUSTED_PROXY_FIELD names), keyed by qy::http::address_key: an
// IPv6 client by its /64.
//
// State lives in memory only, in tables of at most `capacity` keys: a key
// is forgotten `forget` (and, under a ceiling, an hour) after its last try
// once its wait has passed, and a full table drops the key touched longest
// ago that holds nothing (no wait, no ceiling reached) among the oldest
// kEvictionLook, else the oldest. Under an hourly ceiling, the guesses of
// a dropped key go into a sketch of fixed size (Sketch) that the key starts
// from when it comes back: a table under pressure counts more, never less,
// so trying other keys washes no guess of the hour away.
//
// Settings (read once, when the routes are registered): LOGIN_FREE_FAILURES
// and REGISTRATION_FREE_ATTEMPTS, the free tries (default 5; a value that
// does not read keeps it), and TRUSTED_PROXIES. Tests that log in or
// register many times from one address raise them; nothing switches the
// pacing off.
//
// Safe from any thread: each pacing object has one lock, held only for the
// lookup and the count, never across hashing or file work.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/cli/cli.hpp"
#include "lib/http/forwarded.hpp"
#include "lib/http/request.hpp"

namespace quillory::pacing {

using Clock = std::chrono::steady_clock;

// The most guesses one account name takes in any hour, whatever the number
// of addresses they come from.
inline constexpr std::uint32_t kNameGuessesPerHour = 20;
// The most registration attempts from one client address in any hour.
inline constexpr std::uint32_t kRegistrationsPerHour = 20;

struct Policy {
  std::uint32_t free = 5;                  // tries before any wait
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds max_wait{15 * 60 * 1000};
  std::chrono::milliseconds forget{15 * 60 * 1000};
  std::size_t capacity = 10000;
  std::uint32_t per_hour = 0;  // the most tries in any hour; 0: no ceiling
};

// The wait after the n-th try: none up to free - 1 tries, then first_wait,
// doubling with each try, at most max_wait.
std::chrono::milliseconds wait_after(const Policy& p, std::uint64_t tries);

// Counts of keys over time in a fixed size: kDepth rows of kWidth cells
// (a count-min sketch, hashed with a seed of its own) in slots of
// kSlotLength for the last kSlots of them. A key's estimate in a slot is
// the least of its cells: other keys that share them make it more, never
// less (a cell stops at its largest value).
class Sketch {
 public:
  static constexpr std::size_t kDepth = 4;
  static constexpr std::size_t kWidth = 4096;
  static constexpr std::chrono::minutes kSlotLength{5};
  static constexpr std::int64_t kSlots = 14;
  Sketch();
  void add(std::string_view key, Clock::time_point at, std::uint32_t n);
  // The estimates of the slots that may hold tries made after since, oldest
  // first, each with the slot's end (at most now): no try in it was later.
  std::vector<std::pair<Clock::time_point, std::uint32_t>> since(std::string_view key, Clock::time_point since,
                                                                 Clock::time_point now) const;

 private:
  struct Slot {
    std::int64_t index = INT64_MIN;  // none yet
    std::vector<std::uint16_t> cells;
  };
  std::size_t cell(std::size_t row, std::string_view key) const;
  std::uint64_t seed_;
  std::vector<Slot> slots_;
};

class Table {
 public:
  explicit Table(Policy p = {}) : policy_(p) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // What is left of the key's wait, the hourly ceiling's included (zero: it
  // may try now).
  std::chrono::milliseconds wait(std::string_view key, Clock::time_point now);
  // True while the key has tries on record.
  bool known(std::string_view key, Clock::time_point now);
  // Counts one try; answers the wait it starts.
  std::chrono::milliseconds count(std::string_view key, Clock::time_point now);
  // Takes back the try count() just made for a key that was not waiting
  // then: one try fewer, no wait.
  void uncount(std::string_view key, Clock::time_point now);
  void forget(std::string_view key);
  std::size_t size() const;
  const Policy& policy() const { return policy_; }

 private:
  struct Entry {
    std::string key;
    std::uint64_t tries = 0;
    Clock::time_point held_until;
    Clock::time_point last;
    std::deque<Clock::time_point> recent;  // under a ceiling: the last per_hour tries
    // How much of recent (its front) came from the sketch: a key dropped
    // again gives back only what it counted since.
    std::size_t restored_recent = 0;
  };
  using Order = std::list<Entry>;  // most recently touched first
  // The live entry of key (moved to the front), or none; an expired one goes.
  Order::iterator find_locked(std::string_view key, Clock::time_point now);
  bool expired(const Entry& e, Clock::time_point now) const;
  // A wait or the hourly ceiling is in force.
  bool holds(const Entry& e, Clock::time_point now) const;
  std::chrono::milliseconds wait_locked(const Entry& e, Clock::time_point now) const;
  static constexpr std::ptrdiff_t kEvictionLook = 256;
  // A full table's way out for e, and a new key's way back in.
  void drop_locked(const Entry& e);
  void restore_locked(Entry& e, Clock::time_point now) const;

  Policy policy_;
  std::unique_ptr<Sketch> hourly_;  // under a ceiling, made at the first drop
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> at_;  // views into order_'s keys
};

// TRUSTED_PROXIES (unset: none; entries that do not read are logged) with
// the field TRUSTED_PROXY_FIELD names (unset or unread: X-Forwarded-For).
qy::http::TrustedProxies trusted_proxies_from(const qy::cli::EnvLookup& env);

// A refusal to try now: seconds for Retry-After (at least 1) and what is
// held ("from this address", "for this account name").
struct Held {
  std::uint64_t retry_after = 1;
  std::string_view what;
};

class LoginPacing {
 public:
  // per_name gets the hourly ceiling (kNameGuessesPerHour, or its free tries
  // when those are more).
  LoginPacing(Policy per_name, Policy per_address, qy::http::TrustedProxies proxies = {});
  // From LOGIN_FREE_FAILURES.
  static Policy policy_from(const qy::cli::EnvLookup& env);

  // The client address of a request (see above).
  std::string client(const qy::http::Request& req) const {
    return qy::http::address_key(qy::http::client_address(req, proxies_));
  }

  // Before the password is checked: the refusal of a held name or address,
  // or nothing, and then the guess is already counted as a failure.
  std::optional<Held> begin(std::string_view name, std::string_view address, Clock::time_point now = Clock::now());
  // The guess begin() let through had the right password.
  void succeeded(std::string_view name, std::string_view address, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  Table names_;
  Table addresses_;
  qy::http::TrustedProxies proxies_;
};

class RegistrationPacing {
 public:
  // The table gets the hourly ceiling (kRegistrationsPerHour, or its free
  // tries when those are more).
  explicit RegistrationPacing(Policy p, qy::http::TrustedProxies proxies = {});
  // From REGISTRATION_FREE_ATTEMPTS.
  static Policy policy_from(const qy::cli::EnvLookup& env);

  std::string client(const qy::http::Request& req) const {
    return qy::http::address_key(qy::http::client_address(req, proxies_));
  }

  // Counts the attempt unless the address is held (one step).
  std::optional<Held> attempt(std::string_view address, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  Table addresses_;
  qy::http::TrustedProxies proxies_;
};

// The account name as the tables key it: trimmed, lower-cased, at most 64
// bytes (a valid name has at most 32).
std::string name_key(std::string_view name);

}  // namespace quillory::pacing
