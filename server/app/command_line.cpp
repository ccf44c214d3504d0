#include "server/app/command_line.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "lib/text/text.hpp"
#include "server/cli/grammar.hpp"
#include "server/cli/run.hpp"

namespace quillory::app {

std::optional<int> finish_batch(const BatchResult& result) {
  switch (result.kind) {
    case BatchResult::Kind::serve:
      return std::nullopt;
    case BatchResult::Kind::done:
      return 0;
    case BatchResult::Kind::error:
      std::fputs(failure_line(result.message).c_str(), stderr);
      return 1;
  }
  return 1;
}

std::optional<int> run_command_line(std::span<const std::string> args) {
  auto parsed = Cli::command_line(args);
  if (auto* exit = std::get_if<Cli::Exit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
    std::fflush(stdout);
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  if (!cli.command) return finish_batch({BatchResult::Kind::serve, {}});
  Output out(stdout, stderr);
  auto outcome = run_cli(cli, out);
  // A result that never reached its reader is not a finished run.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int e = errno;
    return finish_batch({BatchResult::Kind::error,
                         fmt::format("write standard output: {}", qy::text::os_error_text(e ? e : EIO))});
  }
  if (!outcome) return finish_batch({BatchResult::Kind::error, outcome.error()});
  return finish_batch({BatchResult::Kind::done, {}});
}

}  // namespace quillory::app
