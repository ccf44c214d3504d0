/*
 * Serves blocks and files from memory over a loopback HTTP server, and can be switched to wrong,
 * oversized, hanging or stalled answers. A handler logs the request and copies its mode and held
 * bytes under the lock, then builds the answer after letting the lock go. Handlers share ownership
 * of the state, so a waiting one keeps it alive. Waiters sleep on one condition variable, which
 * release() and the destructor signal.
 */
#include "server/ipfs/tests/support/ipfs_standin.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <fmt/core.h>

#include "lib/http/server.hpp"
#include "tests/support/support.hpp"

namespace quillory::ipfs_test {

using qy::http::Request;
using qy::http::Response;

struct Standin::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> blocks, files;
  Mode mode = Mode::serve, cat_mode = Mode::serve;
  std::vector<std::string> log;
  std::size_t waiting = 0;
  std::uint64_t generation = 0;  // bumped by release()
  bool closing = false;

  // Waits until released; false when the stand-in is going away.
  void wait_release() {
    std::unique_lock lock(mu);
    ++waiting;
    // The generation is noted on entry, so an earlier release() does not let this request through.
    // One that enters at generation 3 sleeps until the count moves on or closing is set.
    std::uint64_t g = generation;
    cv.wait(lock, [&] { return generation != g || closing; });
    --waiting;
  }
};

struct Standin::Srv {
  std::unique_ptr<qy::http::Server> server;
};

namespace {

Response not_found() {
  return Response::html(404, "<html><head><title>Not Found</title></head><body>404</body></html>");
}

// Call it without holding the state's mutex, because hang mode locks it again in wait_release().
// held is null for an unknown CID.
Response answer(const std::shared_ptr<Standin::State>& st, Mode mode, const std::string* held) {
  switch (mode) {
    case Mode::serve:
      if (!held) return not_found();
      return Response::bytes(200, *held, "application/octet-stream");
    case Mode::not_found:
      return not_found();
    case Mode::wrong:
      return Response::bytes(200, "not the bytes you asked for", "application/octet-stream");
    case Mode::too_large:
      // One byte more than 4 MiB (4 x 1,048,576 = 4,194,304).
      return Response::bytes(200, std::string(4'194'305, 'x'), "application/octet-stream");
    case Mode::hang:
      st->wait_release();
      return Response::text(504, "released");
    case Mode::stall: {
      std::string body = held ? *held : std::string(10, 'x');
      // body is captured by value because held points at a local of the request handler, which may
      // be gone when the stream runs.
      return Response::stream(200, "application/octet-stream", [st, body](qy::http::Sink& sink) {
        if (!sink.write(std::string_view(body).substr(0, 5))) return false;
        st->wait_release();
        return true;
      });
    }
  }
  return not_found();
}

}  // namespace

Standin::Standin() : state_(std::make_shared<State>()), srv_(std::make_unique<Srv>()) {
  auto st = state_;
  auto handle = [st](bool cat) {
    return [st, cat](Request& req) {
      // The gateway route carries the CID in its path, the RPC routes in the "arg" query value.
      std::string cid = req.param("cid") ? std::string(*req.param("cid")) : req.query_value("arg").value_or("");
      Mode mode;
      std::optional<std::string> held;
      {
        std::lock_guard lock(st->mu);
        st->log.push_back(req.method + " " + req.target);
        // The mode is fixed here for the whole request; a later set_mode() does not affect one
        // already waiting.
        mode = cat ? st->cat_mode : st->mode;
        auto& map = cat ? st->files : st->blocks;
        if (auto it = map.find(cid); it != map.end()) held = it->second;
      }
      return answer(st, mode, held ? &*held : nullptr);
    };
  };
  qy::http::Router r;
  r.post("/api/v0/block/get", handle(false));
  r.get("/api/v0/block/get", handle(false));
  r.post("/api/v0/cat", handle(true));
  r.get("/api/v0/cat", handle(true));
  r.get("/ipfs/{cid}", handle(false));
  qy::http::ServerOptions opts;
  opts.io_threads = 1;
  // A hanging request blocks its thread until released, so with a single handler thread nothing
  // else could be answered meanwhile.
  opts.handler_threads = 8;
  opts.graceful_stop = std::chrono::milliseconds(2000);
  srv_->server = std::make_unique<qy::http::Server>(qy::http::App(std::move(r)), opts);
  // Port 0 lets the system pick a free port, which url() reads back from the server.
  if (auto b = srv_->server->bind("127.0.0.1:0"); !b) throw std::runtime_error(b.error());
  srv_->server->start();
}

Standin::~Standin() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the lock so that a waiter between its check and its sleep cannot miss the wake-up.
    // Waiters are woken before stop(), as they would otherwise hold up the shutdown.
    state_->closing = true;
  }
  state_->cv.notify_all();
  srv_->server->stop();
  srv_->server->wait();
}

std::string Standin::url() const { return fmt::format("http://127.0.0.1:{}", srv_->server->port()); }

void Standin::put_block(const std::string& cid, std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->blocks[cid] = std::move(bytes);
}
void Standin::put_file(const std::string& cid, std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->files[cid] = std::move(bytes);
}
void Standin::set_mode(Mode m) {
  std::lock_guard lock(state_->mu);
  state_->mode = m;
}
void Standin::set_cat_mode(Mode m) {
  std::lock_guard lock(state_->mu);
  state_->cat_mode = m;
}
std::vector<std::string> Standin::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}
std::size_t Standin::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}
void Standin::release() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
  }
  state_->cv.notify_all();
}

std::string dead_url() { return "http://127.0.0.1:" + std::to_string(qy::testing::free_port()); }

}  // namespace quillory::ipfs_test
