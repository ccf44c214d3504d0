// POST "/run" and GET "/check": admit one action at a time, run it through
// run_action, empty the snapshot and answer the result document as JSON
// or as the action page.
#include <semaphore>

#include "harrowell/src/actions/actions.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "lib/text/text.hpp"

namespace harrowell {

namespace {

// Sent both when no action is given and when the given one is unknown.
const char* const kNotAnAction = "action must be one of: audit, check, dry-run, onboard, recent, refresh, tool:<name>";
const char* const kBusy = "another onboard action is running; try again";

// Holds the run lock's permit until the answer is built (also when the
// handler unwinds).
class Permit {
 public:
  // Does not wait: if the permit is taken, held_ is false and the caller answers 409.
  explicit Permit(std::binary_semaphore& s) : s_(s), held_(s.try_acquire()) {}
  ~Permit() {
    // Releasing without having acquired would push the semaphore above its maximum of 1, which is
    // undefined behaviour.
    if (held_) s_.release();
  }
  // A copy would release the same permit a second time.
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  bool held() const { return held_; }

 private:
  std::binary_semaphore& s_;
  bool held_;
};

qy::http::Response error(int status, std::string message) { return json_response(status, {{"error", std::move(message)}}); }

// Turns the action text into an Action, or none. The names must match exactly, in lower case; a
// tool must also be in the list read from the tools folder, so a request cannot name an arbitrary
// program.
std::optional<Action> action_of(const App& app, std::string_view text) {
  using K = Action::Kind;
  if (text == "audit") return Action{K::audit, {}};
  if (text == "check") return Action{K::check, {}};
  if (text == "dry-run") return Action{K::dry_run, {}};
  if (text == "onboard") return Action{K::onboard, {}};
  if (text == "recent") return Action{K::recent, {}};
  if (text == "refresh") return Action{K::refresh, {}};
  if (text.starts_with("tool:")) {
    // Skips the five characters of "tool:", so "tool:foo" looks for "foo".
    std::string_view name = text.substr(5);
    // Read afresh: the snapshot may have been emptied by the last action.
    for (const auto& t : read_tools(app.tools))
      if (t.name == name) return Action{K::tool, std::string(name)};
  }
  return std::nullopt;
}

RunContext context_of(const App& app, const Input& in) {
  RunContext c;
  c.home = app.home;
  c.tools = app.tools;
  c.search_path = app.search_path;
  c.github_token = app.github_token;
  c.telemetry_log = app.telemetry_log;
  c.limits = app.action_limits;
  // The callback keeps a bare pointer to the request, so the context must not be used after the
  // handler has returned.
  const qy::http::Request* req = &in.request;
  c.dropped = [req] { return req->peer_gone(); };
  return c;
}

}  // namespace

bool accepts_json(const qy::http::Headers& headers) {
  auto v = headers.get("Accept");
  if (!v) return false;
  for (unsigned char c : *v)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return v->find("application/json") != std::string::npos;
}

qy::http::Response run(const AppPtr& app, const Input& in) {
  if (auto no = refuse_cross_site(*app, in.request)) return *no;
  Params params(in.query.begin(), in.query.end());
  // Form fields replace query parameters of the same name: with action=check in the URL and
  // action=audit in the body, audit runs.
  for (auto& [k, v] : form_map(in.body)) params.insert_or_assign(k, v);

  auto a = params.find("action");
  if (a == params.end()) return error(400, kNotAnAction);
  auto action = action_of(*app, qy::text::trim(a->second));
  if (!action) return error(400, kNotAnAction);
  std::string repo;
  if (action->needs_repo()) {
    auto r = params.find("repo");
    std::optional<std::string> valid = r == params.end() ? std::nullopt : valid_repo(r->second);
    if (!valid) return error(400, action->name() + " needs repo=owner/repo");
    repo = *valid;
  }
  // Taken after the parameters are checked, so a malformed request gets its 400 even while another
  // action runs. It is held up to the return, past the emptying of the snapshot.
  Permit permit(app->run_lock);
  if (!permit.held()) return error(409, kBusy);
  nlohmann::json doc = run_action(*action, context_of(*app, in), repo, params);
  invalidate(app);

  bool json = false;
  auto f = params.find("format");
  // An explicit format decides first, then the Accept header. An unknown format is passed over.
  // Failing both, a request with an empty body gets JSON and one with form fields gets the page.
  if (f != params.end() && (f->second == "json" || f->second == "html"))
    json = f->second == "json";
  else if (accepts_json(in.headers()))
    json = true;
  else
    json = in.body.empty();
  return json ? json_response(200, doc) : html_response(doc);
}

qy::http::Response check_page(const AppPtr& app, const Input& in) {
  // This is a GET that starts an action, so it goes through the same cross-site refusal and the
  // same permit as run. Only the Accept header picks the form of the answer here.
  if (auto no = refuse_cross_site(*app, in.request)) return *no;
  auto r = in.query.find("repo");
  std::optional<std::string> repo = r == in.query.end() ? std::nullopt : valid_repo(r->second);
  if (!repo) return error(400, "repo must be owner/repo");
  Permit permit(app->run_lock);
  if (!permit.held()) return error(409, kBusy);
  nlohmann::json doc = run_action(Action{Action::Kind::check, {}}, context_of(*app, in), *repo, Params{});
  invalidate(app);
  return accepts_json(in.headers()) ? json_response(200, doc) : html_response(doc);
}

}  // namespace harrowell
