/*
 * Maps a normalised path and a method to an answer. route handles health and the page itself, and
 * passes paths below /api/pipelines and /api/approvals to their branches as a list of segments. A
 * branch settles whether the named thing exists before it looks at the method, so an unknown name
 * is 404 whatever the method. Starting, publishing and deciding are left to start, publish_run and
 * App::decide, whose outcomes become JSON here or, for the page's forms, a redirect.
 */
#include "lumbrel/routes.hpp"

#include <algorithm>

#include "lib/text/text.hpp"

#include "lumbrel/approvals.hpp"
#include "lumbrel/catalogue.hpp"
#include "lumbrel/page.hpp"
#include "lumbrel/publish.hpp"

namespace lumbrel {

namespace {

using qy::http::Response;

Response not_found() { return json_response(404, {{"error", "not found"}, {"paths", route_list()}}); }

constexpr std::string_view kReads = "GET, HEAD";
constexpr std::string_view kPosts = "POST";
constexpr std::string_view kReadsAndPosts = "GET, HEAD, POST";

// A known path asked with a method it lacks is 405 naming the ones it has.
// HEAD reaches the routes as GET, so a HEAD seen here is no method of theirs.
Response wrong_method(const Incoming& in, std::string_view allow) {
  // Both the list and the method are wrapped in separators so that only whole words match: ", GET,
  // HEAD, " holds ", GET, " but not ", HE, ". A method that is in the list got here for another
  // reason and gets the 404.
  if (in.method == "HEAD" || (", " + std::string(allow) + ", ").find(", " + in.method + ", ") != std::string::npos)
    return not_found();
  Response r = json_response(405, {{"error", "method not allowed"}});
  r.set_header("Allow", std::string(allow));
  return r;
}

// The long form, used when a run is refused, also names the sorted allowlist and how to extend it.
// Publishing gets the short one.
Response not_startable(const App& app, const std::string& name, bool long_form) {
  if (!long_form) return json_response(403, {{"error", "pipeline not startable through this API"}, {"name", name}});
  std::vector<std::string> allow = app.allow;
  std::sort(allow.begin(), allow.end());
  return json_response(403, {{"allow", allow},
                             {"error", "pipeline not startable through this API"},
                             {"hint", "add it to LUMBREL_ALLOW on the service if it should be"},
                             {"name", name}});
}

// Keeps the key in the answer with a null value when the record lacks it, so clients see the same
// members for a pipeline that has never run.
nlohmann::json member_or_null(const nlohmann::json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() ? *it : nlohmann::json(nullptr);
}

Response pipeline_list(const App& app) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& name : app.declared) {
    nlohmann::json rec = app.snapshot(name);
    list.push_back({{"allowed", app.allowed(name)},
                    {"approval_required", std::find(app.approve.begin(), app.approve.end(), name) != app.approve.end()},
                    {"exit", member_or_null(rec, "exit")},
                    {"finished", member_or_null(rec, "finished")},
                    {"name", name},
                    {"paste", member_or_null(rec, "paste")},
                    {"started", member_or_null(rec, "started")},
                    {"state", member_or_null(rec, "state")}});
  }
  return json_response(200, {{"pipelines", list}, {"root", app.root}});
}

// artifact is an empty string when there is none, while artifact_path is null then, so the path
// tells a missing artifact from an empty one.
Response logs(const App& app, const std::string& name) {
  nlohmann::json rec = app.snapshot(name);
  auto art = app.artifact(name);
  auto out = rec.find("output");
  return json_response(200, {{"artifact", art ? art->first : std::string()},
                             {"artifact_path", art ? nlohmann::json(art->second) : nlohmann::json(nullptr)},
                             {"exit", member_or_null(rec, "exit")},
                             {"name", name},
                             {"output", out != rec.end() ? *out : nlohmann::json("")},
                             {"state", member_or_null(rec, "state")}});
}

// Needs at least two segments, which route checks. With exactly two it returns at once, and that
// is what makes seg[2] valid below.
Response pipelines_branch(const std::shared_ptr<App>& app, const Incoming& in, const std::vector<std::string>& seg) {
  if (seg.size() == 2) return in.method == "GET" ? pipeline_list(*app) : wrong_method(in, kReads);
  const std::string& name = seg[2];
  if (std::find(app->declared.begin(), app->declared.end(), name) == app->declared.end())
    return json_response(404, {{"declared", app->declared}, {"error", "no pipeline named " + py_repr(name)}});
  if (seg.size() == 3) return in.method == "GET" ? json_response(200, app->snapshot(name)) : wrong_method(in, kReads);
  if (seg.size() == 4) {
    if (seg[3] == "run" && in.method == "POST") {
      // The allowlist is asked before start or publish_run is called, so a pipeline that is
      // declared but not allowed is neither started nor published from here.
      if (!app->allowed(name)) return not_startable(*app, name, true);
      auto outcome = start(app, name);
      return json_response(outcome.status, outcome.body);
    }
    if (seg[3] == "publish" && in.method == "POST") {
      if (!app->allowed(name)) return not_startable(*app, name, false);
      auto outcome = publish_run(*app, name);
      // Every failure of publish_run becomes a 503 with its text, whether the cause is the paste
      // server, the settings or a pipeline that has not run.
      if (!outcome) return json_response(503, {{"error", outcome.error()}});
      return json_response(201, *outcome);
    }
    if (seg[3] == "logs" && in.method == "GET") return logs(*app, name);
    // Reached only when the method did not fit above: GET on run gives 405 with "Allow: POST".
    // Other fourth segments fall through to the 404.
    if (seg[3] == "run" || seg[3] == "publish") return wrong_method(in, kPosts);
    if (seg[3] == "logs") return wrong_method(in, kReads);
  }
  return not_found();
}

// Answers a browser's form post with a redirect, so that reloading the resulting page does not
// send the form again. The outcomes of start and decide are dropped, and the user reads the state
// from the view that opens.
Response form_action(const std::shared_ptr<App>& app, const Incoming& in) {
  // run is looked at before decide, so a query with both is a start and the decision is ignored.
  if (auto run = query_param(in, "run")) {
    if (!app->allowed(*run)) return not_startable(*app, *run, true);
    (void)start(app, *run);
    return redirect("?pipeline=" + url_encode(*run));
  }
  if (auto id = query_param(in, "decide")) {
    // A body that is not valid UTF-8 counts as empty. The decision is then an empty string, which
    // is not one of the accepted words.
    std::string body = qy::text::is_valid_utf8(in.body) ? in.body : std::string();
    auto form = form_map(body);
    auto field = [&](const char* k) {
      auto it = form.find(k);
      return it != form.end() ? it->second : std::string();
    };
    (void)app->decide(*id, field("decision"), field("note"));
    return redirect("?approval=" + url_encode(*id));
  }
  return redirect("/");
}

Response approvals_branch(const std::shared_ptr<App>& app, const Incoming& in, const std::vector<std::string>& seg) {
  if (seg.size() == 2) {
    if (in.method == "GET") return approval_list(*app);
    if (in.method == "POST") return create_approval(*app, in);
    return wrong_method(in, kReadsAndPosts);
  }
  const std::string& id = seg[2];
  {
    // Held only for this check, which gives an unknown id its 404 ahead of the method answers.
    // Nothing found here may be kept, since the lock ends with the block.
    std::lock_guard lock(app->approvals_mu);
    if (!app->approvals.contains(id)) return json_response(404, {{"error", "no approval named " + py_repr(id)}});
  }
  if (seg.size() == 3 && in.method == "GET") {
    auto take = query_param(in, "take");
    // Only the exact value "1" takes the approval; "take=true" is a plain read.
    bool taking = take && *take == "1";
    std::lock_guard lock(app->approvals_mu);
    // Looked up again because the lock was free in between and the record may have been dropped to
    // make room for a newer one.
    auto it = app->approvals.find(id);
    if (it == app->approvals.end()) return json_response(404, {{"error", "no approval named " + py_repr(id)}});
    auto& rec = it->second;
    auto state = rec.find("state");
    bool pending = state != rec.end() && state->is_string() && state->get<std::string>() == "pending";
    auto consumed = rec.find("consumed");
    bool spent = consumed != rec.end() && consumed->is_boolean() && consumed->get<bool>();
    // Only a decided and unspent record changes. A pending one is returned as it stands, and a
    // second take keeps the first consumed_at.
    if (taking && !pending && !spent) {
      // The approval_text entry goes under the same lock as the change to its record, so no other
      // holder of approvals_mu sees one without the other.
      app->approval_text.erase(id);
      rec["consumed"] = true;
      rec["consumed_at"] = now_seconds();
    }
    // rec refers into the map, so the answer is built here, before the lock is released on return.
    return json_response(200, rec);
  }
  if (seg.size() == 4 && seg[3] == "decide" && in.method == "POST") {
    nlohmann::json body = json_body(in.body);
    auto [status, value] = app->decide(id, str_field(body, "decision"), str_field(body, "note"));
    return json_response(status, value);
  }
  if (seg.size() == 3) return wrong_method(in, kReads);
  if (seg.size() == 4 && seg[3] == "decide") return wrong_method(in, kPosts);
  return not_found();
}

}  // namespace

const nlohmann::json& route_list() {
  // Built on the first call and shared afterwards, which is why a reference can be returned. The
  // entries are text for people: route does not read them, so a new route must be added in both
  // places.
  static const nlohmann::json list = {"/health",
                                      "/api/pipelines",
                                      "/api/pipelines/<name>",
                                      "/api/pipelines/<name>/logs",
                                      "/api/pipelines/<name>/run  (POST)",
                                      "/api/pipelines/<name>/publish  (POST)",
                                      "/api/approvals",
                                      "/api/approvals/<id>",
                                      "/api/approvals/<id>?take=1",
                                      "/api/approvals/<id>/decide  (POST)",
                                      "/api/ui",
                                      "/health"};
  return list;
}

Response route(const std::shared_ptr<App>& app, const Incoming& in, const std::string& norm) {
  if (norm == "/health") {
    if (in.method != "GET") return wrong_method(in, kReads);
    return json_response(200, {{"pipelines", app->declared.size()}, {"status", "ok"}});
  }
  if (norm == "/" || norm == "/api/ui") {
    if (in.method == "GET") return qy::http::Response::html(200, page(*app, in));
    if (in.method == "POST") return form_action(app, in);
    return wrong_method(in, kReadsAndPosts);
  }
  // "/api/pipelines/build/logs" arrives as four segments: "api", "pipelines", "build" and "logs".
  // The branches index into this list, which is why the size is tested before the first two are
  // read.
  auto seg = segments(norm);
  if (seg.size() >= 2 && seg[0] == "api" && seg[1] == "pipelines") return pipelines_branch(app, in, seg);
  if (seg.size() >= 2 && seg[0] == "api" && seg[1] == "approvals") return approvals_branch(app, in, seg);
  return not_found();
}

}  // namespace lumbrel
