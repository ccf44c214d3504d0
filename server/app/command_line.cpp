#include "server/app/command_line.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "server/reading/share.hpp"

namespace quillory::app {
namespace {

constexpr const char* kUsage = "Usage: quillory [COMMAND]\n\nCommands:\n  test-share-menu\n";

BatchResult run_test_share_menu() {
  if (auto ok = share::run_share_menu_test(); !ok) return {BatchResult::Kind::error, ok.error()};
  fmt::print("share menu test passed\n");
  return {BatchResult::Kind::done, {}};
}

}  // namespace

std::optional<int> finish_batch(const BatchResult& result) {
  switch (result.kind) {
    case BatchResult::Kind::serve:
      return std::nullopt;
    case BatchResult::Kind::done:
      return 0;
    case BatchResult::Kind::error:
      fmt::print(stderr, "Error: {}\n", result.message);
      return 1;
  }
  return 1;
}

std::optional<int> run_command_line(std::span<const std::string> args) {
  // Only the share-menu self-test is here yet. The batch commands replace this parser with
  // their command-line definition (usage errors: status 2) and pass the
  // parsed line to their runner: return finish_batch(run_cli(parsed)).
  if (!args.empty()) {
    const std::string& first = args.front();
    if (first == "-h" || first == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (first == "test-share-menu" && args.size() == 1) return finish_batch(run_test_share_menu());
    if (first.starts_with("-"))
      fmt::print(stderr, "error: unexpected argument '{}' found\n\n{}\nFor more information, try '--help'.\n",
                 first, kUsage);
    else
      fmt::print(stderr, "error: unrecognized subcommand '{}'\n\n{}\nFor more information, try '--help'.\n",
                 first, kUsage);
    return 2;
  }
  return finish_batch(BatchResult{BatchResult::Kind::serve, {}});
}

}  // namespace quillory::app
