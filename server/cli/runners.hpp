// The batch runners that split, list archives, split through a paste
// server and seed web tiles. Each prints through Output and answers
// finished or a failure text; a failed run prints nothing on standard
// output. One batch thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/cli/grammar.hpp"
#include "server/cli/run.hpp"

namespace quillory {

// Reads the text from `in` when the input is absent or "-".
RunOutcome run_split_cli(const SplitArgs& args, Output& out, std::FILE* in = stdin);
RunOutcome run_archive_cli(const ArchiveArgs& args, Output& out);
RunOutcome run_split_url_cli(const SplitUrlArgs& args, Output& out);
RunOutcome run_seed_web_tiles_cli(const SeedWebTilesArgs& args, Output& out);

// "mem {label}: {KB} KB" on standard error, from the VmRSS line of the
// status file; nothing when it cannot be read.
void print_mem(Output& out, std::string_view label, const char* status_path = "/proc/self/status");
// The VmRSS figure of a status text, as the kernel wrote it.
std::optional<std::uint64_t> resident_kb(std::string_view status_text);

// The two addresses split-url reads, derived from a paste's split or
// paste address.
struct SplitUrlTargets {
  std::string raw;    // "{site}/pastebin/raw/{id}"
  std::string split;  // "{site}/pastebin/api/split"
};
std::expected<SplitUrlTargets, std::string> split_url_targets(std::string_view url);
// What split-url prints for the server's answer text (read strictly): the
// whole answer as pretty JSON, or the summary line and the first three
// chunks, each cut to 1000 characters.
std::expected<std::string, std::string> split_url_report(std::string_view url, const SplitUrlTargets& targets,
                                                         std::string_view answer_text, bool json);

// "tile" first, then the tags in order, each once.
std::vector<std::string> seed_keywords(const std::vector<std::string>& tags);

}  // namespace quillory
