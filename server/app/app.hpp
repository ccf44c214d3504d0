// The paste server's application: start-up (settings, shared state), the
// OpenAPI document, the route table assembly with the OpenAPI UI and the
// static directory, and serving until a stop signal.
//
// quillory::main is the process entry. The other functions are its steps,
// exposed so tests can build the same application without a process.
// Everything here runs on the main thread at start-up; the application it
// builds is shared read-only by every handler thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.hpp"
#include "lib/http/router.hpp"
#include "server/core/openapi.hpp"
#include "server/core/routes.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"

namespace quillory {

// The process entry: parses the command line, runs a batch command or
// starts the server; returns the exit status.
int main(int argc, char** argv);

}  // namespace quillory

namespace quillory::app {

// The settings table over the process environment and the spool rule.
core::Settings settings_from_env();

// What the start-up check says of one setting: a line naming the variable,
// its value and what is accepted. A fatal one (a choice or form no reading
// accepts) ends the start-up with status 2 before anything starts; the
// others are warnings.
struct StartNote {
  bool fatal = false;
  std::string line;
};
// BIND_ADDR, QUILLORY_LOG, SEARCH_BACKEND (and with it TEXTDEX_INDEX_DIR),
// in that order; reads the environment through env and stats one folder.
std::vector<StartNote> check_start_settings(const qy::cli::EnvLookup& env = qy::cli::process_env);
// HOST:PORT or [IPv6]:PORT with a decimal port up to 65535.
bool bind_addr_form(std::string_view value);
inline constexpr std::string_view kBindAddrForms = "HOST:PORT such as 127.0.0.1:8090, [::1]:8090 or localhost:8090";
// The line of a listener that could not be opened at BIND_ADDR.
std::string bind_failure(std::string_view bind_addr, std::string_view error);

// The OpenAPI document with every subsystem's entries.
core::OpenApiDoc build_openapi();

// Builds the shared state in start-up order. An error is the text that ends
// the process with status 1.
std::expected<std::shared_ptr<const core::State>, std::string> build_state(core::Settings settings);

// What the OpenAPI document says of the rows beyond method and pattern.
std::span<const core::RouteDoc> route_docs();
// The bounds of the path fields the rows name.
std::span<const core::PathField> path_fields();
// The rows whose answers are not JSON, with their media types.
std::span<const core::RowAnswer> answer_types();
// The component schemas of the bodies the rows read.
std::vector<core::ApiSchema> body_schemas();

// Calls every subsystem's register_routes.
void register_all_routes(core::RouteSink& sink);

// Where the application finds its files.
struct AppDirs {
  std::filesystem::path swagger_ui;  // the swagger-ui-dist folder
  std::filesystem::path static_dir;  // served under "/static"
  std::filesystem::path qr_script;   // the QR code library, served as "/static/qrcode.js"
};
// The static folder: "static" in the working directory, else the one beside
// the program, else the source tree's server/static.
std::filesystem::path find_static_dir();
AppDirs app_dirs(const core::Settings& settings);

// The whole application: OpenAPI UI and document, rows 1 to 223, the pad's
// digit samples, static files, and the guard slot. Fails when a subsystem bound a row wrongly.
std::expected<qy::http::App, std::string> build_app(std::shared_ptr<const core::State> state,
                                                    const AppDirs& dirs);

// The OpenAPI UI under "/swagger-ui/{_:.*}" and the document at
// "/openapi.json".
void add_openapi_routes(qy::http::Router& router, std::shared_ptr<const core::OpenApiDoc> doc,
                        std::filesystem::path ui_dir);

}  // namespace quillory::app
