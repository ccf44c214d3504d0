// Route table and the middleware chain around it.
//
// Patterns: literal segments, "{name}" (one segment, no "/"), "{name:.*}"
// (the rest of the path, slashes included, possibly empty) and, rarely,
// "{name:regex}" (one segment matching the regular expression whole). The
// raw request path is split on "/"; literals compare against the raw
// segment; parameter values are percent-decoded afterwards ("%2F" stays
// inside its value). No trailing-slash rewriting.
//
// Matching: candidates in registration order; a single-method route whose
// method differs lets matching go on; a path that some route matches, asked
// with a method none of them has, is answered 405 with an empty body and an
// "Allow" field naming their methods ("GET, HEAD, POST"); nothing matched:
// the fallback route when there is one, else 404 with an empty body. Every
// GET route also answers HEAD (the server sends the head GET would, without
// its body); a HEAD that reaches the fallback reaches it as a GET, so a
// program dispatching its own paths answers HEAD wherever it answers GET.
//
// RouterOptions{} turns both off (the plain profile): then single-method
// routes let matching go on to the fallback, a resource answers a method it
// lacks 405 without "Allow", and GET routes serve HEAD only when registered
// with serve_head.
//
// Build the table once, then share it read-only: match() and handle() are
// safe from any number of threads; registering is not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/cross_origin.hpp"
#include "lib/http/outbound.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace qy::http {

using Handler = std::function<Response(Request&)>;
// A route's check of the head alone (its lookups: a mount, a plug-in, the
// caller's rights), run right after the head, before any of the body is
// read: an answer refuses the request there. Runs on an I/O thread with the
// path parameters filled in: it must not block.
using HeadCheck = std::function<std::optional<Response>(const Request&)>;

// What a route takes as its body: the limit a body is held to from its head
// on (a declared length over it is answered 413 right after the head, a
// chunked body as soon as it passes it, none of it handed to the handler),
// and the text of that 413, each kind's reader's own.
enum class BodyKind {
  router_default,  // the router's (RouterOptions::body)
  raw,             // 268,435,456 bytes: "Payload reached size limit."
  json,            // 2,097,152 bytes: the JSON reader's texts
  form,            // 16,384 bytes: the form reader's text
  satellite,       // 2,097,152 bytes: the satellite readers' text
};

struct RouteOptions {
  // Also answer HEAD (the body is dropped on the wire).
  bool serve_head = false;
  // Cheap, non-blocking handler: the server may run it (and the guard and
  // cross-origin layer before it) on its I/O thread instead of the handler
  // pool, for requests without a body. Static files use this.
  bool on_io_thread = false;
  // The handler waits on outside services or child processes: it runs on
  // the outbound-wait pool (see lib/http/outbound.hpp).
  bool outbound = false;
  // Outbound routes open to anyone (a gateway): callers the App does not
  // vouch for share these slots and have their outside calls stopped when
  // they go away. The share must outlive the server.
  OutboundShare* anonymous_share = nullptr;
  // Only for identified callers: right after the head the server asks the
  // App's agent check (App::set_agent_check), and a caller it does not know
  // gets this answer (the route's 401) before any of the body is read,
  // whatever its size or type.
  Response (*unidentified)() = nullptr;
  // The body it takes; body_limit 0 is the kind's own limit.
  BodyKind body = BodyKind::router_default;
  std::uint64_t body_limit = 0;
};

struct RouterOptions {
  // 405 with "Allow" for a known path asked with another method, whatever
  // kind of route knows the path. Off: single-method routes let matching go
  // on, and a resource's 405 carries no "Allow".
  bool method_not_allowed = false;
  // Every GET route answers HEAD, as if registered with serve_head, and a
  // HEAD for the fallback reaches it as a GET.
  bool head_on_get = false;
  // The body kind of routes that name none.
  BodyKind body = BodyKind::raw;

  static RouterOptions satellite() {
    return {.method_not_allowed = true, .head_on_get = true, .body = BodyKind::satellite};
  }
};

class Router {
 public:
  // HEAD for every GET route and 405 with "Allow" for a known path, with
  // the raw body default.
  Router();
  explicit Router(RouterOptions opts);
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // A single-method route. An invalid pattern throws std::invalid_argument
  // (a programming error, caught at start-up).
  Router& route(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts = {},
                HeadCheck check = {});
  Router& get(std::string_view pattern, Handler h, RouteOptions opts = {}) {
    return route("GET", pattern, std::move(h), opts);
  }
  Router& post(std::string_view pattern, Handler h, RouteOptions opts = {}) {
    return route("POST", pattern, std::move(h), opts);
  }
  Router& put(std::string_view pattern, Handler h, RouteOptions opts = {}) {
    return route("PUT", pattern, std::move(h), opts);
  }
  Router& del(std::string_view pattern, Handler h, RouteOptions opts = {}) {
    return route("DELETE", pattern, std::move(h), opts);
  }
  // One resource carrying several methods; its head check sees each
  // method's requests.
  Router& resource(std::string_view pattern, std::vector<std::pair<std::string, Handler>> methods,
                   RouteOptions opts = {}, HeadCheck check = {});
  // Files under dir at prefix + "/" + relative name (GET and HEAD); no
  // listing, no index file, nothing outside dir.
  Router& static_dir(std::string_view prefix, std::filesystem::path dir);
  // The route for every request no pattern matches, whatever its method and
  // path (HEAD included: the server drops the body). Setting it again
  // replaces it.
  Router& fallback(Handler h, RouteOptions opts = {});

  struct Match {
    const Handler* handler = nullptr;  // null: answer `status` with an empty body
    int status = 404;                  // 404 or 405 when handler is null
    std::vector<std::pair<std::string, std::string>> params;
    bool on_io_thread = false;
    bool outbound = false;
    OutboundShare* anonymous_share = nullptr;
    Response (*unidentified)() = nullptr;
    const HeadCheck* head_check = nullptr;  // the route's, or null
    // The App's guard has passed this request already (App::refuse_early).
    bool guarded = false;
    bool head = false;  // a HEAD served by a GET handler (or the fallback)
    // For a 405 under RouterOptions::method_not_allowed: the "Allow" value.
    std::string allow;
    // The route's body kind (never router_default) and limit in bytes.
    BodyKind body = BodyKind::raw;
    std::uint64_t body_limit = 0;
  };
  // Matches a raw (still encoded) path.
  Match match(std::string_view method, std::string_view raw_path) const;
  // Matches req.path, fills req.params and runs the handler.
  Response handle(Request& req) const;
  // The same with the match already made for req's method and path (the
  // server matches once, to know where a request runs).
  Response handle(Request& req, Match m) const;

  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The mutation-guard slot: returns a response to refuse the request, or
// nothing to let it through. It decides from the head alone: the server asks
// it on an I/O thread right after the head, before the body is read, so it
// must not block. Called from many threads at once.
using Guard = std::function<std::optional<Response>(const Request&)>;

// The chain every request goes through: the cross-origin layer (answers
// preflights; adds Vary: Origin to answers of requests that carry Origin,
// and Access-Control-Allow-Origin when the origin is allowed, see
// cross_origin.hpp), then the guard, then the router. With
// CrossOrigin::none() the first step is left out.
// Who holds a share of a server's bounds: key names an account or an
// address; anonymous callers also count together.
struct ClientKey {
  std::string key;
  bool anonymous = false;
};

// The 413 of a body over m's limit: declared, the length its head named;
// else received, the bytes that had come when it passed the limit.
Response body_too_large(const Router::Match& m, std::optional<std::uint64_t> declared, std::uint64_t received);

class App {
 public:
  // The cross-origin policy comes from QUILLORY_CORS_ORIGINS.
  explicit App(Router router);
  App(Router router, CrossOrigin cross_origin);
  // The satellite programs' chain: no cross-origin layer (they set their
  // own fields or none) around a router built with RouterOptions::satellite().
  static App satellite(Router router) { return App(std::move(router), CrossOrigin::none()); }
  void set_guard(Guard g) { guard_ = std::move(g); }
  void set_cross_origin(CrossOrigin c) {
    cross_origin_ = std::move(c);
    set_framing(cross_origin_);
  }
  // Which pages may frame this program's: its own and the origins framers
  // lists (CrossOrigin::frame_sources). Every answer carries
  // "Content-Security-Policy: frame-ancestors …" (a field of its own, beside
  // any policy the handler set), and "X-Frame-Options: SAMEORIGIN" when its
  // own pages are all; a handler that set either keeps its own. By default
  // the cross-origin policy's origins; programs whose cross-site rule lists
  // origins of its own (the satellites) name them here.
  void set_framing(const CrossOrigin& framers);
  // Which callers of outbound routes the server vouches for (signed-in
  // agents, self-calls): they may use the pool's reserve and pass the
  // anonymous shares. Runs on an I/O thread: it must not block. Without it
  // no reserve is kept and nobody is held to a share.
  using OutboundPriority = std::function<bool(const Request&)>;
  void set_outbound_priority(OutboundPriority p) { outbound_priority_ = std::move(p); }
  const OutboundPriority& outbound_priority() const { return outbound_priority_; }
  // Who a request counts as for the share of the read-ahead and the body
  // threads one client may hold (ServerOptions::client_percent): an account,
  // or for an anonymous caller its address, which also counts with every
  // other anonymous caller against ServerOptions::anonymous_percent. Runs on
  // an I/O thread before the body is read: it must not block. Without it
  // every caller counts by its peer address and none as anonymous.
  using ClientOf = std::function<ClientKey(const Request&)>;
  void set_client_of(ClientOf c) { client_of_ = std::move(c); }
  const ClientOf& client_of() const { return client_of_; }
  const CrossOrigin& cross_origin() const { return cross_origin_; }
  // Whether a request comes from an identified agent, for the routes with
  // RouteOptions::unidentified. Runs on an I/O thread, before the body is
  // read: it must not block. Without it those routes answer for themselves.
  using AgentCheck = std::function<bool(const Request&)>;
  void set_agent_check(AgentCheck c) { agent_check_ = std::move(c); }
  // An answer to such a caller in place of the route's own, when it gives
  // one (credentials that were sent but name nobody any more). Runs on an
  // I/O thread: it must not block.
  using UnidentifiedAnswer = std::function<std::optional<Response>(const Request&)>;
  void set_unidentified_answer(UnidentifiedAnswer a) { unidentified_answer_ = std::move(a); }
  // The route's answer to a caller the agent check does not identify,
  // cross-origin fields added; nothing when m is open to anyone or the
  // caller is identified.
  std::optional<Response> refuse_unidentified(const Request& req, const Router::Match& m) const;
  // Everything that can refuse a request from its head alone, in the order
  // the chain asks: the agent check, then (for a request that is not a
  // preflight) the guard and the route's head check, each answer with its
  // cross-origin fields. The server asks it right after the head, so no
  // refused request has a byte of its body read; the guard is then marked
  // passed in m and not asked again.
  std::optional<Response> refuse_early(Request& req, Router::Match& m) const;

  const Router& router() const { return router_; }
  const Guard& guard() const { return guard_; }

  // Runs the whole chain on the calling thread, the agent check first.
  Response handle(Request& req) const;
  // The same with the route already matched: m is router().match() of
  // req's method and path. The agent check is the caller's (the server asks
  // it right after the head).
  Response handle(Request& req, Router::Match m) const;
  // The same as a server runs it: a handler that throws is a bug, logged
  // and answered 500 (closing the connection); a full outbound pool
  // (ServerBusy) is busy_response(), with its cross-origin fields.
  Response handle_caught(Request& req, Router::Match m) const;

  // The cross-origin answer to a preflight (OPTIONS with Origin and
  // Access-Control-Request-Method), or nothing for other requests. An origin
  // the policy does not allow gets an answer without the allow fields.
  std::optional<Response> preflight(const Request& req) const;
  // Adds the cross-origin fields of an actual response, the framing
  // fields included.
  void add_cors(const Request& req, Response& res) const;

 private:
  Router router_;
  Guard guard_;
  CrossOrigin cross_origin_;
  std::string frame_ancestors_ = "frame-ancestors 'self'";
  bool frame_self_only_ = true;
  OutboundPriority outbound_priority_;
  ClientOf client_of_;
  AgentCheck agent_check_;
  UnidentifiedAnswer unidentified_answer_;
};

}  // namespace qy::http
