// The HTTP/1.1 server: I/O threads (one per CPU the process may run on, two
// when unknown) accept and parse; handlers run on a separate handler pool so
// that a slow handler never stalls other requests, and routes marked outbound run on the
// outbound-wait pool (lib/http/outbound.hpp) so that hanging outside
// services never starve the handler pool. The I/O threads write every
// answer: a handler thread never waits on a socket, and a slow reader holds
// a bounded window of its answer (the rest waits in a file: the answer's
// own, or an unnamed temporary one). Keep-alive 5 s idle, the request head
// within 5 s, listen backlog the system's maximum, one listener per resolved
// address, SIGPIPE ignored. Graceful stop: stop accepting, finish requests in flight (up to
// the grace period), close idle connections.
//
//   qy::http::Router r;
//   r.get("/health", [](qy::http::Request&) { return qy::http::Response::text(200, "ok"); });
//   r.resource("/api/tiles/{name}", {{"GET", one}, {"PUT", publish}});
//   r.static_dir("/static", "static");
//   qy::http::App app(std::move(r));
//   app.set_guard([](const qy::http::Request& q) -> std::optional<qy::http::Response> {
//     if (q.method == "POST" && q.path == "/upgrade") return qy::http::Response::text(401, "no");
//     return std::nullopt;
//   });
//   qy::http::Server server(std::move(app));
//   if (auto b = server.bind("127.0.0.1:8090"); !b) { fail(b.error()); }
//   auto done = server.run();  // returns after SIGINT/SIGTERM and a graceful stop
//
// A satellite program binds with bind_first(host, port) and usually serves
// through the service shell (service.hpp).
//
// Tests: server.bind("127.0.0.1:0"), server.start(), server.port(), then
// server.stop() (graceful) and server.wait(). stop() may be called from any
// thread, a handler included; the other members are for the owning thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/allowed_hosts.hpp"
#include "lib/http/router.hpp"

namespace qy::http {

struct ServerOptions {
  unsigned io_threads = 0;       // 0: one per CPU it may run on (two when unknown)
  unsigned handler_threads = 0;  // 0: four per CPU, at least 16
  // Threads for routes that wait on outside services (grown on demand; a
  // request finding them all busy is answered 503) and how long an idle one
  // stays.
  unsigned outbound_threads = 512;
  // Outbound threads only callers the App vouches for may take (see
  // App::set_outbound_priority); unused without a priority check.
  unsigned outbound_reserve = 64;
  std::chrono::milliseconds outbound_idle{30000};
  std::chrono::milliseconds keep_alive{5000};
  std::chrono::milliseconds head_timeout{5000};
  // Idle time allowed while a handler reads the body or a response is
  // written before the connection is given up.
  std::chrono::milliseconds io_timeout{60000};
  std::chrono::milliseconds graceful_stop{30000};
  // Listen backlog; 0: the system's maximum (net.core.somaxconn), so that
  // a storm of reconnects waits there rather than being dropped.
  int backlog = 0;
  // Bytes of an answer kept in memory while its reader is slow. A longer
  // body, or what a streamed answer's producer writes past it, waits in an
  // unnamed temporary file in answer_spool (empty: $TMPDIR, else /tmp) and
  // is read from there as the socket drains.
  std::size_t answer_window = 256 * 1024;
  std::string answer_spool{};
  // Bytes in those temporary files over all answers together. Past it a
  // long body waits in memory, and a producer waits for its reader.
  std::uint64_t answer_spill_total = 4ull << 30;
  // Request head (request line and fields) size cap; a chunk's size line
  // (its extensions) and the trailers of a chunked body have the same cap.
  // Past it the request is answered 431 and the connection closed.
  std::uint32_t max_head_bytes = 64 * 1024;
  // A request body is read on the I/O thread before the request reaches a
  // handler, up to this many bytes (the JSON limit: every JSON and form
  // body whole); the handler reads a longer one's rest itself, on a thread
  // of the body pool. Nothing of a body is read before the route, the App's
  // agent check, its guard and the route's head check have let it through,
  // nor for a path no route takes (404 or 405, then close) or a length over
  // the route's body limit (RouteOptions::body: 413 right after the head).
  std::uint64_t body_prebuffer = 2 * 1024 * 1024;
  // Bytes read ahead over all connections together, counted as they are
  // held (not as declared): a body that finds no room for its next bytes
  // is answered 503 with Retry-After, before any of it is read when it is
  // the first.
  std::uint64_t read_ahead_total = 256ull * 1024 * 1024;
  // The share of read_ahead_total and of body_threads one client (an
  // account, App::set_client_account; else an address) may hold, and the
  // share of read_ahead_total all anonymous callers together may hold, in
  // percent. A caller past its share is answered the same 503 while others
  // are served.
  unsigned client_percent = 25;
  unsigned anonymous_percent = 75;
  // Open connections: at the cap, new ones wait in the listen backlog
  // until one closes.
  unsigned max_connections = 4096;
  // Threads for handlers that read their body from the connection (bodies
  // longer than the read-ahead): those read at the client's pace, so they
  // never take a handler or outbound thread. Callers the App does not vouch
  // for (App::set_outbound_priority) leave the last body_reserve of them
  // free. A request finding them taken is answered 503 with Retry-After.
  unsigned body_threads = 128;
  unsigned body_reserve = 32;
  // Minimum body rate: fewer than this many bytes in any window of this
  // length ends the request with 408, wherever the body is being read.
  std::uint64_t min_body_bytes_per_window = 10 * 1024;
  std::chrono::milliseconds body_rate_window{10000};
  // The Host check (allowed_hosts.hpp), before anything else of a request
  // is read or routed; none lets every Host through. The service shell and
  // the paste server set it. Bound to an address that is not loopback with
  // no names listed, the server keeps the check off and warns once at
  // start (host_check_warning()).
  std::optional<AllowedHosts> hosts;
};

// The CPUs this process may run on (its affinity mask: under taskset or a
// cgroup cpuset fewer than the machine has); the machine's count when the
// mask cannot be read, two when that is unknown too. What every pool and
// waiter cap of a server is sized by.
unsigned usable_cpus();

// Answers count until they are made. From a handler thread of a server,
// while the handler runs: `hold` (a share of a memory budget, say) is kept
// alive until the answer of that request is parked (its body in the window
// or in a file, a streamed answer's producer done) or its connection
// closed. What waits for a slow reader is bounded by the window, so it holds
// no share; only an answer too long for the window that finds no room on
// disk keeps it until written. Elsewhere (tests, batch programs) it is
// dropped at once.
void keep_until_written(std::shared_ptr<void> hold);
// Whether keep_until_written() keeps, on this thread.
bool keeping_for_answer();
// For a handler whose streamed answer needs long work before its first
// byte (a long file read through): takes the answer's place among the
// streamed answers being made now, before that work, where the server
// holds each client to its part of them. False when the client holds its
// part already: answer streams_busy_response(). True elsewhere.
bool reserve_stream_here();
// 503 {"error":"server busy: too many streamed answers being made"},
// "Retry-After: 1".
Response streams_busy_response();
// Drops what the running request kept so far (a later stage of its work
// takes a share of its own).
void drop_kept();
// While alive, keep_until_written() on this thread keeps nothing: what a
// nested answer holds (an in-process call of the program's own routes,
// whose answer is read at once) goes back when that answer is done, not
// with the caller's. Scopes nest.
class NotKeeping {
 public:
  NotKeeping();
  ~NotKeeping();
  NotKeeping(const NotKeeping&) = delete;
  NotKeeping& operator=(const NotKeeping&) = delete;

 private:
  std::vector<std::shared_ptr<void>>* outer_;
};
// For long work on a handler thread of a server: whether the client of the
// request it serves (its handler, or the producer of its streamed answer)
// has gone, so the work can stop. False elsewhere. Each call looks at the
// socket: ask every so much work, not every byte. A client that shuts its
// sending side after a whole request has not gone (a half-close): it still
// gets the whole answer. Only a reset or a failed write tells that a client
// left; before the answer is under way, the first call that finds the
// client's side shut sends an interim "100 Continue" (HTTP/1.1 clients pass
// over it), which a client that left answers with a reset, seen by a later
// call. On HTTP/1.0, or while the body is still being read, a shut side is
// gone.
bool client_gone_here();

struct Endpoint {
  std::string address;
  std::uint16_t port = 0;
};

class Server {
 public:
  explicit Server(App app, ServerOptions opts = {});
  ~Server();  // stops (at once) if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves "host:port" ("[::1]:8090" for IPv6 literals) and opens one
  // listener per resolved address. Fails with the OS text of the last
  // failure when none opened, or "Could not bind to address" when the name
  // resolved to no address. May be called more than once before start().
  std::expected<void, std::string> bind(std::string_view address);
  // The satellites' rule: resolves host (an address literal stands for
  // itself, an IPv6 one with or without brackets; a name goes to the system
  // resolver) with port, tries the addresses in the resolver's order and
  // keeps the first that binds. Errors: the resolver's text, "could not
  // resolve to any address", or the last attempt's OS error ("Address
  // already in use (os error 98)"). Answers the bound address.
  std::expected<Endpoint, std::string> bind_first(std::string_view host, std::uint16_t port);
  std::vector<Endpoint> endpoints() const;
  // Port of the first listener (handy with port 0).
  std::uint16_t port() const;
  // The chain this server runs (for in-process calls of its own routes).
  const App& app() const;
  // After binding: why the Host check is off although it was asked for (a
  // listener on an address that is not loopback, and no names listed), or
  // nothing. start() logs it as a warning.
  std::optional<std::string> host_check_warning() const;

  // Starts the threads and returns.
  void start();
  // Graceful stop; returns at once. Safe from any thread and more than once
  // (the first call decides).
  void stop();
  // The same with another grace period; zero closes every connection at once.
  void stop(std::chrono::milliseconds grace);
  // Blocks until a stop has completed and the threads are joined.
  void wait();
  // start(), stop on SIGINT or SIGTERM, wait(). The error is for a server
  // that could not run (no listener). on_running, when given, is called
  // once the signals are caught and the server accepts.
  std::expected<void, std::string> run(const std::function<void()>& on_running = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qy::http
