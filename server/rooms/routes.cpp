// The room rows of the route table and their handlers: each extracts its
// inputs, calls one controller operation and turns the result into an
// answer.
#include <algorithm>

#include "lib/http/body.hpp"
#include "lib/http/refusals.hpp"
#include "lib/json/record.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/paste_work.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"
#include "server/rooms/microsite.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/rooms.hpp"

namespace quillory::rooms {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

namespace {

using ControlPtr = std::shared_ptr<room_control::Control>;

Response ok_json(const json& v) { return Response::json(200, qy::json::dump(v)); }

std::string param(const Request& req, const char* name) { return std::string(req.param(name).value_or("")); }

// Any JSON value, refused by the framework's texts when it does not read.
std::expected<json, Response> body_value(Request& req) {
  auto text = qy::http::json_text(req);
  if (!text) return std::unexpected(std::move(text.error()));
  auto v = qy::json::parse(*text);
  if (!v) return std::unexpected(qy::http::refusal::json_deserialize(v.error()));
  return std::move(*v);
}

struct Env {
  ControlPtr control;
  std::shared_ptr<package_routes::PackageRoutes> packages;
  std::shared_ptr<accounts::Sessions> sessions;
  std::optional<std::string> agent(const Request& req) const {
    if (!sessions) return std::nullopt;
    return handlers::current_agent(req, *sessions);
  }
};

// Handlers get the identified agent ("" on public rows).
using Body = Response (*)(const Env&, Request&, const std::string& agent);

Response not_member() { return error_body(403, "not a member of this room"); }

// Per byte of a room paste's ciphertext: the ciphertext, the text opened
// from it and the answer's JSON (measured with bench/archives).
constexpr std::uint64_t kOpenWorkPerByte = 3;
// Per byte of a spool paste sealed into a room: the request made of it, its
// scrubbed copy, the privacy scan's text and the sealed blob.
constexpr std::uint64_t kPublishWorkPerByte = 5;
// Per byte of a spool paste made a microsite: the same, and the site's
// description and the builder's input beside them.
constexpr std::uint64_t kMicrositeWorkPerByte = 8;

// A share of the whole-paste budget for the paste a route reads, taken
// when it is sized and held until the handler returns.
struct PasteWork {
  const Request& req;
  std::uint64_t per_byte;
  std::optional<core::WorkBudget::Share> share;
  Reserve reserve() {
    return [this](std::uint64_t bytes) -> std::optional<Response> {
      auto s = core::take_paste_work(req, per_byte * bytes);
      if (!s) return std::move(s.error());
      share = std::move(*s);
      return std::nullopt;
    };
  }
};

Response list_rooms(const Env& env, Request& req, const std::string&) {
  auto q = read_filter_query(req);
  if (!q) return qy::http::refusal::query_deserialize(q.error());
  auto r = env.control->list_rooms(q->tag, q->q);
  return r ? ok_json(*r) : error_body(400, r.error().message);
}

Response list_posts(const Env& env, Request& req, const std::string&) {
  auto q = read_filter_query(req);
  if (!q) return qy::http::refusal::query_deserialize(q.error());
  auto r = env.control->list_posts(q->tag, q->q);
  return r ? ok_json(*r) : error_body(400, r.error().message);
}

// Create and join answer only after the public announcement was posted;
// its outcome is not the caller's concern.
Response add_room(const Env& env, Request& req, bool join, const std::string& agent) {
  auto body = body_value(req);
  if (!body) return std::move(body.error());
  std::string text = qy::json::dump(*body);
  auto r = join ? env.control->join_room(text, agent) : env.control->create_room(text, agent);
  if (!r) return error_body(r.error().kind == core::FailureKind::conflict ? 409 : 400, r.error().message);
  post_room_metadata(*r);
  return ok_json(*r);
}
Response create_room(const Env& env, Request& req, const std::string& agent) {
  return add_room(env, req, false, agent);
}
Response join_room(const Env& env, Request& req, const std::string& agent) { return add_room(env, req, true, agent); }

Response room_link(const Env& env, Request& req, const std::string&) {
  auto r = env.control->room_link_for_relay(param(req, "room"), std::nullopt);
  Response out = r ? ok_json(*r) : err_reply(r.error());
  out.set_header("Cache-Control", "no-store");
  return out;
}

Response room_tags(const Env& env, Request& req, const std::string&) {
  auto body = body_value(req);
  if (!body) return std::move(body.error());
  auto r = env.control->set_room_tags(param(req, "room"), qy::json::dump(*body));
  return r ? ok_json(*r) : err_reply(r.error());
}

Response scan(const Env& env, Request& req, const std::string&) {
  auto body = body_value(req);
  if (!body) return std::move(body.error());
  auto r = env.control->scan(qy::json::dump(*body));
  return r ? ok_json(*r) : error_body(400, r.error().message);
}

Response publish(const Env& env, Request& req, const std::string& agent) {
  auto body = body_value(req);
  if (!body) return std::move(body.error());
  PasteWork work{req, kPublishWorkPerByte};
  return api_publish(*env.control, param(req, "room"), *body, agent, work.reserve());
}

Response publish_package(const Env& env, Request& req, const std::string&) {
  auto body = body_value(req);
  if (!body) return std::move(body.error());
  return api_publish_package(*env.control, env.packages.get(), param(req, "room"), std::move(*body));
}

Response publish_microsite(const Env& env, Request& req, const std::string& agent) {
  auto body = body_value(req);
  if (!body) return std::move(body.error());
  // A microsite into an existing room is a publication there: members only.
  if (body->is_object())
    if (auto it = body->find("room"); it != body->end() && it->is_string()) {
      const std::string room(qy::text::trim(it->get_ref<const std::string&>()));
      if (!room.empty() && room != "__new__" &&
          env.control->membership(room, agent) == room_control::Control::Membership::not_member)
        return not_member();
    }
  PasteWork work{req, kMicrositeWorkPerByte};
  return api_publish_microsite(*env.control, *body, agent, work.reserve());
}

Response rooms_page(const Env& env, Request& req, const std::string&) {
  auto q = read_filter_query(req);
  if (!q) return qy::http::refusal::query_deserialize(q.error());
  return page(*env.control, *q);
}

Response channel_html(const Env& env, Request& req, const std::string&) {
  return channel_page(*env.control, env.packages.get(), param(req, "room"));
}

Response channel_json(const Env& env, Request& req, const std::string&) {
  auto r = channel_data(*env.control, env.packages.get(), param(req, "room"));
  return r ? ok_json(*r) : err_reply(r.error());
}

Response share_channel(const Env& env, Request& req, const std::string&) {
  return api_share_channel(*env.control, env.packages.get(), param(req, "room"));
}

Response list_pastes(const Env& env, Request& req, const std::string&) {
  auto r = env.control->list_pastes(param(req, "room"));
  return r ? ok_json(*r) : err_reply(r.error());
}

Response open_paste(const Env& env, Request& req, const std::string&) {
  const std::string room = param(req, "room"), id = param(req, "id");
  // Its share is taken before the ciphertext is fetched (its size is on
  // record); a paste the record does not know fails below as it is.
  std::optional<core::WorkBudget::Share> work;
  if (auto rec = env.control->paste_record(room, id)) {
    auto s = core::take_paste_work(req, kOpenWorkPerByte * rec->second.cipher_bytes);
    if (!s) return std::move(s.error());
    work = std::move(*s);
  }
  auto r = env.control->open_paste(room, id);
  if (req.peer_gone()) return core::client_gone();
  return r ? ok_json(*r) : err_reply(r.error());
}

enum class Access {
  open,    // anyone
  agent,   // an identified agent
  member,  // a member of the path's {room}: the rows that read its secret
           // or seal into it
};

struct Row {
  int number;
  const char* method;
  const char* pattern;
  Body handler;
  Access access;
};

// The room rows. Rows that change state or hand out invites need an agent;
// rows on one room need a member of it. The microsite row checks the room
// of its body itself.
constexpr Row kRows[] = {
    {3, "GET", "/rooms", rooms_page, Access::open},
    {9, "GET", "/channel/{room}", channel_html, Access::open},
    {10, "GET", "/api/channel/{room}", channel_json, Access::open},
    {11, "GET", "/api/rooms", list_rooms, Access::open},
    {12, "POST", "/api/rooms", create_room, Access::agent},
    {13, "POST", "/api/rooms/join", join_room, Access::agent},
    {14, "POST", "/api/rooms/{room}/link", room_link, Access::member},
    {15, "POST", "/api/rooms/{room}/tags", room_tags, Access::member},
    {16, "POST", "/api/rooms/{room}/channel", share_channel, Access::member},
    {17, "POST", "/api/rooms/scan", scan, Access::open},
    {18, "GET", "/api/rooms/posts", list_posts, Access::open},
    {19, "POST", "/api/rooms/{room}/publish", publish, Access::member},
    {20, "POST", "/api/microsite/publish", publish_microsite, Access::agent},
    {21, "GET", "/api/rooms/{room}/pastes", list_pastes, Access::open},
    {22, "POST", "/api/rooms/{room}/packages", publish_package, Access::member},
    {23, "GET", "/api/rooms/{room}/pastes/{id}", open_paste, Access::member},
};

}  // namespace

Response error_body(int status, std::string_view message) {
  return Response::json(status, qy::json::dump(json{{"error", std::string(message)}, {"ok", false}}));
}

Response err_reply(const core::Failure& failure) { return error_body(core::http_status(failure.kind), failure.message); }

std::expected<FilterQuery, std::string> read_filter_query(const Request& req) {
  static const qy::json::Record<FilterQuery> r{"FilterQuery",
                                               {
                                                   qy::json::optional("tag", &FilterQuery::tag),
                                                   qy::json::optional("q", &FilterQuery::q),
                                                   qy::json::optional("workflow", &FilterQuery::workflow),
                                               }};
  return r.read_form(req.query_pairs());
}

void register_routes(core::RouteSink& sink) {
  register_package_routes(sink);
  const auto& state = sink.state();
  Env env{state.rooms, state.package_routes, state.sessions};
  if (!env.control) return;  // no controller (a state without rooms): rows stay unbound
  for (const auto& row : kRows) {
    Body handler = row.handler;
    Access access = row.access;
    sink.add(row.number, row.method, row.pattern, [env, handler, access](Request& req) {
      if (access == Access::open) return handler(env, req, std::string());
      auto agent = env.agent(req);
      if (!agent) return handlers::login_required();
      // An unknown room (and publication into a new one) is the handler's.
      if (access == Access::member) {
        // Trimmed as the publication reads it.
        const std::string room(qy::text::trim(param(req, "room")));
        if (room != "__new__" &&
            env.control->membership(room, *agent) == room_control::Control::Membership::not_member)
          return not_member();
      }
      return handler(env, req, *agent);
    }, access == Access::open ? qy::http::RouteOptions{} : qy::http::RouteOptions{.unidentified = handlers::login_required});
  }
}

}  // namespace quillory::rooms
