// A scripted stand-in for the GitHub REST API and GraphQL endpoint on a
// loopback port: each request target (path and query) gets the answers
// queued for it, in order, the last one repeating; unknown targets get 404.
// POST "/graphql" asks the responder when one is set, else the queue of
// "/graphql". Every request is recorded with the headers the client must
// send and its body. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qy::testing {

struct Answer {
  Answer(int status_ = 200, std::string body_ = {}, std::optional<std::string> link_ = {},
         std::optional<std::string> remaining_ = {}, std::string content_type_ = "application/json")
      : status(status_),
        body(std::move(body_)),
        link(std::move(link_)),
        remaining(std::move(remaining_)),
        content_type(std::move(content_type_)) {}
  int status;
  std::string body;
  std::optional<std::string> link;
  std::optional<std::string> remaining;  // x-ratelimit-remaining
  std::string content_type;
  // Further response headers (retry-after, x-ratelimit-reset, …).
  std::vector<std::pair<std::string, std::string>> headers;
  // Time the handler takes before it answers.
  int delay_ms = 0;
};

struct Seen {
  std::string target;
  std::string authorization;  // "" when none was sent
  std::string accept;
  std::string user_agent;
  std::string method;
  std::string content_type;
  std::string body;
};

class GithubStandin {
 public:
  GithubStandin();
  ~GithubStandin();
  GithubStandin(const GithubStandin&) = delete;
  GithubStandin& operator=(const GithubStandin&) = delete;

  // "http://127.0.0.1:PORT": the API root to give the client.
  std::string root() const;
  void answer(const std::string& target, Answer a);
  // Drops what was queued for the target and answers `a` from now on.
  void replace(const std::string& target, Answer a);
  // One page of an organisation listing: n repositories named r{from}…
  void org_page(int page, int from, int n);

  // Answers every POST "/graphql" from its body (called on handler threads).
  void graphql(std::function<Answer(const std::string& body)> responder);

  std::vector<Seen> requests() const;
  std::size_t count(const std::string& target) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Srv;
  std::unique_ptr<Srv> srv_;
};

}  // namespace qy::testing
