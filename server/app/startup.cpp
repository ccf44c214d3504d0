// The process entry and the start-up routine: command line, logger,
// settings, shared state in its fixed order, then the server.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "server/app/app.hpp"
#include "server/app/builtin_plugins.hpp"
#include "server/archives/sessions.hpp"
#include "server/cards_data/cards.hpp"
#include "server/app/command_line.hpp"
#include "server/cards_forge/package_routes.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/qid.hpp"
#include "server/core/bounds.hpp"
#include "server/federated/self_call.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"
#include "server/ipfs/ipfs_api.hpp"
#include "server/mesh/mesh_state.hpp"
#include "server/mesh/routes.hpp"
#include "server/model/rename.hpp"
#include "server/model/spool.hpp"
#include "server/reading/warm_up.hpp"
#include "server/rooms/microsite.hpp"
#include "server/rooms/room_control.hpp"
#include "server/intake/tile_access.hpp"
#include "server/search/startup.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/plugin.hpp"
#include "server/federated/omnisearch_routes.hpp"
#include "server/tiles/tile_host.hpp"
#include "server/tiles/tiles.hpp"
#include "server/web_tiles/web_tiles.hpp"

namespace quillory::app {
namespace {

const qy::log::Logger& start_log() {
  static const qy::log::Logger log{"quillory"};
  return log;
}

// What the first mount table holds, so a bad mount document is reported.
void log_tile_mounts(const tile_mount::MountTable& table) {
  for (const auto& m : table.mounts)
    start_log().info("TILE MOUNT {} ({}) from {}", m.doc.name, m.doc.provider.kind(), m.origin.string());
  for (const auto& e : table.errors) start_log().warn("TILE MOUNT: {}", e);
  start_log().info("TILE MOUNTS: {} dirs, publish dir {}", table.dirs.size(), tile_mount::publish_dir());
}

// Stop signals are taken by the main thread alone: block them before any
// other thread starts so that every thread inherits the mask.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Serves until a stop signal: a terminate signal stops gracefully (requests
// in flight may finish, up to the grace period); an interrupt or quit signal
// closes every connection at once.
std::expected<void, std::string> serve(qy::http::App app, const std::string& bind_addr,
                                       const sigset_t& signals) {
  qy::http::ServerOptions opts;
  const core::Bounds& b = core::bounds();
  opts.read_ahead_total = b.read_ahead;
  opts.max_connections = static_cast<unsigned>(b.max_connections);
  opts.body_threads = static_cast<unsigned>(b.body_threads);
  opts.client_percent = static_cast<unsigned>(b.body_client_percent);
  opts.anonymous_percent = static_cast<unsigned>(b.body_anonymous_percent);
  // What anonymous callers may not hold of the body threads is kept for
  // signed-in agents.
  opts.body_reserve = opts.body_threads - static_cast<unsigned>(std::uint64_t{opts.body_threads} *
                                                                opts.anonymous_percent / 100);
  // Answers too long for their window wait for slow readers in unnamed files
  // beside the uploads'.
  opts.answer_spool = handlers::spool_dir();
  // Behind a proxy that passes the public name on, BASE_URL's host is one
  // this server answers to.
  opts.hosts = qy::http::AllowedHosts::from_environment("QUILLORY_ALLOWED_HOSTS");
  if (auto base = qy::cli::process_env("BASE_URL")) opts.hosts->add_url(*base);
  qy::http::Server server(std::move(app), opts);
  if (auto bound = server.bind(bind_addr); !bound) return std::unexpected(bind_failure(bind_addr, bound.error()));
  // Links and self-calls without a BASE_URL name the address bound here.
  core::set_bound_address(bind_addr, server.port());
  start_log().info("listening on {}", core::bound_base_url(bind_addr, server.port()));
  server.start();
  // The tool server's calls of these routes run in-process from now on.
  mcp_server::set_own_app(&server.app());
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  if (sig == SIGINT || sig == SIGQUIT)
    server.stop(std::chrono::milliseconds(0));
  else
    server.stop();
  server.wait();
  mcp_server::set_own_app(nullptr);
  return {};
}

// A state file that does not open: its setting and path, why, and what to do.
std::string damaged_state(std::string_view setting, const std::filesystem::path& path, std::string_view holds,
                          std::string_view error) {
  return fmt::format("{}: {}; repair the file, or move it aside to start with no {}",
                     qy::cli::given(setting, path.string()), error, holds);
}

// Opens and closes a listener at the address: what serve() will meet.
std::expected<void, std::string> probe_bind(const std::string& bind_addr) {
  qy::http::Server probe(qy::http::App(qy::http::Router(), qy::http::CrossOrigin::none()),
                         qy::http::ServerOptions{.io_threads = 1, .handler_threads = 1});
  if (auto bound = probe.bind(bind_addr); !bound) return std::unexpected(bind_failure(bind_addr, bound.error()));
  return {};
}

}  // namespace

std::expected<std::shared_ptr<const core::State>, std::string> build_state(core::Settings settings) {
  auto state = std::make_shared<core::State>();
  state->settings = std::move(settings);
  const core::Settings& s = state->settings;

  //  5. The room controller; a state file that cannot be read ends the
  //     start-up, before the banner, naming its setting and what to do.
  auto rooms = room_control::Control::open(s.room_control_state, s.room_control_ipfs_api, s.ipfs_write_token,
                                           s.room_registry_url);
  if (!rooms) return std::unexpected(damaged_state("ROOM_CONTROL_STATE", s.room_control_state, "rooms", rooms.error()));
  state->rooms = std::move(*rooms);
  //  6. The package routes store, the same.
  auto packages = package_routes::PackageRoutes::open(s.package_routes_state, s.package_registry_url,
                                                      s.package_workflows_toml);
  if (!packages)
    return std::unexpected(
        damaged_state("PACKAGE_ROUTES_STATE", s.package_routes_state, "package routes", packages.error()));
  state->package_routes = std::move(*packages);
  start_log().info("🚀 Starting quillory microservice on {}", s.bind_addr);
  rooms::init_microsite_builder();
  // Leftovers of a crash: the creation journals are replayed, stale
  // temporaries go, empty or cut paste files without an index line move
  // aside (each logged in its own line by the repair).
  if (auto repaired = handlers::repair_spool(s.spool.string()); repaired.journal_records)
    start_log().info("spool repair: {} creation journal records replayed ({} files recreated, {} index lines restored)",
                     repaired.journal_records, repaired.recreated.size(), repaired.index_restored.size());
  // A catalogue rename killed half way: finished or undone, its temporaries
  // removed (unless a rename is running now).
  if (auto renamed = rename::recover_interrupted_rename(s.spool.string()); renamed.found)
    start_log().warn("interrupted rename recovered: {} old files removed, {} unindexed copies removed",
                     renamed.finished, renamed.undone);
  //  8. saved archive upload sessions;
  handlers::load_archive_sessions();
  //  9. full-text index, and its rebuild thread when the search backend
  //     setting selects it;
  search::start_textdex(s.spool.string());
  // 10. The plug-in registry: the built-in plug-ins in their order (each
  //     card subsystem fills its rows of builtin_plugins.cpp).
  auto plugins = std::make_shared<plugin::SharedRegistry>();
  register_builtin_plugins(plugins->registry);
  // Their card renderers join the card dispatcher and the paste page.
  cards::install_cards();
  cards_forge::install_cards();
  handlers::set_qid_enrichment(handlers::enrich_qid);
  // 11. Tile plug-ins of TILES_DIR after them, so a tile named like a
  //     built-in replaces it.
  tiles::register_tile_plugins(plugins->registry);
  // 12. From here on the registry is only read (each plug-in has its lock).
  state->plugins = std::move(plugins);
  // 13. The peer mesh with its storage and three periodic tasks.
  state->mesh = mesh::start_mesh(s);
  // 14. PostgreSQL pool (connects lazily);
  state->pg_pool = search::make_pg_pool(s);
  // 15. The tile host with the first mount table, the web tiles of the nginx
  //     trees and the hydration check of mount documents.
  state->tile_host = std::make_shared<tile_host::TileHost>(web_tiles::discover_hooks());
  log_tile_mounts(*state->tile_host->get());
  // The federated search answers row 134 of the tile routes registered later.
  omnisearch::install();
  // 16. The OpenAPI document.
  state->openapi = std::make_shared<const core::OpenApiDoc>(build_openapi());
  // 17. search configuration and the git index warm-up thread.
  search::start_git_warmup();
  // 18. The session table, shared with the tile host's session check (a slot
  //     already filled keeps its value).
  state->sessions = std::make_shared<accounts::Sessions>();
  tile_host::set_agents(state->sessions);
  ipfs_api::set_account_check([sessions = state->sessions](const qy::http::Request& req) {
    return handlers::current_agent(req, *sessions).has_value();
  });
  return std::shared_ptr<const core::State>(std::move(state));
}

}  // namespace quillory::app

namespace quillory {

int main(int argc, char** argv) {
  // bench/spool100k compares these settings with the other allocators.
  qy::cli::tune_allocator();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status = app::run_command_line(args)) return *status;

  const sigset_t signals = app::stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // A mistyped choice stops here, before the logger, the spool or a port.
  const auto notes = app::check_start_settings();
  bool fatal = false;
  for (const auto& n : notes)
    if (n.fatal) {
      fmt::print(stderr, "Error: {}\n", n.line);
      fatal = true;
    }
  if (fatal) return qy::cli::kUsageStatus;
  qy::log::init();
  for (const auto& n : notes) app::start_log().warn("{}", n.line);
  core::Settings settings = app::settings_from_env();
  app::AppDirs dirs = app::app_dirs(settings);
  std::string bind_addr = settings.bind_addr;
  // A busy or unusable address ends the start before the banner says it began
  // (the listener itself is opened once the routes are built).
  if (auto usable = app::probe_bind(bind_addr); !usable) {
    fmt::print(stderr, "Error: {}\n", usable.error());
    return 1;
  }

  auto state = app::build_state(std::move(settings));
  if (!state) {
    fmt::print(stderr, "Error: {}\n", state.error());
    return 1;
  }
  auto application = app::build_app(*state, dirs);
  if (!application) {
    fmt::print(stderr, "Error: {}\n", application.error());
    return 1;
  }
  // The reading roads' relations are built while the server already answers.
  std::thread warm_up = handlers::start_reading_warm_up(handlers::spool_dir());
  auto served = app::serve(std::move(*application), bind_addr, signals);
  warm_up.join();
  // The mesh tasks end before the process's statics go.
  if ((*state)->mesh) (*state)->mesh->stop();
  if (!served) {
    fmt::print(stderr, "Error: {}\n", served.error());
    return 1;
  }
  return 0;
}

}  // namespace quillory
