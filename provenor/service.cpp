/*
 * Puts the scan, build and disassemble work behind HTTP routes and runs the server on a loopback
 * address. A request's body is read into a Source first; the two routes that need the toolchain
 * then pass through with_build_slot, which holds the source's key and a permit while the work
 * runs. Without a toolchain those two answer 503, while health and scan still work. At startup,
 * serve resolves the address, composes the banner, binds, prints and only then runs the server.
 */
#include "provenor/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <exception>

#include "lib/http/body.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/http_raw/socket_io.hpp"
#include "lib/json/record.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "provenor/build.hpp"
#include "provenor/disassemble.hpp"
#include "provenor/limits.hpp"
#include "provenor/scan.hpp"

namespace qy::provenor {

namespace {

using qy::http::Request;
using qy::http::Response;

const qy::json::Record<Source>& source_record() {
  // Built once, on first use; initialisation of a local static is thread-safe, so handler threads
  // can share it.
  static const qy::json::Record<Source> r{"Source",
                                          {qy::json::required("source", &Source::source)},
                                          qy::json::ArrayForm::exact};
  return r;
}

// Compact output with non-ASCII text left as it is. The replace handler puts U+FFFD where a string
// isn't valid UTF-8; with the default handler dump would throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The answer of a route that needs the toolchain when none runs.
std::optional<Response> without_toolchain(const App& app) {
  // An empty result means go on; otherwise the routes return the refusal before they read the
  // body.
  if (!app.lean_missing) return std::nullopt;
  return Response::text(503, "no Lean toolchain: " + *app.lean_missing + " (start provenor with --lean PATH)");
}

Response build_route(const std::shared_ptr<const App>& app, Request& req) {
  if (auto refused = without_toolchain(*app)) return std::move(*refused);
  auto in = qy::http::json_record_body(req, source_record());
  if (!in) return in.error();
  std::optional<Response> answer;
  // The work runs inside this call, so capturing locals by reference is fine. The peer check
  // serves only the waiting: once the work has begun, with_build_slot doesn't ask again.
  bool ran = with_build_slot(*app, in->source, [&req] { return req.peer_gone(); }, [&] {
    try {
      auto build = compile(*app, in->source);
      // A source that Lean rejects is still a 200, with ok false in the JSON. The 500 is for a
      // build that gave no result, such as one that timed out.
      answer = build ? Response::json(200, dump(build_json(*build))) : Response::text(500, build.error());
    } catch (const std::exception& e) {
      answer = Response::text(500, std::string("build panicked: ") + e.what());
    } catch (...) {
      answer = Response::text(500, "build panicked: unknown fault");
    }
  });
  // Nobody is left to read it.
  if (!ran) return Response::text(503, "caller gone");
  return std::move(*answer);
}

// Both runs under one permit and the source's key lock, so no other request
// rebuilds the directory between the build and the listing.
Response disassemble_paste(const std::shared_ptr<const App>& app, Request& req) {
  if (auto refused = without_toolchain(*app)) return std::move(*refused);
  auto in = qy::http::json_record_body(req, source_record());
  if (!in) return in.error();
  std::optional<Response> answer;
  bool ran = with_build_slot(*app, in->source, [&req] { return req.peer_gone(); }, [&] {
    try {
      auto got = disassemble(*app, in->source);
      answer = got ? Response::json(200, dump(disassemble_json(got->first, got->second)))
                   : Response::text(500, got.error());
    } catch (const std::exception& e) {
      answer = Response::text(500, std::string("disassemble panicked: ") + e.what());
    } catch (...) {
      answer = Response::text(500, "disassemble panicked: unknown fault");
    }
  });
  // False means the work never ran and the answer is still empty, so this return must come before
  // the dereference.
  if (!ran) return Response::text(503, "caller gone");
  return std::move(*answer);
}

// Runs on the handler thread: the body cap bounds the work and no toolchain
// runs, so it needs no permit.
Response scan_paste(Request& req) {
  auto in = qy::http::json_record_body(req, source_record());
  if (!in) return in.error();
  return Response::json(200, dump(scan_json(in->source)));
}

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

std::string literal_of(const sockaddr* sa) {
  // Sized for the longest IPv6 literal with its terminator, so IPv4 fits too. Any family but
  // AF_INET is read as IPv6, so callers must filter with is_loopback first.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

// Needs neither the toolchain nor a permit. The work path goes through utf8_lossy because a file
// name on Linux may hold arbitrary bytes.
std::string health_json(const App& app) {
  nlohmann::json j{
      {"lean", app.lean},
      {"lean_path", app.lean_path},
      {"module", std::string(kModule)},
      {"service", "provenor"},
      {"status", "up"},
      {"version", app.version},
      {"work", qy::text::utf8_lossy(app.work.string())},
  };
  return dump(j);
}

// Each limit is described by what is really in force: the bound if it is available, else the
// reason it isn't, or "unset" if there is no such object. Shifting right by 20 turns bytes into
// MiB, so 536870912 prints as 512.
std::vector<std::string> banner(const Settings& settings, const App& app) {
  std::string path = app.lean_path.empty() ? "(toolchain only)" : qy::text::join(app.lean_path, ":");
  return {
      "🔬 Provenor — http://" + settings.bind + ":" + std::to_string(settings.port),
      app.lean_missing ? "   Lean:    none: " + *app.lean_missing + "; POST /build and /disassemble answer 503"
                       : "   Lean:    " + app.lean + " (" + app.version + ")",
      "   Path:    " + path,
      "   Work:    " + qy::text::utf8_lossy(app.work.string()),
      app.memory && app.memory->available()
          ? "   Memory:  " + std::to_string(app.memory->bytes() >> 20) + " MiB a run (" + app.memory->where() + ")"
          : "   Memory:  no bound for a run as a whole: " + (app.memory ? app.memory->why_not() : std::string("unset")) +
                "; each process's address space and the process cap bound it",
      app.memory && app.memory->counts_processes()
          ? "   Processes: " + std::to_string(app.memory->processes()) + " a run (" +
                app.memory->processes_where() + ")"
          : "   Processes: " + std::to_string(app.max_processes) +
                " for the run's user, of which the kernel keeps no account: " +
                (app.memory ? app.memory->processes_why_not() : std::string("unset")),
      app.disk && app.disk->available()
          ? "   Disk:    " + std::to_string(app.disk->bytes() >> 20) + " MiB a run (a file system of its own)"
          : "   Disk:    no bound for a run's folder as a whole: " +
                (app.disk ? app.disk->why_not() : std::string("unset")) + "; each file it writes is bounded at " +
                std::to_string(kFileSize >> 20) + " MiB",
  };
}

bool with_build_slot(const App& app, std::string_view source, const std::function<bool()>& gone,
                     const std::function<void()>& work) {
  // One build per source at a time, so a second request for it meets the
  // finished build instead of disturbing the running one.
  auto key = app.keys->lock(build_key(source), gone);
  if (!key) return false;
  // The key comes before the permit so that requests waiting on the same source use up no permits.
  // With two permits and three requests for one source, one builds, two wait for the key, and the
  // second permit stays free for another source. Both are locals held until the work returns.
  auto permit = app.permits->acquire(gone);
  if (!permit) return false;
  work();
  return true;
}

qy::http::App make_app(std::shared_ptr<const App> app) {
  qy::http::Router r(qy::http::RouterOptions::satellite());
  // Each handler that needs the state captures its own copy of the shared pointer, so the state
  // lives as long as the routes do.
  auto health = [app](Request&) { return Response::json(200, health_json(*app)); };
  r.get("/", health);
  r.get("/health", health);
  r.post("/build", qy::http::same_site_only([app](Request& req) { return build_route(app, req); }),
         {.outbound = true});
  r.post("/disassemble",
         qy::http::same_site_only([app](Request& req) { return disassemble_paste(app, req); }),
         {.outbound = true});
  r.post("/scan", qy::http::same_site_only([](Request& req) { return scan_paste(req); }));
  return qy::http::App::satellite(std::move(r));
}

std::expected<std::vector<std::string>, std::string> loopback_addresses(const std::string& bind, std::uint16_t port) {
  const std::string where = "bind " + bind + ":" + std::to_string(port) + ": ";
  auto resolved = qy::http::raw::io::resolve(bind, port);
  // The resolver's own message is passed on here; the two errors below are for a list without
  // entries and for one without loopback entries.
  if (!resolved.addresses) return std::unexpected(where + resolved.text);
  std::vector<std::string> out;
  bool any = false;
  for (const addrinfo* ai = resolved.addresses->first(); ai; ai = ai->ai_next) {
    any = true;
    // Other addresses are skipped rather than refused, so a name that resolves to both kinds keeps
    // its loopback ones.
    if (!is_loopback(ai->ai_addr)) continue;
    std::string lit = literal_of(ai->ai_addr);
    bool seen = false;
    // A resolver may list an address more than once, for instance once per socket type. The linear
    // search drops repeats and keeps the order.
    for (const auto& o : out) seen = seen || o == lit;
    if (!seen) out.push_back(lit);
  }
  if (!any) return std::unexpected(where + "could not resolve to any address");
  if (out.empty()) return std::unexpected(where + "not a loopback address");
  return out;
}

std::expected<void, std::string> serve(const Settings& settings, std::shared_ptr<const App> app,
                                       const std::function<void(std::uint16_t)>& on_ready) {
  auto addresses = loopback_addresses(settings.bind, settings.port);
  if (!addresses) return std::unexpected(addresses.error());
  qy::log::init();
  qy::http::ServerOptions opts;
  opts.io_threads = 2;
  opts.handler_threads = kHandlerThreads;
  opts.hosts = qy::http::AllowedHosts::from_environment("PROVENOR_ALLOWED_HOSTS");
  // Must stay ahead of the std::move below, which leaves app null.
  auto lines = banner(settings, *app);
  qy::http::Server server(make_app(std::move(app)), opts);
  std::string last;
  std::optional<qy::http::Endpoint> bound;
  for (const auto& a : *addresses) {
    // The first address that binds wins. Only the last failure is kept, and it is reported if none
    // binds.
    auto b = server.bind_first(a, settings.port);
    if (b) {
      bound = *b;
      break;
    }
    last = b.error();
  }
  if (!bound) return std::unexpected("bind " + settings.bind + ":" + std::to_string(settings.port) + ": " + last);
  for (const auto& line : lines) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
  // When stdout is a pipe it is fully buffered, and run blocks, so without the flush a reader
  // might not see the banner while the server is up.
  std::fflush(stdout);
  auto ran = server.run([&] {
    // The callback is empty by default, and calling an empty std::function throws. It gets the
    // port of the bound endpoint, not the one from the settings.
    if (on_ready) on_ready(bound->port);
  });
  if (!ran) return std::unexpected("serve: " + ran.error());
  return {};
}

}  // namespace qy::provenor
