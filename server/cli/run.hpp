// The batch runners of the command line and the dispatcher that picks one.
// A runner prints its results through Output and answers finished or a
// failure text; it never chooses an exit status. One batch thread.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "server/cli/grammar.hpp"

namespace quillory {

// Where a batch run writes: the process's streams, or (tests) two strings.
class Output {
 public:
  Output() = default;  // collects into out() and err()
  Output(std::FILE* out, std::FILE* err) : out_file_(out), err_file_(err) {}
  void print(std::string_view text);  // standard output
  void warn(std::string_view text);   // standard error
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  std::FILE* out_file_ = nullptr;
  std::FILE* err_file_ = nullptr;
  std::string out_, err_;
};

enum class Outcome { no_subcommand, finished };
using RunOutcome = std::expected<Outcome, std::string>;

RunOutcome run_cli(const Cli& cli, Output& out);

// The one standard-error line of a failed run: "Error: invalid input: "
// and the failure text double-quoted, with quotes, backslashes and control
// characters escaped (bytes that are not UTF-8 become U+FFFD), so a text
// holding a line feed still ends in one line.
std::string failure_line(std::string_view text);

RunOutcome run_cids_cli(const CidsArgs& args, Output& out);
RunOutcome run_cid_collect_cli(const CidCollectArgs& args, Output& out);
RunOutcome run_import_refs_cli(const ImportRefsArgs& args, Output& out);
RunOutcome run_rename_allm_pastes_cli(const RenameAllmPastesArgs& args, Output& out);

// The destination spool of import-refs and seed-web-tiles: --spool, else
// UUCP_SPOOL; a blank or non-UTF-8 value counts as unset, so a blank
// setting can never mean the root directory.
std::expected<std::string, std::string> destination_spool(const std::optional<std::string>& option);

}  // namespace quillory
