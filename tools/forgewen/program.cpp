/*
 * Runs one build from the command line: checks the arguments, fills in defaults, makes sure the
 * workspace is a directory, then creates the runner, builds and writes the two record files. Each
 * step starts only if the one before it succeeded; a failure is reported to err and gives status
 * 1. The summary is printed last, so seeing it means both files were written.
 */
#include "tools/forgewen/program.hpp"

#include <filesystem>

#include "tools/hoardel/program.hpp"
#include "tools/hoardel/report.hpp"

namespace forgewen {

std::string_view usage_text() {
  return "usage: forgewen [CACHE_ROOT [BUILD_ROOT [WORKSPACE]]]\n"
         "\n"
         "Builds every crate under WORKSPACE (.) with `cargo build --release`, one after\n"
         "another, and keeps the programs in the content cache CACHE_ROOT (.hoardel);\n"
         "artifacts, build-events.jsonl and crate-states.json go to BUILD_ROOT\n"
         "(.forgewen). A crate whose sources did not change since its last build is\n"
         "taken from the cache without cargo. Everything is reported on stderr.\n";
}

int run_program(const std::vector<std::string>& args, std::ostream& err, std::chrono::milliseconds cargo_deadline) {
  // An argument no reading takes is a usage error (2), as in every program here.
  if (auto bad = hoardel::invalid_argument_message(args, 3); !bad.empty()) {
    err << bad << std::flush;
    return 2;
  }
  // The fallback applies only when the position is absent.
  auto arg = [&](std::size_t i, const char* fallback) { return i < args.size() ? args[i] : std::string(fallback); };
  const std::string cache_root = arg(0, ".hoardel");
  const std::string build_root = arg(1, ".forgewen");
  const std::string workspace = arg(2, ".");
  auto failed = [&](const hoardel::Error& e) {
    err << hoardel::report(e) << std::flush;
    return 1;
  };

  // A workspace that is not there would build nothing and report success.
  std::error_code ec;
  // The error_code overloads report failure through ec instead of throwing, so a bad path ends in
  // the report below.
  if (!std::filesystem::is_directory(workspace, ec)) {
    const bool there = std::filesystem::exists(workspace, ec);
    return failed(hoardel::Error{"read workspace " + hoardel::quoted_path(workspace),
                                 {there ? "Not a directory (os error 20)" : "No such file or directory (os error 2)"}});
  }
  auto runner = build_runner::BuildRunner::create(cache_root, build_root);
  if (!runner) return failed(runner.error());
  // Must be set before build_all, since run_cargo reads it for each crate it builds.
  runner->cargo_deadline = cargo_deadline;
  auto built = runner->build_all(workspace);
  if (!built) return failed(built.error());
  const std::string events_path = build_root + "/build-events.jsonl";
  const std::string states_path = build_root + "/crate-states.json";
  // Reached only after a complete build: when a crate fails, the recorded events are not written.
  if (auto r = runner->write_events(events_path); !r) return failed(r.error());
  if (auto r = runner->write_crate_states(states_path); !r) return failed(r.error());

  std::string out = "flurn build complete: " + std::to_string(built->size()) +
                    (built->size() == 1 ? " crate built\n" : " crates built\n");
  for (const auto& [name, path] : *built) out += "  " + name + " -> " + hoardel::quoted_path(path) + "\n";
  out += "events -> " + events_path + "\n";
  out += "crate states -> " + states_path + "\n";
  err << out << std::flush;
  return 0;
}

}  // namespace forgewen
