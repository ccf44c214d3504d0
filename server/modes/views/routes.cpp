#include "server/modes/views/routes.hpp"

#include "lib/http/body.hpp"
#include "server/modes/views/modes.hpp"
#include "server/modes/views/outside.hpp"
#include "server/reading/page_hooks.hpp"

namespace quillory::modes {

void install_page_hooks() {
  // One installer per field: what other subsystems installed stays.
  handlers::install_strip_page_markers([](std::string_view body) { return strip_page_markers(body); });
  handlers::install_action_items([](std::string_view body) { return action_items(body); });
  handlers::install_resolve_mode(
      [](std::optional<std::string_view> query, const std::vector<std::string>& keywords, std::string_view text) {
        return resolve(query, keywords, without_sheaf(text));
      });
  handlers::install_switch_bar([](std::string_view name, std::string_view base, const std::optional<std::string>& mode) {
    return switch_bar(name, base, mode);
  });
  handlers::install_mode_view([](const std::string& mode, std::string_view name, std::string_view title, std::string_view text,
                                 const Index& entries, const std::optional<std::string>& agent) {
    return view(mode, name, title, text, entries, agent.has_value(), agent);
  });
}

void register_routes(core::RouteSink& sink) {
  // The runner and the bridge are outside services (30 s and 300 s): their
  // waits belong on the outbound-wait pool, not the request pool.
  // Both run for identified agents only, refused before the body is read.
  constexpr qy::http::RouteOptions kForAgents{.outbound = true, .unidentified = login_refusal};
  auto state = sink.state_handle();
  auto sessions = [state]() -> accounts::Sessions* { return state->sessions.get(); };
  sink.add(24, "POST", "/api/notebook/run", [sessions](qy::http::Request& req) {
    auto body = qy::http::json_body<RunCell>(req, read_run_cell);
    if (!body) return body.error();
    if (!sessions()) return login_refusal();
    return notebook_run(req, *sessions(), *body);
  }, kForAgents);
  sink.add(25, "POST", "/api/chat", [sessions](qy::http::Request& req) {
    auto body = qy::http::json_body<ChatSend>(req, read_chat_send);
    if (!body) return body.error();
    if (!sessions()) return login_refusal();
    return chat_send(req, *sessions(), *body);
  }, kForAgents);
  sink.add(157, "GET", "/api/qr/config", handlers::qr_config_get);
  sink.add(158, "POST", "/api/qr/config", [sessions](qy::http::Request& req) { return handlers::qr_config_post(req, sessions()); },
           {.unidentified = login_refusal});  // before the body is read
  sink.add(159, "POST", "/api/qr/split", handlers::qr_split);
  sink.add(160, "POST", "/api/qr/join", handlers::qr_join);
  sink.add(161, "GET", "/api/qr/telemetry", handlers::qr_telemetry_get);
  sink.add(162, "POST", "/api/qr/telemetry", handlers::qr_telemetry_post);
  // The paste page's view modes join with the routes of this subsystem.
  install_page_hooks();
}

}  // namespace quillory::modes
