/*
 * Builds the example satellite's routes: a health check, a shared list of notes, a query echo and
 * a job runner. make_app assembles the router, and its handlers capture what they need, since they
 * run after it has returned. The two POST routes go through same_site_only with the origins from
 * the settings. A run request passes body parsing, the tool check and the name check, in that
 * order, before run_job is called.
 */
#include "tests/example_satellite/routes.hpp"

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/http/body.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/json/record.hpp"
#include "tests/example_satellite/job.hpp"

namespace qy::example {

namespace {

using qy::http::Request;
using qy::http::Response;

struct RunRequest {
  std::string job;
  std::string input;
};

const qy::json::Record<RunRequest>& run_record() {
  static const qy::json::Record<RunRequest> r{"RunRequest",
                                              {
                                                  qy::json::required("job", &RunRequest::job),
                                                  qy::json::with_default("input", &RunRequest::input),
                                              }};
  return r;
}

// A job reaches the tool as one argument: a plain name, so that it can be
// neither an option nor a path.
bool plain_name(const std::string& s) {
  // The name may hold 1 to 64 characters; build-1.2 passes, while -v and ../x do not.
  if (s.empty() || s.size() > 64 || s[0] == '-' || s[0] == '.') return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

class Notes {
 public:
  std::size_t add(std::string note) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(note));
    // Read under the same lock as the insertion, so each caller gets its own note's number, from 1
    // up.
    return notes_.size();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& n : notes_) out += n + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
};

Response run(const Settings& settings, Request& req) {
  auto in = qy::http::json_record_body(req, run_record());
  if (!in) return in.error();
  if (!settings.tool) return Response::text(503, "no tool configured");
  if (!plain_name(in->job)) return Response::text(400, "job must be a plain name");
  // The cancel check borrows req, which stays alive because run_job returns before this handler
  // does.
  auto out = run_job({.tool = *settings.tool,
                      .job = in->job,
                      .input = in->input,
                      .deadline = settings.deadline,
                      .cancel = [&req] { return req.peer_gone(); }});
  if (!out) return Response::text(502, "could not start the tool: " + out.error());
  // A timeout outranks a cancellation. A tool that ran and failed still answers 200, with its exit
  // status in the JSON.
  int status = out->timed_out ? 504 : out->cancelled ? 503 : 200;
  return Response::json(status, outcome_json(*out));
}

}  // namespace

qy::http::App make_app(const Settings& settings) {
  using qy::http::same_site_only;
  // Both /notes handlers share this list, and their copies of the pointer keep it alive.
  auto notes = std::make_shared<Notes>();
  auto allowed = qy::http::CrossOrigin::from_setting(settings.origins);
  qy::http::Router r(qy::http::RouterOptions::satellite());
  r.get("/health", [](Request&) { return Response::text(200, "ok"); });
  r.get("/notes", [notes](Request&) { return Response::text(200, notes->text()); });
  r.post("/notes", same_site_only([notes](Request& req) {
           auto text = qy::http::text_body(req);
           if (!text) return text.error();
           return Response::text(201, "noted " + std::to_string(notes->add(std::move(*text))));
         }, allowed));
  r.get("/search", [](Request& req) {
    auto q = qy::http::strict_query_map(req);
    if (!q) return q.error();
    std::string out;
    for (const auto& [k, v] : *q) out += k + "=" + v + "\n";
    return Response::text(200, out);
  });
  // Settings are captured by copy, as the caller's object may be gone when a request arrives.
  r.post("/run", same_site_only([settings](Request& req) { return run(settings, req); }, allowed),
         {.outbound = true});
  r.fallback([](Request& req) { return Response::text(404, "nothing at " + req.path); });
  return qy::http::App::satellite(std::move(r));
}

}  // namespace qy::example
