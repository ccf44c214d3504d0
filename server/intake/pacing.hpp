// Pacing of password guesses and registrations: after a few free tries a
// key (an account name, a client address) waits before its next try, and
// the wait doubles with every further try, up to a ceiling. A request that
// comes during a wait is answered 429 with Retry-After and is not tried at
// all (no password is hashed for it).
//
// Logins count failures per account name and per client address. A client
// address in its wait is held back whatever it sends; an account name in
// its wait holds back only addresses that have failed themselves, so the
// right password from another address is never held back by someone
// guessing at the name. A success forgets the name's failures (not the
// address's: an account of one's own must not wash an address clean).
// Registrations count every attempt per client address.
//
// State lives in memory only, in tables of at most `capacity` keys: a key
// is forgotten `forget` after its last try and its wait have both passed,
// and a full table drops the key touched longest ago.
//
// Settings (read once, when the routes are registered): LOGIN_FREE_FAILURES
// and REGISTRATION_FREE_ATTEMPTS, the free tries (default 5; a value that
// does not read keeps it). Tests that log in or register many times from one
// address raise them; nothing switches the pacing off.
//
// Safe from any thread: each table has its own lock, held only for the
// lookup, never across hashing or file work.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/cli/cli.hpp"
#include "lib/http/request.hpp"

namespace quillory::pacing {

using Clock = std::chrono::steady_clock;

struct Policy {
  std::uint32_t free = 5;                  // tries before any wait
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds max_wait{15 * 60 * 1000};
  std::chrono::milliseconds forget{15 * 60 * 1000};
  std::size_t capacity = 10000;
};

// The wait after the n-th try: none up to free - 1 tries, then first_wait,
// doubling with each try, at most max_wait.
std::chrono::milliseconds wait_after(const Policy& p, std::uint64_t tries);

class Table {
 public:
  explicit Table(Policy p = {}) : policy_(p) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // What is left of the key's wait (zero: it may try now).
  std::chrono::milliseconds wait(std::string_view key, Clock::time_point now);
  // True while the key has tries on record.
  bool known(std::string_view key, Clock::time_point now);
  // Counts one try; answers the wait it starts.
  std::chrono::milliseconds count(std::string_view key, Clock::time_point now);
  void forget(std::string_view key);
  std::size_t size() const;
  const Policy& policy() const { return policy_; }

 private:
  struct Entry {
    std::string key;
    std::uint64_t tries = 0;
    Clock::time_point held_until;
    Clock::time_point last;
  };
  using Order = std::list<Entry>;  // most recently touched first
  // The live entry of key (moved to the front), or none; an expired one goes.
  Order::iterator find_locked(std::string_view key, Clock::time_point now);
  bool expired(const Entry& e, Clock::time_point now) const;

  Policy policy_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> at_;  // views into order_'s keys
};

// The client a request comes from, as pacing counts it: the connection's
// peer; when the peer is loopback and the request was forwarded (the local
// reverse proxy: every caller arrives from loopback), the address the proxy
// names: X-Real-IP, else the last X-Forwarded-For entry, else the last
// Forwarded "for=". At most 64 bytes; "" for an in-process request.
std::string client_address(const qy::http::Request& req);

// A refusal to try now: seconds for Retry-After (at least 1) and what is
// held ("from this address", "for this account name").
struct Held {
  std::uint64_t retry_after = 1;
  std::string_view what;
};

class LoginPacing {
 public:
  LoginPacing(Policy per_name, Policy per_address) : names_(per_name), addresses_(per_address) {}
  // From LOGIN_FREE_FAILURES.
  static Policy policy_from(const qy::cli::EnvLookup& env);

  // Before the password is checked.
  std::optional<Held> check(std::string_view name, std::string_view address, Clock::time_point now = Clock::now());
  void failed(std::string_view name, std::string_view address, Clock::time_point now = Clock::now());
  void succeeded(std::string_view name);

 private:
  Table names_;
  Table addresses_;
};

class RegistrationPacing {
 public:
  explicit RegistrationPacing(Policy p) : addresses_(p) {}
  // From REGISTRATION_FREE_ATTEMPTS.
  static Policy policy_from(const qy::cli::EnvLookup& env);

  // Counts the attempt unless the address is held.
  std::optional<Held> attempt(std::string_view address, Clock::time_point now = Clock::now());

 private:
  Table addresses_;
};

// The account name as the tables key it: trimmed, lower-cased, at most 64
// bytes (a valid name has at most 32).
std::string name_key(std::string_view name);

}  // namespace quillory::pacing
