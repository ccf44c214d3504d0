// The command line parsed and run in this process, for the runner tests.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "server/cli/grammar.hpp"
#include "server/cli/run.hpp"

namespace quillory::testing {

// Runs the leading words (the subcommand) and then args; a help or usage
// exit comes back as the failure "usage: " and its text.
inline RunOutcome run_words(std::vector<std::string> words, const std::vector<std::string>& args, Output& out) {
  words.insert(words.end(), args.begin(), args.end());
  auto parsed = Cli::command_line(words);
  if (auto* e = std::get_if<Cli::Exit>(&parsed)) return std::unexpected("usage: " + e->text);
  return run_cli(std::get<Cli>(parsed), out);
}

}  // namespace quillory::testing
