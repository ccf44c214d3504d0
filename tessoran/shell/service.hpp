// The program's plug-in face: the five verbs, their argument scan and the
// usage text. One TileService value serves the command line and the verb
// table at "/api/yeb/verbs".
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessoran/yeb/yeb.hpp"

namespace tessoran {

// The nine usage lines joined by line feeds (no final one).
std::string_view usage_text();

// What render and compose take from their arguments.
struct Scanned {
  std::string paste_id;
  std::string base_path;
  std::vector<std::string> positional;
};
// Left to right, stopping at the first error: "--paste-id" and
// "--base-path" take the next argument (empty when none); another "--x" is
// "unknown flag: --x"; the rest is positional, at most `max_positional`
// ("unexpected argument: {}" beyond).
std::expected<Scanned, std::string> scan_arguments(std::span<const std::string> args, std::size_t max_positional);

// Reads the input of render and compose: standard input for none or "-",
// else the file; UTF-8 or an error ("stdin: …", "{FILE}: …").
using InputReader = std::function<std::expected<std::string, std::string>(const std::optional<std::string>& file)>;
std::expected<std::string, std::string> read_input(const std::optional<std::string>& file);

class TileService final : public yeb::YebPlugin {
 public:
  static constexpr std::string_view kName = "tessoran";
  static constexpr std::string_view kVersion = "0.1.0";

  TileService() = default;
  // Tests hand in a reader that records whether input was read.
  explicit TileService(InputReader reader) : read_(std::move(reader)) {}

  std::string_view name() const override { return kName; }
  std::string_view version() const override { return kVersion; }
  std::vector<std::string> commands() const override;
  yeb::Outcome execute(std::string_view verb, std::vector<std::string> args) const override;

  // The HTTP service; answers when serving ends.
  yeb::Outcome serve(const std::vector<std::string>& args) const;

 private:
  yeb::Outcome render(std::span<const std::string> args) const;
  yeb::Outcome compose(std::span<const std::string> args) const;
  InputReader read_ = read_input;
};

// The program entry after the program name: usage, or one verb's answer
// printed (pretty JSON on stdout, or "tessoran: {error}" on stderr with 2).
int run(std::span<const std::string> args);

}  // namespace tessoran
