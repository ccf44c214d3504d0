/*
 * Answers a request with the program's own routes on the calling thread and flattens the result to
 * a body of at most keep bytes. answer_of makes the checks that come before a handler and runs the
 * chain; call_own_route then reads the file range, runs the producer or trims the body, whichever
 * the response holds.
 */
#include "lib/http/own_call.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/http/server.hpp"

namespace qy::http {

namespace {

class KeepSink : public Sink {
 public:
  KeepSink(std::string& out, std::size_t keep) : out_(out), keep_(keep) {}
  bool write(std::string_view bytes) override {
    // The inner min keeps room from wrapping below zero. With keep 10 and 8 bytes held, a write of
    // 5 adds 2, sets cut and returns false to stop the producer.
    const std::size_t room = keep_ - std::min(keep_, out_.size());
    out_.append(bytes.substr(0, room));
    if (bytes.size() > room) cut = true;
    return !cut;
  }
  bool gone() override { return client_gone_here(); }
  bool cut = false;

 private:
  std::string& out_;
  std::size_t keep_;
};

Response answer_of(const App& app, Request& req) {
  Router::Match m = app.router().match(req.method, req.path);
  if (auto refused = app.refuse_early(req, m)) return std::move(*refused);
  if (m.handler)
    if (auto declared = req.content_length(); declared && !req.chunked() && *declared > m.body_limit) {
      Response r = body_too_large(m, declared, 0);
      app.add_cors(req, r);
      return r;
    }
  return app.handle_caught(req, std::move(m));
}

}  // namespace

OwnAnswer call_own_route(const App& app, Request& req, std::size_t keep) {
  // The answer is read here and now: what it holds goes back with it.
  NotKeeping not_keeping;
  OwnAnswer out{answer_of(app, req)};
  Response& r = out.response;
  if (r.file) {
    const auto file = std::move(r.file);
    const std::uint64_t want = std::min<std::uint64_t>(file->length, keep);
    r.body.resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(file->fd, r.body.data() + got, want - got, static_cast<off_t>(file->offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    r.body.resize(got);
    out.cut = file->length > keep;
    if (got < want) r = Response::empty(500);
  } else if (r.producer) {
    const Producer producer = std::move(r.producer);
    // A moved-from std::function may still hold a target, so it is cleared explicitly.
    r.producer = nullptr;
    std::string body;
    KeepSink sink(body, keep);
    const bool whole = producer(sink);
    out.cut = sink.cut;
    // A producer that fails by itself gives 500; one that was stopped at keep still counts as an
    // answer.
    if (!whole && !sink.cut) return {Response::empty(500), false};
    r.body = std::move(body);
  } else if (r.body.size() > keep) {
    r.body.resize(keep);
    out.cut = true;
  }
  return out;
}

}  // namespace qy::http
