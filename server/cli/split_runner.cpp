/*
 * Runs the local split: reads text from a file or stream, settles the split settings, cuts the
 * text into chunks and prints them as JSON or as a listing. Input is held to a byte cap and must
 * be valid UTF-8 before any splitting. Memory figures go to standard error between the steps, so
 * they do not mix with the result on standard output.
 */
#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/archives/split_profiles.hpp"
#include "server/archives/splitter.hpp"
#include "server/cli/runners.hpp"
#include "server/core/bounds.hpp"

namespace quillory {
namespace {

std::expected<std::string, std::string> read_stream(std::FILE* in, std::uint64_t cap) {
  std::string text;
  char buf[65536];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, in);
    // Checked before the append, so the text never grows past the cap. Input of exactly cap bytes
    // is accepted; one byte more is refused.
    if (text.size() + n > cap) return std::unexpected(fmt::format("input is larger than {} bytes", cap));
    text.append(buf, n);
    // fread returns less than asked only at end of file or on an error, and ferror tells the two
    // apart. EIO stands in when errno is 0, so the message cannot read as success.
    if (n < sizeof buf) {
      if (std::ferror(in)) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
      break;
    }
  }
  return text;
}

std::expected<std::string, std::string> read_input(const std::optional<std::string>& input, std::FILE* in) {
  const std::uint64_t cap = core::bounds().input;
  const bool stream = !input || *input == "-";
  auto text = stream ? read_stream(in, cap) : qy::fs::read_input_file(*input, cap);
  // A file that does not read is named, so the line says which one.
  if (!text) return std::unexpected(stream ? text.error() : qy::cli::shown(*input) + ": " + text.error());
  if (!qy::text::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

// For a line "VmRSS:   1234 kB" the result is 1234; the unit is not looked at. The first VmRSS
// line decides: if its figure is missing or does not parse, later lines are not tried.
std::optional<std::uint64_t> resident_kb(std::string_view status) {
  while (!status.empty()) {
    auto nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    // Moves on to the next line before any test, so the continue below cannot loop on the same
    // line.
    status = nl == std::string_view::npos ? std::string_view{} : status.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("VmRSS:")) continue;
    // The second white-space-separated token: the first is "VmRSS:".
    std::string_view rest = line.substr(6);
    auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest = rest.substr(start);
    std::string_view token = rest.substr(0, rest.find_first_of(" \t"));
    auto v = qy::text::parse_unsigned<std::uint64_t>(token);
    if (!v) return std::nullopt;
    return *v;
  }
  return std::nullopt;
}

// Purely informative: an unreadable status file or a missing figure is passed over in silence and
// never affects the run.
void print_mem(Output& out, std::string_view label, const char* status_path) {
  auto status = qy::fs::read_file(status_path, std::size_t{1} << 20);
  if (!status) return;
  if (auto kb = resident_kb(*status)) out.warn(fmt::format("mem {}: {} KB\n", label, *kb));
}

RunOutcome run_split_cli(const SplitArgs& a, Output& out, std::FILE* in) {
  auto text = read_input(a.input, in);
  if (!text) return std::unexpected(text.error());
  print_mem(out, "after read_input");
  if (qy::text::trim(*text).empty()) return std::unexpected(std::string("empty input"));

  // Settings are layered: these defaults, then the profile's four values, then single options. A
  // profile given with an overlap option of 0 ends with overlap 0, because an optional holding 0
  // still counts as given.
  std::uint64_t chunk_size = 102400, overlap = 0;
  model::SplitUnit unit = model::SplitUnit::byte;
  model::SplitMode mode = model::SplitMode::word;
  if (a.profile) {
    auto p = model::SplitProfile::find_preset(*a.profile);
    if (!p) return std::unexpected("unknown profile: " + *a.profile);
    chunk_size = p->chunk_size;
    overlap = p->overlap;
    unit = p->unit;
    mode = p->split_mode;
  }
  if (a.chunk_size) chunk_size = *a.chunk_size;
  if (a.overlap) overlap = *a.overlap;
  if (a.unit) unit = *a.unit;
  if (a.split_mode) mode = *a.split_mode;
  print_mem(out, "after resolve_split_config");

  // Splitting comes first and overlap is added to the finished chunks, so a chunk may end up
  // larger than chunk_size. Both calls need the same unit and mode.
  auto chunks = splitter::apply_overlap(splitter::split_text(*text, chunk_size, unit, mode), overlap, unit, mode);
  const std::uint64_t total_size = text->size();
  const std::uint64_t words = splitter::word_count(*text);
  const std::uint64_t tokens = splitter::token_estimate(words);

  if (a.json) {
    nlohmann::json j;
    j["chunk_size"] = chunk_size;
    j["chunks"] = chunks.size();
    j["contents"] = chunks;
    j["estimated_tokens"] = tokens;
    j["overlap"] = overlap;
    j["profile"] = a.profile ? nlohmann::json(*a.profile) : nlohmann::json(nullptr);
    j["split_mode"] = std::string(model::mode_name(mode));
    j["total_size"] = total_size;
    j["unit"] = std::string(model::unit_name(unit));
    j["word_count"] = words;
    // The JSON value now has its own copy of the chunks, so this one is released before dump
    // builds yet another. The chunk count was taken above, while the vector was still full.
    chunks.clear();
    chunks.shrink_to_fit();
    print_mem(out, "after build json payload");
    out.print(qy::json::dump(j, qy::json::Style::pretty) + "\n");
  } else {
    const std::size_t n = chunks.size();
    std::string listing = fmt::format(
        "unit: {} | chunk_size: {} | overlap: {} | split_mode: {} | profile: {} | chunks: {} | words: {} | "
        "est_tokens: {}\n",
        model::unit_name(unit), chunk_size, overlap, model::mode_name(mode), a.profile ? *a.profile : "custom", n,
        words, tokens);
    for (std::size_t i = 0; i < n; ++i) {
      listing += fmt::format("\n===== chunk {} / {} =====\n", i + 1, n);
      listing += chunks[i];
      // Ends each chunk with a line feed, so the next header starts on a line of its own. Chunks
      // that already end in one get no second.
      if (chunks[i].empty() || !chunks[i].ends_with('\n')) listing += '\n';
    }
    out.print(listing);
  }
  print_mem(out, "before return");
  return Outcome::finished;
}

}  // namespace quillory
