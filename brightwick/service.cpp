/*
 * Maps the dashboard's URLs to handlers over the shared state. Reads are answered from the status
 * and event caches, as a page or as JSON, while start and stop go through daemon_command to the
 * build daemon and wait for its outcome. The commands come in two forms: the page's buttons, which
 * end in a redirect, and the API routes, which return the result as JSON. Both refuse cross-site
 * requests before doing anything.
 */
#include "brightwick/service.hpp"

#include "brightwick/daemon.hpp"
#include "brightwick/page.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

namespace brightwick {

namespace {

using qy::http::Request;
using qy::http::Response;

// The same path is written out in the redirect, the root page and the dashboard's forms, so a
// change here must be made there too.
constexpr const char* kPrefix = "/flurn/zantor";

Response cached(const Cache& c) {
  auto v = c.get();
  return json_response(qy::json::dump(*v, qy::json::Style::pretty));
}

}  // namespace

Response json_response(std::string body) {
  Response r = Response::json(200, std::move(body));
  // Lets scripts on pages of any other origin read the JSON answers.
  r.set_header("Access-Control-Allow-Origin", "*");
  return r;
}

// Answers 200 even when the command failed; clients have to look at "success". An exception is
// turned into such a result too, so it does not leave the handler.
Response daemon_command(const std::string& word, const AppState& state, const std::vector<std::string>& candidates) {
  nlohmann::json result;
  try {
    result = trigger_daemon(word, state.config.daemon_log, candidates, Owners{state.config.context_index});
  } catch (const std::exception& e) {
    result = nlohmann::json{{"reason", std::string("task panicked: ") + e.what()}, {"success", false}};
  }
  return json_response(qy::json::dump(result));
}

qy::http::App make_app(std::shared_ptr<AppState> state, std::vector<std::string> candidates) {
  // One constant list that the handlers share, kept alive by their captures after this function
  // has returned.
  auto sockets = std::make_shared<const std::vector<std::string>>(std::move(candidates));
  const std::string p = kPrefix;
  qy::http::Router r(qy::http::RouterOptions::satellite());
  auto dashboard = [state](Request&) {
    auto status = state->status.get();
    auto events = state->events.get();
    return Response::html(200, render_page(*status, *events, now_seconds()));
  };
  auto action = [state, sockets](Request& req) {
    if (qy::http::is_cross_site(req)) return Response::empty(403);
    const auto what = req.query_value("do");
    // Any other value, or none, sends nothing and still leads back to the page. The result is
    // dropped here, so the buttons show no error of their own.
    if (what && (*what == "start" || *what == "stop")) daemon_command(*what, *state, *sockets);
    // With 303 the browser fetches the page by GET, so the page's regular reload does not send the
    // command again.
    return Response::redirect("/flurn/zantor/", 303);
  };
  // Makes one handler for each word. The word is captured by value, since the parameter is gone by
  // the time a request arrives.
  auto command = [state, sockets](std::string word) {
    return [state, sockets, word](Request& req) {
      if (qy::http::is_cross_site(req)) return Response::empty(403);
      return daemon_command(word, *state, *sockets);
    };
  };
  // Registered with and without the final slash, so that both spellings reach the page.
  r.get(p, dashboard);
  r.get(p + "/", dashboard);
  r.post(p, action, {.outbound = true});
  r.post(p + "/", action, {.outbound = true});
  r.get(p + "/api/status", [state](Request&) { return cached(state->status); });
  r.get(p + "/api/events", [state](Request&) { return cached(state->events); });
  r.get(p + "/health", [](Request&) { return Response::bytes(200, "OK", "text/plain"); });
  r.post(p + "/api/start", command("start"), {.outbound = true});
  r.post(p + "/api/stop", command("stop"), {.outbound = true});
  // Opened directly, the port's root says where the page is.
  r.get("/", [](Request&) {
    return Response::html(404, "<!doctype html><title>brightwick</title><p>The launch dashboard is at <a "
                               "href=\"/flurn/zantor/\">/flurn/zantor/</a>.</p>\n");
  });
  r.fallback([](Request&) { return Response::empty(404); });
  return qy::http::App::satellite(std::move(r));
}

}  // namespace brightwick
