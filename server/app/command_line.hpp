// The command line of the paste server, parsed before anything else: no
// subcommand means "serve"; a subcommand runs its batch job and the process
// ends with the job's result, before any logger or state exists.
//
// Parsing and the runners are in server/cli; this unit parses, runs and
// turns the outcome into the exit status: usage errors 2, batch errors 1
// (also when standard output could not be written), help 0.
// Not thread-safe: call once, from the main thread.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace quillory::app {

// What a batch runner answers.
struct BatchResult {
  enum class Kind { done, serve, error } kind = Kind::serve;
  std::string message;  // for error
};

// The exit status for a batch result, or none when the server should start.
// An error writes one line to standard error: "Error: invalid input: "
// and the message double-quoted.
std::optional<int> finish_batch(const BatchResult& result);

// Parses the arguments (without the program name) and runs the batch
// command they name. None: go on and serve; else the exit status.
std::optional<int> run_command_line(std::span<const std::string> args);

}  // namespace quillory::app
