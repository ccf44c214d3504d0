/*
 * Runs the command line: run shows the usage or passes a verb to TileService::execute, which
 * answers with a JSON value or an error text. The render and compose verbs share a path, in which
 * scan_arguments separates flags from positional words, read_ obtains the text, and the tile or
 * the analysis works on it. The result is printed by run, which also chooses the exit status;
 * serve additionally writes its banner while it runs. The reader is a member, so another one can
 * stand in for read_input.
 */
#include "tessoran/shell/service.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/body.hpp"
#include "lib/text/text.hpp"
#include "tessoran/shell/respond.hpp"
#include "tessoran/tiles/analyse.hpp"
#include "tessoran/tiles/catalogue.hpp"

namespace tessoran {

namespace {

constexpr std::string_view kUsage =
    "tessoran \u2014 pastebin tiles as a YEB plugin and a service\n"
    "\n"
    "  tessoran serve [--bind ADDR] [--port N] [--pastebin URL] [--report PATH]\n"
    "                 [--provenor URL] [--catenox URL] [--rust-worker URL] [--allow-origin LIST]\n"
    "  tessoran list\n"
    "  tessoran render <tile> [--paste-id ID] [--base-path P] [FILE|-]\n"
    "  tessoran status\n"
    "  tessoran compose [--paste-id ID] [--base-path P] [FILE|-]\n"
    "\n"
    "The verbs are the ones ~/yeb-server/src/traits defines, so the same command\n"
    "names work when this plugin is reached through yeb-server's registry.";

void write_out(std::FILE* f, const std::string& s) {
  // Writes by length, so a NUL byte inside the text does not cut it short.
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

std::string_view usage_text() { return kUsage; }

std::expected<Scanned, std::string> scan_arguments(std::span<const std::string> args, std::size_t max_positional) {
  Scanned s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--paste-id" || a == "--base-path") {
      // The flag takes whatever comes next, even something that looks like a flag: "--paste-id
      // --base-path x" sets paste_id to "--base-path" and leaves x positional. Advancing i keeps
      // the value from being scanned again, and a repeated flag keeps its last value.
      std::string value = i + 1 < args.size() ? args[++i] : std::string();
      (a == "--paste-id" ? s.paste_id : s.base_path) = std::move(value);
    } else if (a.size() >= 2 && a.starts_with("--")) {
      // A lone "-" does not start with "--", so it passes on as a positional word, which
      // read_input takes as standard input. A bare "--" is refused here like any other unknown
      // flag; it does not end the flags.
      return std::unexpected("unknown flag: " + a);
    } else if (s.positional.size() >= max_positional) {
      return std::unexpected("unexpected argument: " + a);
    } else {
      s.positional.push_back(a);
    }
  }
  return s;
}

std::expected<std::string, std::string> read_input(const std::optional<std::string>& file) {
  std::string text;
  if (!file || *file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return std::unexpected(std::string("stdin: read failed"));
    // Invalid UTF-8 is refused with its source named; otherwise the damage would surface only
    // later, as replacement characters in the printed JSON.
    if (auto bad = qy::http::utf8_error(text)) return std::unexpected("stdin: " + *bad);
    return text;
  }
  auto read = qy::fs::read_input_file(*file);
  if (!read) return std::unexpected(*file + ": " + read.error());
  if (auto bad = qy::http::utf8_error(*read)) return std::unexpected(*file + ": " + *bad);
  return std::move(*read);
}

// Keep this list in step with the branches of execute: a verb missing here would still run but
// would be absent from the "known" list in the error message.
std::vector<std::string> TileService::commands() const { return {"serve", "list", "render", "status", "compose"}; }

yeb::Outcome TileService::execute(std::string_view verb, std::vector<std::string> args) const {
  // list and status take no words.
  if ((verb == "list" || verb == "status") && !args.empty())
    return std::unexpected("unexpected argument: " + args.front());
  if (verb == "list") return tiles::manifest();
  if (verb == "serve") return serve(args);
  // Built inside this process without contacting a running serve, so it describes the plug-in and
  // not the state of the service.
  if (verb == "status")
    return yeb::Json{{"plugin", kName}, {"status", "up"}, {"tiles", tiles::manifest()["count"]}, {"version", kVersion}};
  if (verb == "render") return render(args);
  if (verb == "compose") return compose(args);
  return std::unexpected("unknown command: " + std::string(verb) + " (known: " + qy::text::join(commands(), ", ") +
                         ")");
}

yeb::Outcome TileService::render(std::span<const std::string> args) const {
  auto s = scan_arguments(args, 2);
  if (!s) return std::unexpected(s.error());
  if (s->positional.empty()) return std::unexpected(std::string("usage: render <tile> [--paste-id ID] [--base-path P] [FILE|-]"));
  const std::string& name = s->positional[0];
  // The tile is looked up before the input is read, so a misspelt name fails at once instead of
  // after waiting for standard input.
  auto tile = tiles::get(name);
  if (!tile) return std::unexpected("no tile named " + name + " (known: " + qy::text::join(tile_names(), ", ") + ")");
  // With only a tile name given, the reader gets no file, which read_input treats like "-".
  auto text = read_(s->positional.size() > 1 ? std::optional<std::string>(s->positional[1]) : std::nullopt);
  if (!text) return std::unexpected(text.error());
  auto html = tile->render(tiles::TileInput{s->paste_id, s->base_path, std::move(*text)});
  if (!html) return std::unexpected(name + ": this body is not a " + name + " tile");
  return yeb::Json{{"html", std::move(*html)}, {"paste_id", s->paste_id}, {"tile", name}, {"version", tile->version()}};
}

yeb::Outcome TileService::compose(std::span<const std::string> args) const {
  auto s = scan_arguments(args, 1);
  if (!s) return std::unexpected(s.error());
  auto text = read_(s->positional.empty() ? std::nullopt : std::optional<std::string>(s->positional[0]));
  if (!text) return std::unexpected(text.error());
  return compose::report_json(compose::analyse(*text, s->paste_id, s->base_path));
}

int run(std::span<const std::string> args) {
  // Having no arguments counts as asking for help, which also guarantees that args[0] and
  // args.begin() + 1 below are valid.
  if (args.empty() || args[0] == "help" || qy::cli::asks_help(args)) {
    write_out(stdout, std::string(kUsage) + "\n");
    return 0;
  }
  TileService service;
  auto out = service.execute(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  if (!out) {
    // Anything still buffered for stdout goes out first, so it appears ahead of the error when
    // both streams share a terminal.
    std::fflush(stdout);
    write_out(stderr, "tessoran: " + out.error() + "\n");
    return 2;
  }
  write_out(stdout, pretty(*out) + "\n");
  return 0;
}

}  // namespace tessoran
