/*
 * Serves scripted answers from a real HTTP server on the loopback interface and logs what it was
 * asked. The test's thread fills the queues and reads the log while handler threads consume and
 * append, so both sides meet in State under its mutex. A request is logged first, then matched to
 * the responder or a queue, then answered outside the lock. Answers have to be queued before the
 * client asks, or it gets the 404.
 */
#include "tests/support/github/github_standin.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/http/server.hpp"

namespace qy::testing {

struct GithubStandin::State {
  mutable std::mutex mu;
  std::map<std::string, std::deque<Answer>> answers;
  std::vector<Seen> log;
  std::function<Answer(const std::string&)> graphql;
};

struct GithubStandin::Srv {
  std::unique_ptr<qy::http::Server> server;
};

GithubStandin::GithubStandin() : state_(std::make_shared<State>()), srv_(std::make_unique<Srv>()) {
  // The handler captures the shared state, not this, so it keeps State alive for as long as the
  // server holds the handler.
  auto st = state_;
  qy::http::Router r;
  auto handle = [st](qy::http::Request& req) {
    Answer a{404, R"({"message":"Not Found"})"};
    std::string body;
    if (req.method == "POST") {
      // Read before the lock is taken, so a slow upload does not hold up other requests. If
      // reading fails, which includes a body over the 8 MiB limit, the request is still logged,
      // with an empty body.
      auto all = req.read_all(8u << 20);
      if (all) body = std::move(*all);
    }
    // Copied under the lock but called after it is released: a responder may then call answer() or
    // requests() without deadlock.
    std::function<Answer(const std::string&)> responder;
    {
      std::lock_guard lock(st->mu);
      st->log.push_back(Seen{req.target, std::string(req.header("authorization").value_or("")),
                             std::string(req.header("accept").value_or("")),
                             std::string(req.header("user-agent").value_or("")), std::string(req.method),
                             std::string(req.header("content-type").value_or("")), body});
      if (req.method == "POST" && req.target == "/graphql" && st->graphql) {
        responder = st->graphql;
      } else if (auto it = st->answers.find(req.target); it != st->answers.end() && !it->second.empty()) {
        // With A and B queued, three requests get A, B, B. The front is copied, since the last
        // answer must stay in the queue.
        a = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    if (responder) a = responder(body);
    // Sleeps without the lock, so a delayed answer occupies one of the four handler threads and
    // leaves the others free.
    if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    auto res = qy::http::Response::bytes(a.status, a.body, a.content_type);
    if (a.link) res.header("Link", *a.link);
    if (a.remaining) res.header("X-RateLimit-Remaining", *a.remaining);
    for (const auto& [k, v] : a.headers) res.header(k, v);
    return res;
  };
  r.get("/{tail:.*}", handle);
  r.post("/graphql", handle);
  qy::http::ServerOptions opts;
  opts.io_threads = 1;
  opts.handler_threads = 4;
  opts.graceful_stop = std::chrono::milliseconds(1000);
  srv_->server = std::make_unique<qy::http::Server>(qy::http::App(std::move(r)), opts);
  if (auto b = srv_->server->bind("127.0.0.1:0"); !b) throw std::runtime_error(b.error());
  srv_->server->start();
}

GithubStandin::~GithubStandin() {
  srv_->server->stop();
  srv_->server->wait();
}

std::string GithubStandin::root() const {
  return "http://127.0.0.1:" + std::to_string(srv_->server->port());
}

void GithubStandin::answer(const std::string& target, Answer a) {
  std::lock_guard lock(state_->mu);
  state_->answers[target].push_back(std::move(a));
}

// Clearing and refilling under one lock keeps a request from finding the queue empty in between
// and getting a 404.
void GithubStandin::replace(const std::string& target, Answer a) {
  std::lock_guard lock(state_->mu);
  auto& q = state_->answers[target];
  q.clear();
  q.push_back(std::move(a));
}

// org_page(2, 100, 3) lists r100, r101 and r102 with 100, 101 and 102 stars; n = 0 gives an empty
// array.
void GithubStandin::org_page(int page, int from, int n) {
  nlohmann::json arr = nlohmann::json::array();
  for (int i = from; i < from + n; ++i) {
    const std::string name = "r" + std::to_string(i);
    arr.push_back({{"name", name},
                   {"full_name", "orvanel/" + name},
                   {"language", "Rust"},
                   {"fork", false},
                   {"pushed_at", "2026-11-01T00:00:00Z"},
                   {"default_branch", "main"},
                   {"stargazers_count", i}});
  }
  // Targets are compared as whole strings, so the client must send these parameters in exactly
  // this order.
  answer("/orgs/orvanel/repos?per_page=100&page=" + std::to_string(page) + "&sort=pushed",
         Answer{200, arr.dump()});
}

// An empty function removes the responder, and POSTs fall back to the "/graphql" queue.
void GithubStandin::graphql(std::function<Answer(const std::string& body)> responder) {
  std::lock_guard lock(state_->mu);
  state_->graphql = std::move(responder);
}

std::vector<Seen> GithubStandin::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::size_t GithubStandin::count(const std::string& target) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& s : state_->log)
    if (s.target == target) ++n;
  return n;
}

}  // namespace qy::testing
