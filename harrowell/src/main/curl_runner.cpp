/*
 * Runs curl for one request and brings back what can be known of the run. The caller creates a
 * stage, writes files into it, puts the arguments from header_file into curl's list and calls
 * run_curl. Since curl's own streams are discarded, its error message has to go to a file by way
 * of --stderr, which curl_error_text then reads. That must happen while the stage still exists, if
 * the file lies in it.
 */
#include "harrowell/src/main/curl_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace harrowell {

namespace {

// The name is fixed, so a stage can hold one header file; a second header_file call fails because
// the file exists.
constexpr std::string_view kHeaderFile = "auth-header";

// Closes on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<CurlStage, std::string> CurlStage::create(std::string_view prefix) {
  auto d = qy::fs::PrivateDir::create(prefix);
  if (!d) return std::unexpected(d.error());
  return CurlStage(std::move(*d));
}

std::expected<std::filesystem::path, std::string> CurlStage::write(std::string_view name, std::string_view bytes) {
  std::filesystem::path p = file(name);
  // O_EXCL also refuses a link planted at the name.
  auto made = qy::fs::create_exclusive(p, bytes, 0600);
  if (!made) return std::unexpected(made.error());
  // An existing file is reported as an outcome and not as an error, so it is turned into the
  // system's text for EEXIST here.
  if (*made == qy::fs::CreateOutcome::already_exists) return std::unexpected(qy::text::os_error_text(EEXIST));
  return p;
}

std::expected<std::vector<std::string>, std::string> CurlStage::header_file(std::string_view header) {
  // A line break would let the rest be read as a second header.
  if (header.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(std::string("a header holds a line break"));
  auto p = write(kHeaderFile, std::string(header) + "\n");
  if (!p) return std::unexpected(p.error());
  // The "@" makes curl read the header from the file, so its argument list shows a path and not
  // the header.
  return std::vector<std::string>{"-H", "@" + p->string()};
}

std::expected<CurlRun, std::string> run_curl(const std::vector<std::string>& args, std::chrono::milliseconds wait,
                                             std::function<bool()> cancel) {
  Fd null{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  // A negative descriptor is also what Fd's destructor skips, so nothing is closed here.
  if (null.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  qy::proc::Command cmd("curl", args);
  cmd.search_path = true;
  qy::proc::RunOptions opts;  // stdin: the null device
  opts.stdout_fd = null.fd;
  opts.stderr_fd = null.fd;
  opts.timeout = wait;
  opts.cancel = std::move(cancel);
  auto out = qy::proc::run(cmd, opts);
  if (!out) return std::unexpected(out.error());
  CurlRun r;
  // A non-zero exit of curl is a result, not an error, so callers must look at exit_code as well
  // as at the returned value.
  r.exit_code = out->status.code;
  r.timed_out = out->timed_out;
  r.cancelled = out->cancelled;
  return r;
}

std::string curl_error_text(const std::filesystem::path& file, std::size_t chars) {
  // Four bytes per character at most, and one more character that may be
  // cut by the limit.
  const std::size_t limit = chars * 4 + 4;
  auto bytes = qy::fs::read_regular_prefix(file, limit);
  if (!bytes) return "";
  std::string_view t = *bytes;
  // A full buffer may end inside a character. Stepping back over continuation bytes and then one
  // lead byte drops the last character, whole or not. For chars = 1 the limit is 8 bytes; in UTF-8
  // at most 4 are dropped, and the 4 left still hold one character.
  if (t.size() == limit) {
    std::size_t end = t.size();
    while (end > 0 && (static_cast<unsigned char>(t[end - 1]) & 0xC0) == 0x80) --end;
    if (end > 0) --end;
    t = t.substr(0, end);
  }
  // Checked after the trim, so a character cut by the limit does not make the whole text count as
  // invalid.
  if (!qy::text::is_valid_utf8(t)) return "";
  return std::string(qy::text::cut_chars(t, chars));
}

}  // namespace harrowell
