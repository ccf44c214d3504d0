// marrowcap: the proof service for the launch dialog, on 127.0.0.1:8843 by
// default.
#include <cstdio>
#include <memory>
#include <string_view>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/http/service.hpp"
#include "marrowcap/browser/capture.hpp"
#include "marrowcap/engine/registry.hpp"
#include "marrowcap/service/service.hpp"

int main(int argc, char** argv) {
  const auto args = qy::cli::arguments(argc, argv);
  if (qy::cli::asks_help(args)) qy::cli::help(marrowcap::usage_text());
  // Options are judged before anything has an effect: a bad one ends the program with status 2
  // before the banner and before any port is opened.
  auto parsed = marrowcap::parse_args(args);
  if (!parsed) qy::cli::exit_with(2, "marrowcap: " + parsed.error() + "\n");
  for (const auto& w : parsed->warnings) std::fprintf(stderr, "%s\n", w.c_str());
  const auto& listen = parsed->listen;
  // An empty ZANTOR_BASE does not bring the default back; it goes on to url_setting as it is. Only
  // that call's error is used, so base keeps the text exactly as given, a trailing slash included.
  std::string base = marrowcap::env_or("ZANTOR_BASE", "http://127.0.0.1:3349");
  if (auto url = qy::cli::url_setting("ZANTOR_BASE", base, qy::cli::kWebSchemes); !url)
    qy::cli::exit_with(2, "marrowcap: " + url.error() + "\n");

  marrowcap::engine::RunConfig run;
  if (std::string_view(MARROWCAP_TRACKER_DIR).empty()) {
    auto dir = marrowcap::default_tracker_dir();
    if (!dir) qy::cli::exit_with(2, "marrowcap: " + dir.error() + "\n");
    run.tracker_dir = *dir;
  } else {
    run.tracker_dir = MARROWCAP_TRACKER_DIR;
  }
  // Every proof starts by decrypting the registry: without it or sops each
  // one aborts, which is said now rather than at the first run.
  if (auto lack = marrowcap::engine::registry_lack(
          marrowcap::env_or("LIRROW_REGISTRY", (run.tracker_dir / "secrets" / "credentials.enc.json").string()),
          run.sops))
    std::fprintf(stderr, "marrowcap: warning: %s; every proof aborts: the credential registry cannot be decrypted\n",
                 lack->c_str());
  // Both settings are read from run, so tracker_dir must be settled by now, and this must come
  // before run is moved into the state below.
  marrowcap::browser::CaptureOptions capture;
  capture.log_file = marrowcap::browser::chrome_log_path(run.tracker_dir);
  capture.log = run.log;
  run.capture = marrowcap::browser::make_capture(std::move(capture));
  // The paste server's lirrow card calls the API from its own pages.
  auto allowed = qy::http::CrossOrigin::from_setting(marrowcap::env_or("MARROWCAP_ALLOWED_ORIGINS", "") + "," +
                                                     std::string(qy::http::kPasteServerPages));
  auto state = std::make_shared<marrowcap::AppState>(base, std::move(run), std::move(allowed));

  std::string where = "http://" + listen.address + ":" + std::to_string(listen.port);
  std::printf("\U0001F3AF Lirrow Tile \u2014 %s\n   API:       %s/api/proof\n   Dashboard: %s/dashboard\n", where.c_str(),
              where.c_str(), where.c_str());
  // Output to a pipe is held in a buffer, and serve keeps the program busy from here on. Without
  // the flush, whoever waits for the banner would not see it.
  std::fflush(stdout);
  std::fprintf(stderr, "target Zantor: %s\n", base.c_str());
  std::fflush(stderr);

  qy::http::Service s;
  s.host = listen.address;
  s.port = listen.port;
  // Must be filled before make_app reads it: the same names serve the server and the choice of
  // pages that may read answers.
  s.server.hosts = qy::http::AllowedHosts::from_environment("MARROWCAP_ALLOWED_HOSTS");
  auto served = qy::http::serve(marrowcap::make_app(state, *s.server.hosts), s);
  // A port already taken is reported here, after the banner has been printed.
  if (!served) qy::cli::exit_with(2, "marrowcap: " + served.error().message + "\n");
  return 0;
}
