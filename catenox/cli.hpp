// The command line: the option walk, the input of split and verify, the
// six verbs and their exit statuses (0 ok, 1 a failed split or
// verification, 2 usage and input errors).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.hpp"

namespace catenox::cli {

inline constexpr std::string_view kUsage =
    "catenox \u2014 text into hash-chained QR symbols\n"
    "\n"
    "  catenox serve [--bind ADDR] [--port N] [--telemetry PATH]\n"
    "  catenox split [FILE|-] [--chunk-size N] [--label L] [--ecc M] [--no-qr]\n"
    "  catenox verify FILE|- [--root HASH]     (FILE is a JSON array of chunk texts)\n"
    "  catenox stats | model                   (over the telemetry file)\n"
    "\n"
    "HTTP: POST /split /verify, GET /stats /model /viz.svg /health, POST /split.html\n";

// Every "--name" an option ("--name=value", or the next argument as its
// value), the later one winning; everything else positional.
qy::cli::Flags flags(const std::vector<std::string>& args);

// The whole of a file, or of standard input for none or "-"; it must be
// UTF-8. Errors: "stdin: {why}" or "{path}: {why}".
std::expected<std::string, std::string> read_input(const std::optional<std::string>& source);

// Runs the verb of the arguments (after the program name); the exit status.
int run(const std::vector<std::string>& args);

}  // namespace catenox::cli
