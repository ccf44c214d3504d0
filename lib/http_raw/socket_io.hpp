// The socket steps under every raw-socket call (raw_client.hpp,
// transfer.hpp): resolve a host, connect to the first address that takes
// the connection, write whole buffers, read until the peer closes. Each
// blocked wait lasts at most its step and never past its end point; errors
// come back as values with the errno, never as exceptions.
//
// Sockets are non-blocking and close-on-exec; writes never raise SIGPIPE.
// No shared state: safe from any number of threads.
#pragma once

#include <netdb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qy::http::raw::io {

using Clock = std::chrono::steady_clock;

// An owned descriptor, closed with its owner.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket() { reset(); }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// The addresses of host and port in the resolver's order. A bracketed IPv6
// literal ("[::1]") is taken without its brackets.
class Addresses {
 public:
  Addresses() = default;
  explicit Addresses(addrinfo* list) : list_(list) {}  // takes ownership
  Addresses(Addresses&& o) noexcept : list_(o.list_) { o.list_ = nullptr; }
  Addresses& operator=(Addresses&&) = delete;
  ~Addresses();
  const addrinfo* first() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

struct Resolve {
  std::optional<Addresses> addresses;  // none: the resolver failed
  int code = 0;                        // the resolver's code (EAI_*), or errno for EAI_SYSTEM
  std::string text;                    // its message
};
// numeric_only: literal addresses only, never a look-up.
Resolve resolve(std::string_view host, std::uint16_t port, bool numeric_only = false);

// "ip:port", "[ip6]:port".
std::string address_text(const sockaddr* sa);

// How a wait ended when it did not succeed.
struct IoError {
  int error = 0;          // errno; EAGAIN when a step ran out, ETIMEDOUT for a connect
  bool timed_out = false; // a step or the end point ran out
  bool at_end = false;    // the end point, not the step, ended it
};

// Milliseconds to wait: the step, but never past `until`; at_end tells
// which one bounds the wait.
int wait_ms(std::chrono::milliseconds step, Clock::time_point until, bool& at_end);

// Tries the addresses in order, each for at most `step` and never past
// `until`. On failure the socket is empty and last_address/last names the
// last attempt ("" and out_of_time when `until` passed before any).
struct Connect {
  Socket socket;
  std::string last_address;
  IoError last;
  bool out_of_time = false;
};
Connect connect_first(const Addresses& to, std::chrono::milliseconds step, Clock::time_point until);
// The same for one address only (a caller that tries the first one alone).
Connect connect_one_address(const addrinfo* ai, std::chrono::milliseconds step, Clock::time_point until);

// Writes every part in order.
std::optional<IoError> send_all(int fd, std::initializer_list<std::string_view> parts, std::chrono::milliseconds step,
                                Clock::time_point until);

// Reads until the peer closes, handing each piece to take, which answers
// false to stop reading early. closed tells whether the peer closed.
struct Received {
  std::optional<IoError> error;
  bool closed = false;
};
Received receive(int fd, std::chrono::milliseconds step, Clock::time_point until,
                 const std::function<bool(std::string_view)>& take);

}  // namespace qy::http::raw::io
