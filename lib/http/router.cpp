/*
 * Turns route patterns into segment lists, picks the handler for a method and raw path, and wraps
 * the call in the application's checks and headers. Router::match only decides: its result points
 * into the router's own routes, so it must not outlive the router. App then runs the early
 * refusals, and its handle runs the guard if it has not run yet, calls the handler and adds the
 * cross-origin and framing headers. The match carries state between these steps: its guarded flag
 * keeps the guard from running twice, and its params reach the request just before the handler.
 */
#include "lib/http/router.hpp"

#include <re2/re2.h>

#include <stdexcept>
#include <unordered_map>

#include "lib/http/outbound.hpp"
#include "lib/http/refusals.hpp"
#include "lib/http/static_files.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"

namespace qy::http {

namespace {

// Literal text is compared with the path still percent-encoded, so a pattern "/a b" does not match
// a request for "/a%20b". The expression pointer is null except for the regex kind.
struct Segment {
  enum Kind { literal, param, tail, regex } kind;
  std::string text;  // literal text or parameter name
  std::shared_ptr<const re2::RE2> re;
};

struct Route {
  std::vector<Segment> segments;
  // Single-method routes have one entry; resources several.
  std::vector<std::pair<std::string, Handler>> methods;
  // Marks a route that knows all its methods: when its path matches but the method does not, match
  // answers 405 even with method_not_allowed off.
  bool resource = false;
  RouteOptions opts;
  HeadCheck check;
};

// "/a/{id}/{path:.*}" becomes a literal "a", a param "id" and a tail "path". The result is never
// empty, since "/" alone gives one empty literal; Impl::add relies on this when it takes the first
// segment. A malformed pattern throws std::invalid_argument.
std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  std::vector<Segment> out;
  std::size_t i = 1;
  for (;;) {
    // One segment: up to the next "/" outside braces.
    std::size_t start = i;
    // Counting braces keeps an expression with its own braces or slashes in one segment:
    // "{id:[0-9]{4}}" ends at the second "}".
    int depth = 0;
    while (i < pattern.size() && (depth > 0 || pattern[i] != '/')) {
      if (pattern[i] == '{') ++depth;
      if (pattern[i] == '}') --depth;
      ++i;
    }
    if (depth != 0) throw std::invalid_argument("unbalanced braces in route pattern: " + std::string(pattern));
    std::string_view seg = pattern.substr(start, i - start);
    if (!seg.empty() && seg.front() == '{') {
      if (seg.back() != '}') throw std::invalid_argument("mixed segment in route pattern: " + std::string(pattern));
      auto inner = seg.substr(1, seg.size() - 2);
      auto colon = inner.find(':');
      std::string name(inner.substr(0, colon));
      if (name.empty()) throw std::invalid_argument("unnamed parameter in route pattern: " + std::string(pattern));
      if (colon == std::string_view::npos) {
        out.push_back({Segment::param, name, nullptr});
      } else {
        auto re = inner.substr(colon + 1);
        // The text ".*" is not compiled but becomes a tail, which takes the rest of the path with
        // its slashes. Nothing after it could match, so it must be last.
        if (re == ".*") {
          if (i != pattern.size()) throw std::invalid_argument("rest parameter must end the pattern: " + std::string(pattern));
          out.push_back({Segment::tail, name, nullptr});
        } else {
          auto compiled = std::make_shared<re2::RE2>(std::string(re), re2::RE2::Quiet);
          if (!compiled->ok()) throw std::invalid_argument("bad parameter expression in route pattern: " + std::string(pattern));
          out.push_back({Segment::regex, name, std::move(compiled)});
        }
      }
    } else {
      if (seg.find('{') != std::string_view::npos || seg.find('}') != std::string_view::npos)
        throw std::invalid_argument("mixed segment in route pattern: " + std::string(pattern));
      out.push_back({Segment::literal, std::string(seg), nullptr});
    }
    // The end is tested before the slash is skipped, so a trailing slash leads to one more round
    // and an empty literal: "/a/" and "/a" are different routes.
    if (i >= pattern.size()) break;
    ++i;  // past "/"
  }
  return out;
}

// Matches the raw path (after its leading "/") against the segments; the
// parameter values are decoded.
bool match_segments(const std::vector<Segment>& segs, std::string_view rest,
                    std::vector<std::pair<std::string, std::string>>* params) {
  // pos is the start of the next segment. The value rest.size() means an empty segment still
  // follows a trailing slash, and rest.size() + 1 means the path is used up. For "a/b" it goes 0,
  // 2, 4, and 4 is the full match; for "a/" it stops at 2 after one segment, so "/a" does not
  // match "/a/".
  std::size_t pos = 0;
  for (std::size_t k = 0; k < segs.size(); ++k) {
    const auto& s = segs[k];
    if (pos > rest.size()) return false;  // ran out of segments
    if (s.kind == Segment::tail) {
      if (params) params->emplace_back(s.text, qy::text::percent_decode(rest.substr(pos)));
      return true;
    }
    auto slash = rest.find('/', pos);
    std::string_view seg = rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    switch (s.kind) {
      case Segment::literal:
        if (seg != s.text) return false;
        break;
      case Segment::param:
        // A parameter needs at least one character, so "/users/" does not match "/users/{id}". A
        // tail, in contrast, may be empty.
        if (seg.empty()) return false;
        if (params) params->emplace_back(s.text, qy::text::percent_decode(seg));
        break;
      case Segment::regex: {
        if (seg.empty()) return false;
        // The expression sees the decoded value and must match all of it: "%34%32" is tested as
        // "42". The slash was looked for before decoding, so an encoded slash stays inside its
        // segment.
        auto value = qy::text::percent_decode(seg);
        if (!re2::RE2::FullMatch(value, *s.re)) return false;
        if (params) params->emplace_back(s.text, std::move(value));
        break;
      }
      case Segment::tail:
        break;
    }
    pos = slash == std::string_view::npos ? rest.size() + 1 : slash + 1;
  }
  return pos == rest.size() + 1;
}

// Transparent hashing lets match look up a string_view in the buckets without building a
// std::string; the standard guarantees equal hashes for both types.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct Router::Impl {
  RouterOptions opts;
  std::vector<Route> routes;
  // The route for requests nothing else matched.
  Handler fallback;
  RouteOptions fallback_opts;
  // Routes whose first segment is a literal, by that literal, merged with the
  // routes that start with a parameter, in registration order.
  std::unordered_map<std::string, std::vector<std::size_t>, StringHash, std::equal_to<>> buckets;
  std::vector<std::size_t> open;  // routes starting with a parameter

  // Keeps each bucket complete and in registration order, so match needs to walk one list only. A
  // new bucket starts as a copy of open, and a later parameter route is appended to every bucket.
  // Adding "/{x}", "/a", "/{y}" as 0, 1, 2 gives open = [0, 2] and the bucket "a" = [0, 1, 2].
  void add(Route r) {
    std::size_t idx = routes.size();
    const auto& first = r.segments.front();
    if (first.kind == Segment::literal) {
      auto it = buckets.find(first.text);
      if (it == buckets.end()) it = buckets.emplace(first.text, open).first;
      it->second.push_back(idx);
    } else {
      open.push_back(idx);
      for (auto& [_, v] : buckets) v.push_back(idx);
    }
    // Must stay last, because first refers into r until here.
    routes.push_back(std::move(r));
  }
};

// Every program answers HEAD wherever it answers GET, and 405 with "Allow"
// for a known path asked with another method.
// Every program answers HEAD and 405 as HTTP says; the body kind stays the
// router's own default (the satellite profile's 2 MiB is for satellites).
Router::Router() : impl_(std::make_unique<Impl>()) {
  impl_->opts = {.method_not_allowed = true, .head_on_get = true};
}
Router::Router(RouterOptions opts) : impl_(std::make_unique<Impl>()) { impl_->opts = opts; }
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts,
                      HeadCheck check) {
  // The pattern is parsed before the router is touched, so a bad one throws and leaves the routes
  // as they were.
  Route r{parse_pattern(pattern), {}, false, opts, std::move(check)};
  r.methods.emplace_back(std::string(method), std::move(h));
  impl_->add(std::move(r));
  return *this;
}

Router& Router::resource(std::string_view pattern, std::vector<std::pair<std::string, Handler>> methods,
                         RouteOptions opts, HeadCheck check) {
  Route r{parse_pattern(pattern), std::move(methods), true, opts, std::move(check)};
  impl_->add(std::move(r));
  return *this;
}

Router& Router::static_dir(std::string_view prefix, std::filesystem::path dir) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  // The handler may be copied as a std::function; the copies share this one path. Its "path"
  // parameter is present whenever the tail pattern matched.
  auto root = std::make_shared<const std::filesystem::path>(std::move(dir));
  return route(
      "GET", p + "/{path:.*}",
      [root](Request& req) { return serve_static(*root, *req.param("path"), req); },
      RouteOptions{.serve_head = true, .on_io_thread = true});
}

Router& Router::fallback(Handler h, RouteOptions opts) {
  impl_->fallback = std::move(h);
  impl_->fallback_opts = opts;
  return *this;
}

std::size_t Router::size() const { return impl_->routes.size(); }

namespace {

// The route's kind wins over the router's, and raw is the last resort. The kind has to be settled
// before the limit, because a route limit of 0 means the default limit of that kind.
void set_body(Router::Match& m, const RouteOptions& route, const RouterOptions& router) {
  m.body = route.body == BodyKind::router_default ? router.body : route.body;
  if (m.body == BodyKind::router_default) m.body = BodyKind::raw;
  m.body_limit = route.body_limit;
  if (m.body_limit == 0)
    m.body_limit = m.body == BodyKind::json || m.body == BodyKind::satellite ? kJsonBodyLimit
                   : m.body == BodyKind::form                             ? kFormBodyLimit
                                                                          : kRawBodyLimit;
}

// The handler of r for method, if any; head: a HEAD served by GET.
const Handler* handler_for(const Route& r, std::string_view method, bool head_on_get, bool& head) {
  const Handler* h = nullptr;
  head = false;
  for (const auto& [meth, handler] : r.methods) {
    if (meth == method) {
      head = false;
      return &handler;
    }
    // The loop goes on after this, so an explicit HEAD handler listed after GET still wins.
    if (method == "HEAD" && meth == "GET" && (r.opts.serve_head || head_on_get)) {
      h = &handler;
      head = true;
    }
  }
  return h;
}

void add_allowed(std::vector<std::string_view>& allowed, std::string_view method) {
  for (auto a : allowed)
    if (a == method) return;
  allowed.push_back(method);
}

}  // namespace

// The first route in registration order that fits both path and method wins. With
// method_not_allowed on, a path match with the wrong method is only noted, since a later route may
// still take the method. With GET and POST on "/a" and head_on_get set, a DELETE ends as 405 with
// "GET, HEAD, POST".
Router::Match Router::match(std::string_view method, std::string_view raw_path) const {
  Match m;
  auto no_route = [&]() -> Match {
    if (impl_->fallback) {
      m.handler = &impl_->fallback;
      m.status = 200;
      m.head = method == "HEAD" && impl_->opts.head_on_get;
      m.on_io_thread = impl_->fallback_opts.on_io_thread;
      m.outbound = impl_->fallback_opts.outbound;
      m.anonymous_share = impl_->fallback_opts.anonymous_share;
      set_body(m, impl_->fallback_opts, impl_->opts);
    }
    return std::move(m);
  };
  if (raw_path.empty() || raw_path.front() != '/') return no_route();
  std::string_view rest = raw_path.substr(1);
  std::string_view first = rest.substr(0, rest.find('/'));
  // A first segment without a bucket can only be matched by routes that start with a parameter.
  const std::vector<std::size_t>* cands = &impl_->open;
  if (auto it = impl_->buckets.find(first); it != impl_->buckets.end()) cands = &it->second;
  const bool head_on_get = impl_->opts.head_on_get;
  const bool allow_405 = impl_->opts.method_not_allowed;
  // Under allow_405: the methods of the routes that know the path.
  std::vector<std::string_view> allowed;
  bool known = false;
  for (std::size_t idx : *cands) {
    const Route& r = impl_->routes[idx];
    // Method first for single-method routes: cheaper than the path.
    bool head = false;
    const Handler* h = handler_for(r, method, head_on_get, head);
    if (!h && !r.resource && !allow_405) continue;
    if (!match_segments(r.segments, rest, nullptr)) continue;
    if (!h) {
      if (!allow_405) {
        m.status = 405;
        return m;
      }
      known = true;
      for (const auto& [meth, _] : r.methods) {
        add_allowed(allowed, meth);
        if (meth == "GET" && (r.opts.serve_head || head_on_get)) add_allowed(allowed, "HEAD");
      }
      continue;
    }
    // Second pass, for the chosen route only: match_segments may append values before a later
    // segment fails, so params is filled once the match is certain.
    match_segments(r.segments, rest, &m.params);
    m.handler = h;
    m.status = 200;
    m.on_io_thread = r.opts.on_io_thread;
    m.outbound = r.opts.outbound;
    m.anonymous_share = r.opts.anonymous_share;
    m.unidentified = r.opts.unidentified;
    m.head_check = r.check ? &r.check : nullptr;
    m.head = head;
    set_body(m, r.opts, impl_->opts);
    return m;
  }
  // A known path with the wrong method gets 405 here and does not go on to the fallback.
  if (known) {
    m.status = 405;
    for (auto a : allowed) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
    return m;
  }
  return no_route();
}

Response Router::handle(Request& req) const { return handle(req, match(req.method, req.path)); }

// The refusal follows the body kind the route expects. JSON tells a declared length from an
// overflow found while reading; a form reports the declared length, or else the bytes received.
Response body_too_large(const Router::Match& m, std::optional<std::uint64_t> declared, std::uint64_t received) {
  switch (m.body) {
    case BodyKind::json:
      return declared ? refusal::json_declared_too_large(*declared, m.body_limit) : refusal::json_overflow(m.body_limit);
    case BodyKind::form:
      return refusal::form_too_large(declared.value_or(received), m.body_limit);
    case BodyKind::satellite:
      return refusal::satellite::too_large();
    default:
      return refusal::payload_too_large();
  }
}

Response Router::handle(Request& req, Match m) const {
  if (!m.handler) {
    Response r = Response::empty(m.status);
    if (!m.allow.empty()) r.headers.add("Allow", std::move(m.allow));
    return r;
  }
  req.params = std::move(m.params);
  // The fallback dispatches by method itself: it answers the GET, and the
  // server drops the body.
  if (m.head && m.handler == &impl_->fallback) req.method = "GET";
  return (*m.handler)(req);
}

App::App(Router router) : router_(std::move(router)), cross_origin_(CrossOrigin::from_environment()) {
  set_framing(cross_origin_);
}

App::App(Router router, CrossOrigin cross_origin)
    : router_(std::move(router)), cross_origin_(std::move(cross_origin)) {
  // Reads the member, since the parameter has been moved from.
  set_framing(cross_origin_);
}

void App::set_framing(const CrossOrigin& framers) {
  const std::string sources = framers.frame_sources();
  frame_ancestors_ = "frame-ancestors " + sources;
  // X-Frame-Options can say "same origin" but cannot list other sites, so add_cors sends it only
  // when the source list is exactly 'self'.
  frame_self_only_ = sources == "'self'";
}

// Only an OPTIONS request with both Origin and Access-Control-Request-Method counts as a
// preflight; any other OPTIONS goes on to the router.
std::optional<Response> App::preflight(const Request& req) const {
  if (!cross_origin_.enabled() || req.method != "OPTIONS") return std::nullopt;
  auto origin = req.header("origin");
  auto method = req.header("access-control-request-method");
  if (!origin || !method) return std::nullopt;
  Response r(200);
  r.headers.add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  // A refused origin still gets 200, but without the allow fields, and it is the browser that then
  // blocks the real request.
  if (!cross_origin_.allows(*origin)) return r;
  r.headers.add("Access-Control-Allow-Origin", std::string(*origin));
  r.headers.add("Access-Control-Allow-Methods", std::string(*method));
  if (auto h = req.header("access-control-request-headers"); h && !h->empty())
    r.headers.add("Access-Control-Allow-Headers", std::string(*h));
  r.headers.add("Access-Control-Max-Age", "3600");
  return r;
}

void App::add_cors(const Request& req, Response& res) const {
  // A page of another site that frames one of ours could have the
  // visitor click its forms: same-origin requests the cross-site rule
  // cannot tell apart.
  bool framed = false;
  for (std::string_view policy : res.headers.all("content-security-policy"))
    if (policy.find("frame-ancestors") != std::string_view::npos) framed = true;
  // A policy the handler set for frame-ancestors is kept. Any other policy stays too, and this one
  // goes beside it as a separate field.
  if (!framed) res.headers.add("Content-Security-Policy", frame_ancestors_);
  if (frame_self_only_ && !res.headers.get("x-frame-options")) res.headers.add("X-Frame-Options", "SAMEORIGIN");
  if (!cross_origin_.enabled()) return;
  auto origin = req.header("origin");
  if (!origin) return;
  if (cross_origin_.allows(*origin)) res.headers.set("Access-Control-Allow-Origin", std::string(*origin));
  // Added for refused origins as well, because the answer depends on Origin and a shared cache
  // must keep the variants apart.
  res.headers.add("Vary", "Origin");
}

// Acts only when the route has an unidentified answer and an agent check is set and fails. The
// application-wide answer comes first; if it gives none, the route's own is used.
std::optional<Response> App::refuse_unidentified(const Request& req, const Router::Match& m) const {
  if (!m.unidentified || !agent_check_ || agent_check_(req)) return std::nullopt;
  std::optional<Response> instead = unidentified_answer_ ? unidentified_answer_(req) : std::nullopt;
  Response refused = instead ? std::move(*instead) : m.unidentified();
  add_cors(req, refused);
  return refused;
}

std::optional<Response> App::refuse_early(Request& req, Router::Match& m) const {
  // Returned as it is: refuse_unidentified has already added the cross-origin headers, and the
  // refuse helper would add them again.
  if (auto refused = refuse_unidentified(req, m)) return refused;
  // A preflight passes without asking the guard; handle builds and returns its answer later.
  if (preflight(req)) return std::nullopt;
  auto refuse = [&](Response r) {
    add_cors(req, r);
    return std::optional<Response>(std::move(r));
  };
  if (guard_)
    if (auto refused = guard_(req)) return refuse(std::move(*refused));
  m.guarded = true;
  if (m.head_check) {
    // The check sees the parameters the handler would see. They are copied, not moved, because
    // Router::handle still takes them from the match.
    req.params = m.params;
    auto refused = (*m.head_check)(req);
    req.params.clear();
    if (refused) return refuse(std::move(*refused));
  }
  return std::nullopt;
}

Response App::handle(Request& req) const {
  auto m = router_.match(req.method, req.path);
  if (auto refused = refuse_early(req, m)) return std::move(*refused);
  return handle(req, std::move(m));
}

Response App::handle_caught(Request& req, Router::Match m) const {
  static const qy::log::Logger log{"qy::http::server"};
  auto fail = [] {
    Response r = Response::empty(500);
    r.close = true;
    return r;
  };
  try {
    return handle(req, std::move(m));
  } catch (const ServerBusy&) {
    // ServerBusy is caught before the general cases, which would turn it into a 500 that closes
    // the connection.
    Response r = busy_response();
    add_cors(req, r);
    return r;
  } catch (const std::exception& e) {
    log.error("handler for {} {} failed: {}", req.method, req.path, e.what());
    return fail();
  } catch (...) {
    log.error("handler for {} {} failed", req.method, req.path);
    return fail();
  }
}

// A preflight is answered before the guard and without add_cors, as it carries its own headers.
// The lambda joins the guard's refusal and the router's answer, so that both get the headers
// below.
Response App::handle(Request& req, Router::Match m) const {
  if (auto p = preflight(req)) return std::move(*p);
  Response res = [&] {
    if (guard_ && !m.guarded)
      if (auto refused = guard_(req)) return std::move(*refused);
    return router_.handle(req, std::move(m));
  }();
  add_cors(req, res);
  return res;
}

}  // namespace qy::http
