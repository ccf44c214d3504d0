// One run of the curl program for a request: a private staging directory
// (0700 under TMPDIR, else /tmp; removed with everything in it when the
// stage is destroyed, so on every way out), new files in it (0600, never
// through a link or over an existing file), an optional header file that
// keeps a secret header out of curl's argv, and the run itself with
// standard streams on the null device, a wait limit and a cancel predicate,
// either of which kills curl's whole process group.
//
// Thread-safety: a stage belongs to one request; run_curl and
// curl_error_text are safe from any thread and block their caller until
// curl has ended (at most the wait limit, plus the kill).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/fs.hpp"

namespace harrowell {

class CurlStage {
 public:
  // "{TMPDIR or /tmp}/{prefix}.XXXXXX"; the error names the failed step.
  static std::expected<CurlStage, std::string> create(std::string_view prefix);

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path file(std::string_view name) const { return dir() / std::string(name); }
  // Writes the new file `name` (0600); the error is the system's text.
  std::expected<std::filesystem::path, std::string> write(std::string_view name, std::string_view bytes);
  // Writes the header line into the file "auth-header" and gives curl's
  // two arguments for it: "-H", "@{dir}/auth-header". The line must hold
  // no CR or LF.
  std::expected<std::vector<std::string>, std::string> header_file(std::string_view header);

 private:
  explicit CurlStage(qy::fs::PrivateDir d) : dir_(std::move(d)) {}
  qy::fs::PrivateDir dir_;
};

struct CurlRun {
  std::optional<int> exit_code;  // none when a signal ended curl
  bool timed_out = false;        // the wait limit passed; curl was killed
  bool cancelled = false;        // cancel answered true; curl was killed
};

// curl, looked up in PATH, with exactly `args`. Fails only when it cannot
// be started (the system's text).
std::expected<CurlRun, std::string> run_curl(const std::vector<std::string>& args, std::chrono::milliseconds wait,
                                             std::function<bool()> cancel = {});

// The first `chars` characters of the text curl left in `file` (its
// --stderr); "" when the file is missing, unreadable, a link or not UTF-8.
std::string curl_error_text(const std::filesystem::path& file, std::size_t chars);

}  // namespace harrowell
