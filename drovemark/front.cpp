/*
 * Takes a request from its raw body and path to an answer. dispatch buffers the body, cuts the
 * path and either opens the pane stream or runs handle_request inside run_job, which picks
 * route_get or route_post. Those two return an empty optional when no route matches, and
 * method_not_allowed_or_404 then chooses the status. Actions on a task check the name before they
 * touch a folder or session. The shared App is only read here, so requests need no lock for it.
 */
#include "drovemark/front.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "drovemark/bridge.hpp"
#include "drovemark/capture.hpp"
#include "drovemark/events.hpp"
#include "drovemark/page.hpp"
#include "drovemark/pane.hpp"
#include "drovemark/runs.hpp"
#include "drovemark/task_status.hpp"
#include "drovemark/tasks.hpp"
#include "drovemark/forms.hpp"
#include "lib/http/body.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"

namespace drovemark {

// Decoding waits until the path has been cut: "a%2Fb" stays one segment and only then becomes
// "a/b". A "+" in the segment becomes a space.
std::string task_segment_name(std::string_view segment) { return pct(segment); }

namespace {

using qy::http::Request;
using qy::http::Response;

// Consulted only by allowed_methods; route_get compares the paths itself. A GET route added there
// but not here still answers GET, but another method on it gets 404 in place of 405.
constexpr std::string_view kGetPaths[] = {"api/tasks",     "api/status",   "api/alarms",
                                          "api/schedule",  "api/telemetry", "api/planner/dry-run"};
// Also the gate for POST: handle_request turns away a path that is not listed here before
// route_post sees it, so a new POST route needs an entry here as well as its branch.
constexpr std::string_view kPostPaths[] = {"api/stop",  "api/claim",  "api/start",   "api/retry",
                                           "api/enrich", "api/release", "api/continue"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view path) {
  for (auto p : list)
    if (p == path) return true;
  return false;
}

Response name_required() { return json_response(400, Json{{"error", "name required"}}); }

// A name whose run folder or recording the file system would refuse is
// refused before anything of it is made.
std::optional<Response> bad_name_length(const App& app, const std::string& name) {
  // The fault text from name_length_fault goes to the client unchanged.
  auto why = name_length_fault(app, name);
  if (!why) return std::nullopt;
  return json_response(400, Json{{"error", *why}});
}

// A claim or release of a task with no folder: the caller named no task.
std::optional<Response> missing_task(const App& app, const std::string& name) {
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing; a folder that cannot be
  // examined counts as missing.
  if (std::filesystem::is_directory(app.tasks_dir / name, ec)) return std::nullopt;
  return json_response(404, Json{{"error", "no task " + qy::text::debug_quoted(name) +
                                               ": the tasks folder (--tasks-dir, TASKS_DIR) holds no folder of that name"}});
}

// What a task name must pass before an action touches anything, the same
// on the JSON routes and the page's forms: "claim", "release", "stop" and
// the starts ("start", "start_gui", "retry", "continue", "claim_start").
std::optional<Response> name_refusal(const App& app, std::string_view action, const std::string& name) {
  // The order matters. bad_task_name lets an empty name through, so that case comes first, and the
  // name must be known to be a plain file name before missing_task joins it to tasks_dir, since
  // joining an absolute path would discard tasks_dir.
  if (name.empty()) return name_required();
  if (auto bad = bad_task_name(name)) return bad;
  // These actions change the status of an existing task, so they also need its folder.
  // "claim_start" is in both groups and passes all the checks: file name, session name, length and
  // folder.
  const bool files = action == "claim" || action == "release" || action == "claim_start";
  // A plain claim or release involves no session, so a name that tmux would alter is no obstacle
  // to it.
  if (action != "claim" && action != "release")
    if (auto bad = bad_session_task(name)) return bad;
  // A stop needs only the file name and session checks; the length and folder checks below do not
  // apply to it.
  if (action == "stop") return std::nullopt;
  if (auto bad = bad_name_length(app, name)) return bad;
  if (files) return missing_task(app, name);
  return std::nullopt;
}

// The start table's rows.
StartSpec start_row(std::string_view row, bool dry_run = false, bool gui = false) {
  // Fields that a row does not set keep StartSpec's defaults, and a row name not found below
  // yields the defaults alone. dry_run and gui are read only by the "api/start" row; the page's
  // "start" and "start_gui" fix those choices by name.
  StartSpec s;
  if (row == "api/start") {
    s.dry_run = dry_run;
    s.gui = gui;
    s.label = dry_run ? "dry-run" : "running";
    s.recorded_dry_run = dry_run;
    s.recorded_gui = gui;
  } else if (row == "start" || row == "claim_start" || row == "start_gui") {
    s.gui = row == "start_gui";
    s.recorded_dry_run = false;
    s.recorded_gui = s.gui;
  } else if (row == "retry") {
    s.completion = "retry_completed";
    s.label = "retry";
    s.acceptance = "retry_accepted";
  } else if (row == "continue") {
    s.mode = "turns";
    s.continuation = true;
    s.completion = "continue_completed";
    s.label = "continue";
    s.acceptance = "continue_accepted";
  }
  return s;
}

Response start_answer(const App& app, const std::string& name, const StartSpec& spec) {
  // The error side means that no run was started. Refusals that start_run expresses as a Response
  // pass through with their own status.
  auto r = start_run(app, name, spec);
  // The reason a run could not start is the answer, not a bare error page.
  if (!r) return json_response(500, Json{{"ok", false}, {"error", r.error()}});
  return std::move(*r);
}

Response schedule_answer(const App& app, const std::optional<std::string>& query) {
  // The limit is already clamped here, so the runner and the answer both see the effective number:
  // "limit=500" is asked for and reported as 200.
  unsigned limit = schedule_limit(query_param(query, "limit"));
  const std::string dir = app.tasks_dir.string();
  // Checked before the runner is started, so a folder name that is not valid text gives a clear
  // error instead of a child process.
  if (!qy::text::is_valid_utf8(dir)) return json_response(500, Json{{"error", "tasks dir is not UTF-8"}});
  auto r = run_limited({app.task_runner, "schedule", "--format", "json", "--tasks-dir", dir, "--limit",
                        std::to_string(limit)},
                       30);
  if (!r) return json_response(500, Json{{"error", "schedule: " + r.error()}});
  if (r->code != 0) {
    // The client gets the runner's own words where there are some: its error output first, then
    // its standard output, then a fixed text, so the error is never blank.
    std::string text(qy::text::trim(r->err));
    if (text.empty()) text = qy::text::trim(r->out);
    if (text.empty()) text = "schedule failed";
    return json_response(500, Json{{"error", text}});
  }
  // Exit code 0 is not enough: the output must also parse as JSON, because it is embedded as a
  // value and not as a string.
  auto v = qy::json::parse(r->out);
  if (!v) return json_response(500, Json{{"error", "schedule: " + v.error()}});
  return json_response(200, Json{{"limit", limit}, {"schedule", std::move(*v)}});
}

Response planner_answer(const App& app) {
  auto r = run_limited({app.task_runner, "planner", "--dry-run", "-v"}, 90);
  // A planner that could not be run is folded into an ordinary result with code -1. The answer is
  // therefore still 200, with ok false and the reason in output.
  RunResult res = r ? std::move(*r) : RunResult{"", -1, "spawn failed: " + r.error()};
  // Standard output comes first, so next_task prefers a match there to one in the error output.
  std::string output = res.out + res.err;
  return json_response(200, Json{{"ok", res.code == 0},
                                 {"returncode", res.code},
                                 {"next_task", next_task(output)},
                                 {"output", output}});
}

// An empty result means that no GET route matched; it is not an error in itself. The page and the
// fixed paths compare the joined path, while the task route needs the separate segments to pick
// out the name.
std::optional<Response> route_get(const App& app, const Segments& seg, const std::string& joined,
                                  const std::optional<std::string>& query) {
  if (joined.empty()) return html_response(200, render_page(app, query));
  if (joined == "api/tasks") {
    auto list = tasks_list(app);
    if (!list) return json_response(500, Json{{"error", list.error()}});
    return json_response(200, *list);
  }
  if (joined == "api/status") return json_response(200, state_snapshot(app));
  if (joined == "api/alarms") return json_response(200, alarm_list(app));
  if (joined == "api/telemetry") {
    auto t = telemetry(app);
    // Failed telemetry is answered with 504, unlike the 500 of the other routes here, so a client
    // can tell the two apart.
    if (!t) return json_response(504, Json{{"error", t.error()}});
    return json_response(200, *t);
  }
  if (seg.size() == 3 && seg[0] == "api" && seg[1] == "task") return json_response(200, task_detail(app, task_segment_name(seg[2])));
  if (joined == "api/schedule") return schedule_answer(app, query);
  if (joined == "api/planner/dry-run") return planner_answer(app);
  return std::nullopt;
}

std::optional<Response> route_post(const App& app, const std::string& joined, const Json& body) {
  if (joined == "api/enrich") return enrich(app, body);
  if (joined == "api/stop") {
    // An empty name passes this check and goes on to stop.
    if (auto bad = bad_task_name(member_text(body, "name"))) return *bad;
    return stop(app, member_text(body, "name"));
  }
  if (joined == "api/claim" || joined == "api/release") {
    const std::string name = member_text(body, "name");
    // substr(4) cuts off "api/", so "api/claim" is checked as "claim", the same action name the
    // page's form sends.
    if (auto bad = name_refusal(app, joined.substr(4), name)) return *bad;
    const bool claim = joined == "api/claim";
    auto done = claim ? claim_task(app.tasks_dir, name) : update_task_status(app.tasks_dir, name, "open");
    // A failed change returns before the event is written, so on this route "claimed" or
    // "released" is logged only for a change that was made.
    if (!done) return json_response(500, Json{{"error", done.error()}});
    write_event(app.runs_dir, name, claim ? "claimed" : "released");
    return json_response(200, Json{{"name", name}, {"ok", true}});
  }
  if (joined == "api/start" || joined == "api/retry" || joined == "api/continue") {
    const std::string name = member_text(body, "name");
    if (auto bad = name_refusal(app, joined.substr(4), name)) return *bad;
    // Only a plain start takes its options from the body. Retry and continue use the same rows as
    // the page's buttons, found by the path without "api/".
    if (joined == "api/start") return start_answer(app, name, start_row(joined, truthy(body, "dry_run"), truthy(body, "gui")));
    return start_answer(app, name, start_row(joined.substr(4)));
  }
  if (joined.empty()) {
    const std::string action = member_text(body, "do");
    const std::string name = member_text(body, "name");
    // The one form action that needs no name, so it is handled before the name tests.
    if (action == "enrich_all") {
      (void)enrich(app, Json{{"dir", ""}});
      return redirect("/");
    }
    // starts holds the actions that go straight to start_run; named holds those whose name must be
    // checked first. A new start action belongs in both, or it would run unchecked.
    static constexpr std::string_view starts[] = {"start", "start_gui", "retry", "continue"};
    static constexpr std::string_view named[] = {"claim",    "start",       "start_gui", "retry",
                                                 "continue", "claim_start", "release",   "stop"};
    // A form refuses what the JSON routes refuse, with their answer.
    if (!name.empty() && listed(named, action))
      if (auto bad = name_refusal(app, action, name)) return *bad;
    // The form's results are not shown: the events are written whatever
    // the claim or release gave.
    if (!name.empty() && action == "claim") {
      (void)claim_task(app.tasks_dir, name);
      write_event(app.runs_dir, name, "claimed");
    } else if (!name.empty() && action == "stop") {
      (void)stop(app, name);
    } else if (!name.empty() && listed(starts, action)) {
      (void)start_run(app, name, start_row(action));
    } else if (!name.empty() && action == "claim_start") {
      (void)claim_task(app.tasks_dir, name);
      (void)start_run(app, name, start_row(action));
    } else if (!name.empty() && action == "release") {
      (void)update_task_status(app.tasks_dir, name, "open");
      write_event(app.runs_dir, name, "released");
    }
    // An unknown action, or an empty name, has changed nothing by now and still redirects. The
    // name is encoded so that it stays one query value: "a b" gives "?task=a%20b".
    return redirect(name.empty() ? "/" : "?task=" + url_enc(name));
  }
  return std::nullopt;
}

}  // namespace

Segments path_segments(std::string_view path) {
  Segments out;
  std::size_t i = 0;
  // The bound includes path.size() because the last piece has no slash after it: slash is then set
  // to the size and i to one past it, which ends the loop. "/api//tasks/" gives "api" and "tasks";
  // "/" gives no segments, which is how the dashboard is recognised.
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

std::optional<std::string> target_query(std::string_view target) {
  auto q = target.find('?');
  // A target ending in "?" has an empty query, which is distinct from having none.
  if (q == std::string_view::npos) return std::nullopt;
  return std::string(target.substr(q + 1));
}

// The methods a path answers, empty for a path nothing answers.
std::string_view allowed_methods(std::string_view joined) {
  // The views point to string literals, so they stay valid after the return.
  // method_not_allowed_or_404 splits them on a comma and one space, so new lists must keep exactly
  // that separator.
  if (joined.empty()) return "GET, HEAD, POST";
  if (listed(kGetPaths, joined)) return "GET, HEAD";
  auto segs = path_segments(joined);
  if ((segs.size() == 3 || (segs.size() == 4 && segs[3] == "watch")) && segs[0] == "api" && segs[1] == "task")
    return "GET, HEAD";
  if (listed(kPostPaths, joined)) return "POST";
  return {};
}

// A known path asked with a method it lacks is 405 naming the ones it has;
// a method it has that still found nothing is 404.
Response method_not_allowed_or_404(std::string_view joined, std::string_view method) {
  std::string_view allow = allowed_methods(joined);
  bool has = false;
  // Compares whole names, not substrings. For "GET, HEAD, POST" the pieces start at 0, 5 and 11;
  // after the last one at becomes 17, past the length of 15, and the loop ends.
  for (std::size_t at = 0; at < allow.size();) {
    auto end = std::min(allow.find(", ", at), allow.size());
    if (allow.substr(at, end - at) == method) has = true;
    at = end + 2;
  }
  if (allow.empty() || has) return not_found();
  Response r = method_not_allowed();
  r.set_header("Allow", std::string(allow));
  return r;
}

// "+7" gives 7, "0" gives 1 and "500" gives 200, while "-5", "+", "12x" and an empty value all
// fall back to 25.
unsigned schedule_limit(const std::optional<std::string>& raw) {
  if (!raw) return 25;
  std::string_view s = *raw;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 25;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 25;
    // Capping at each step keeps a long run of digits from overflowing, and 1000 is still above
    // the final limit of 200. "99999" goes 9, 99, 999, 1000, 1000 and ends as 200. The loop reads
    // on after the cap, so a later non-digit still gives 25.
    v = std::min<unsigned long long>(v * 10 + static_cast<unsigned>(c - '0'), 1000);
  }
  if (v == 0) return 1;
  return v > 200 ? 200 : static_cast<unsigned>(v);
}

std::string next_task(std::string_view output) {
  constexpr std::string_view mark = "Next task:";
  for (auto line : qy::text::split_lines(output)) {
    auto at = line.find(mark);
    if (at == std::string_view::npos) continue;
    auto rest = line.substr(at + mark.size());
    // Cuts at a second mark on the same line: "Next task: a Next task: b" gives "a". If nothing
    // follows the mark the result is empty, and later lines are not searched.
    rest = rest.substr(0, rest.find(mark));
    return std::string(qy::text::trim(rest));
  }
  return {};
}

Response handle_request(const App& app, const Request& req, const Segments& segments,
                        const std::optional<std::string>& query, std::string_view body) {
  std::string joined = qy::text::join(segments, "/");
  if (req.method == "GET") {
    if (auto r = route_get(app, segments, joined, query)) return std::move(*r);
    return method_not_allowed_or_404(joined, req.method);
  }
  if (req.method == "POST") {
    // Unknown paths leave before the cross-site check and the parsing of the body. The empty path
    // is let through because it is the page's form.
    if (!joined.empty() && !listed(kPostPaths, joined)) return method_not_allowed_or_404(joined, req.method);
    // Has to come before route_post, where claims, starts and stops take effect. GET requests do
    // not pass through this check.
    if (qy::http::is_cross_site(req, qy::http::CrossOrigin::from_setting(app.origins)))
      return json_response(403, Json{{"error", "cross-site request refused"}});
    auto fields = parse_body(body);
    if (!fields) return json_response(400, Json{{"error", fields.error()}});
    if (auto r = route_post(app, joined, *fields)) return std::move(*r);
    return method_not_allowed_or_404(joined, req.method);
  }
  return method_not_allowed_or_404(joined, req.method);
}

Response run_job(const std::function<Response()>& job) {
  // The text is copied out inside the handlers because the exception object may be gone once they
  // end; logging and the 500 answer can then serve both kinds of exception.
  std::string what;
  try {
    return job();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::string line = "drovemark: handler panicked: " + what + "\n";
  // The line is built first and written with one call, which keeps it together when several
  // requests fail at once.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return server_error();
}

Response dispatch(const App& app, Request& req) {
  auto body = qy::http::buffered_body(req);
  // The error side is already a complete response, so it is returned as it stands and no route is
  // tried.
  if (!body) return std::move(body.error());
  Segments segments = path_segments(req.path);
  // The stream has to be recognised here, because route_get has no row for a task path of four
  // segments.
  if (segments.size() == 4 && segments[0] == "api" && segments[1] == "task" && segments[3] == "watch") {
    if (req.method != "GET") return method_not_allowed_or_404(qy::text::join(segments, "/"), req.method);
    auto query = target_query(req.target);
    // The copy keeps only a weak hold on the connection: it tells when the
    // viewer has gone.
    auto held = std::make_shared<Request>(req);
    // The callback can be called after dispatch has returned, so it shares ownership of the
    // request copy instead of referring to req. An absent run is passed as an empty string.
    return watch_response(app, task_segment_name(segments[2]), query_param(query, "run").value_or(""),
                          [held] { return held->peer_gone(); });
  }
  auto query = target_query(req.target);
  // Capturing by reference is sound because run_job calls the job before it returns, while these
  // locals still exist.
  return run_job([&] { return handle_request(app, req, segments, query, *body); });
}

qy::http::App make_http_app(std::shared_ptr<const App> app) {
  qy::http::Router router;
  // The handler captures the shared_ptr by value, so the App lives as long as the router that
  // refers to it.
  router.fallback([app](Request& req) { return dispatch(*app, req); }, {.outbound = true});
  // The layer is left out because handle_request makes the cross-site check itself, after it has
  // sorted out unknown paths. Dropping that check would leave the POST routes with none.
  qy::http::App served(std::move(router), qy::http::CrossOrigin::none());
  // Framing follows the same origins setting as the POST check, but it is read once here, while
  // the check derives its rule again for each POST.
  served.set_framing(qy::http::CrossOrigin::from_setting(app->origins));
  return served;
}

}  // namespace drovemark
