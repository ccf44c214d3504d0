/*
 * Turns the program's arguments into the work of one verb and an exit status. The run function
 * parses the words, settles the telemetry path, refuses options and values the verb cannot use,
 * and then dispatches. The split and verify verbs read their text through read_input, hand it on
 * and print a JSON record, while stats and model work from the loaded log. Records go to standard
 * output and diagnostics to standard error, so the output can be piped. The refusal check has to
 * come before dispatch, because split_verb unwraps the chunk size without testing it.
 */
#include "catenox/cli.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "catenox/model.hpp"
#include "catenox/service.hpp"
#include "catenox/split.hpp"
#include "lib/cli/start.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

namespace catenox::cli {

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Writes by length, so a NUL byte does not end the text, and flushes at once, which keeps standard
// output and standard error in order when both reach one terminal.
void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

std::expected<std::string, std::string> read_stdin() {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that calls for another read, not
    // for an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(qy::text::last_os_error());
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Index 0 is the verb's own name, so its first argument is at 1. The pointer aims into f and is
// good only while f lives; null means the word was not given.
const std::string* positional(const qy::cli::Flags& f, std::size_t i) {
  return i < f.positional.size() ? &f.positional[i] : nullptr;
}

// Status 2 means the input could not be read; status 1 means the split ran and its record, printed
// all the same, is not ok.
int split_verb(const qy::cli::Flags& f, const std::filesystem::path& log) {
  const std::string* src = positional(f, 1);
  auto text = read_input(src ? std::optional<std::string>(*src) : std::nullopt);
  if (!text) {
    put(stderr, "catenox: " + text.error() + "\n");
    return 2;
  }
  SplitReq req;
  req.text = std::move(*text);
  // The result is dereferenced untested: refused has already parsed the same value and ended the
  // run if it was no number.
  if (const std::string* size = f.get("chunk-size")) req.chunk_size = *qy::cli::number_setting("--chunk-size", *size);
  if (const std::string* label = f.get("label")) req.label = *label;
  if (const std::string* ecc = f.get("ecc")) req.ecc = *ecc;
  req.qr = !f.has("no-qr");
  SplitOut out = do_split(req, log);
  put(stdout, split_out_record().write_pretty(out) + "\n");
  return out.ok ? 0 : 1;
}

int verify_verb(const qy::cli::Flags& f) {
  const std::string* src = positional(f, 1);
  auto text = read_input(src ? std::optional<std::string>(*src) : std::nullopt);
  if (!text) {
    put(stderr, "catenox: " + text.error() + "\n");
    return 2;
  }
  // Text that is not an array of strings ends here with status 2; defects in the chunks themselves
  // are found by chain::verify and end in status 1.
  auto chunks = qy::json::read_as<std::vector<std::string>>(*text);
  if (!chunks) {
    put(stderr, "catenox: verify wants a JSON array of chunk texts: " + chunks.error() + "\n");
    return 2;
  }
  std::optional<std::string> root;
  if (const std::string* r = f.get("root")) root = *r;
  chain::Verify v = chain::verify(*chunks, root);
  put(stdout, verify_record().write_pretty(v) + "\n");
  return v.ok ? 0 : 1;
}

}  // namespace

qy::cli::Flags flags(const std::vector<std::string>& args) { return qy::cli::Flags::parse(args); }

std::expected<std::string, std::string> read_input(const std::optional<std::string>& source) {
  if (!source || *source == "-") {
    auto text = read_stdin();
    if (!text) return std::unexpected("stdin: " + text.error());
    // Checked on the complete input, since a multi-byte character may straddle two reads of the
    // buffer.
    if (!qy::text::is_valid_utf8(*text)) return std::unexpected("stdin: " + std::string(kNotUtf8));
    return text;
  }
  auto text = qy::fs::read_input_file(*source);
  if (!text) return std::unexpected(*source + ": " + text.error());
  if (!qy::text::is_valid_utf8(*text)) return std::unexpected(*source + ": " + std::string(kNotUtf8));
  return text;
}

namespace {

// Each verb's options, and how many words it takes with its own name.
struct Verb {
  std::string_view name;
  std::vector<std::string_view> options;
  std::size_t words;
};

// The word count includes the verb, so split with one file passes and a second file is stray. The
// help words have no row and so get no option check.
const std::vector<Verb>& verbs() {
  static const std::vector<Verb> table = {
      {"serve", {"telemetry", "bind", "port"}, 1},
      {"split", {"telemetry", "chunk-size", "label", "ecc", "no-qr"}, 2},
      {"verify", {"telemetry", "root"}, 2},
      {"stats", {"telemetry"}, 1},
      {"model", {"telemetry"}, 1},
  };
  return table;
}

// A word or option the verb has no use for, or a value it cannot use.
std::optional<std::string> refused(const Verb& verb, const qy::cli::Flags& f) {
  // Runs first, so an option the verb does not list is turned away before its value is looked at.
  if (auto stray = qy::cli::unused(f, verb.options, verb.words)) return *stray;
  if (const std::string* size = f.get("chunk-size"))
    if (auto n = qy::cli::number_setting("--chunk-size", *size); !n)
      return qy::cli::refusal("--chunk-size", *size, "not a whole number", "a whole number of bytes (held within 32 to 2000)");
  if (const std::string* ecc = f.get("ecc")) {
    // Upper case serves this test only; split_verb passes the level on as it was typed.
    const std::string level = qy::text::ascii_upper(*ecc);
    if (level != "L" && level != "M" && level != "Q" && level != "H")
      return qy::cli::refusal("--ecc", *ecc, "no such level", "L, M, Q or H, in either case");
  }
  return std::nullopt;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const qy::cli::Flags f = flags(args);
  // Resolved once, before the verb.
  const std::filesystem::path log = f.has("telemetry") ? std::filesystem::path(*f.get("telemetry"))
                                                       : telemetry::default_path();
  // With no positional word the verb is serve. A help request replaces even a named verb, so no
  // input is read for it.
  std::string word = "serve";
  if (qy::cli::asks_help(args)) word = "--help";
  else if (!f.positional.empty()) word = f.positional.front();

  // A word without a row leaves the loop unrefused and meets the help test or the unknown-command
  // error below.
  for (const Verb& v : verbs()) {
    if (v.name != word) continue;
    if (auto why = refused(v, f)) {
      put(stderr, "catenox: error: " + *why + "\n");
      return 2;
    }
  }
  if (word == "serve") return service::serve(f, log);
  if (word == "split") return split_verb(f, log);
  if (word == "verify") return verify_verb(f);
  if (word == "stats" || word == "model") {
    auto events = telemetry::load(log);
    // Which file was read goes to standard error, so a count of 0 is not
    // taken for an empty log when the log is elsewhere.
    std::error_code ec;
    // The overload with an error code does not throw; a query that fails yields false and is
    // reported as no telemetry.
    if (!std::filesystem::exists(log, ec))
      put(stderr, "catenox: no telemetry at " + log.string() +
                      " (nothing written there yet): 0 events; name the log with --telemetry, QR_TELEMETRY or "
                      "ZEZEZEDAV_TELEMETRY\n");
    else
      put(stderr, "catenox: read " + std::to_string(events.size()) + " events from " + log.string() + "\n");
    auto agg = telemetry::aggregate(events);
    nlohmann::json j = word == "stats" ? telemetry::to_json(agg) : model::to_json(model::build(events, agg));
    put(stdout, qy::json::dump(j, qy::json::Style::pretty) + "\n");
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    put(stdout, std::string(kUsage) + "\n");
    return 0;
  }
  put(stderr, "catenox: unknown command " + qy::text::debug_quoted(word) + "\n" + std::string(kUsage) + "\n");
  return 2;
}

}  // namespace catenox::cli
