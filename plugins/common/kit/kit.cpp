/*
 * Supplies the helpers that deployment plug-ins build their methods from: text conversion,
 * configuration lookup, child processes and paths. A typical run takes its limit from
 * deadline_for, passes it to run_child and reports the resulting Ran through json, which trims
 * both streams with tail. call_yeb_json uses the same run but parses standard output. Failures
 * come back as the error text of a Result.
 */
#include "plugins/common/kit/kit.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/proc/account.hpp"
#include "lib/text/text.hpp"

namespace qy::plugin::kit {

std::string read(const char* s) {
  if (!s) return {};
  return qy::text::utf8_lossy(std::string_view(s));
}

char* answer_ptr(std::string_view text) {
  std::size_t n = 0;
  // The first pass counts the bytes that stay, so the buffer fits exactly: 'a', NUL, 'b' needs
  // three bytes with its terminator.
  for (char c : text)
    if (c != '\0') ++n;
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (!p) return nullptr;
  std::size_t i = 0;
  for (char c : text)
    if (c != '\0') p[i++] = c;
  p[i] = '\0';
  return p;
}

std::string json_error(std::string_view message) { return R"({"ok":false,"error":)" + q(message) + "}"; }

std::string config_string(std::string_view config, std::string_view key, std::string_view fallback) {
  Json parsed = Json::parse(config);
  if (parsed.kind() == Json::Kind::Object) {
    for (const auto& [k, v] : parsed.pairs()) {
      if (k != key) continue;
      if (v.kind() == Json::Kind::Str && !v.text().empty()) return v.text();
      // The first member with this key decides. If it is empty or not a string, a later duplicate
      // is not looked at and the fallback is returned.
      break;
    }
  }
  return std::string(fallback);
}

std::string tail(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A closing line feed starts no further line, so "a\nb\n" with n = 1 gives "b", not an empty
  // text.
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = lf == std::string_view::npos ? text.substr(start) : text.substr(start, lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// std::to_string has no overload for 128-bit integers. Digits come lowest first and go in at the
// front: 120 grows as "0", "20", "120".
std::string decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

std::string Ran::json(std::size_t out_lines, std::size_t err_lines) const {
  return R"({"exit":)" + std::to_string(exit) + R"(,"ms":)" + decimal(ms) + R"(,"stdout":)" +
         q(tail(out, out_lines)) + R"(,"stderr":)" + q(tail(err, err_lines)) + "}";
}

std::chrono::seconds deadline_for(Wait wait, std::string_view config) {
  using std::chrono::seconds;
  seconds base{10};
  switch (wait) {
    // Returns before the configuration is read, so child_timeout_secs cannot change a probe's
    // limit.
    case Wait::probe: return seconds(10);
    case Wait::call: base = seconds(60); break;
    case Wait::vcs: base = seconds(15 * 60); break;
    case Wait::build: base = seconds(30 * 60); break;
    case Wait::stream: base = seconds(60); break;
  }
  std::string v = config_string(config, "child_timeout_secs", "");
  // Five digits are enough for 86400 and keep n at 99999 or less, so the loop cannot overflow. A
  // longer text such as "086400" gives the base value, as do signs and blanks.
  if (v.empty() || v.size() > 5) return base;
  long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return base;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 86400) return base;
  return seconds(n);
}

Result<Ran> run_child(const qy::proc::Command& cmd, std::chrono::seconds deadline, Stream out, Stream err) {
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
  auto setup = [](Stream s, std::size_t& cap, qy::proc::Keep& keep) {
    if (s == Stream::parsed) {
      // One byte beyond the cap is kept so that the check after the run can tell 64 MiB exactly,
      // which passes, from anything longer.
      cap = kParsedCap + 1;
      keep = qy::proc::Keep::head;
    } else {
      cap = kShownCap;
      keep = qy::proc::Keep::tail;
    }
  };
  setup(out, opts.stdout_cap, opts.stdout_keep);
  setup(err, opts.stderr_cap, opts.stderr_keep);
  auto start = std::chrono::steady_clock::now();
  auto ran = qy::proc::run(cmd, opts);
  auto end = std::chrono::steady_clock::now();
  if (!ran) return std::unexpected(ran.error());
  auto over = [](Stream s, const qy::proc::Captured& c) {
    return s == Stream::parsed && (c.truncated || c.bytes.size() > kParsedCap);
  };
  // A cut-off parsed stream must not reach a parser as if it were complete, so the whole run
  // fails, whatever the exit code.
  if (over(out, ran->out) || over(err, ran->err)) {
    std::string name = std::filesystem::path(cmd.program).filename().string();
    return std::unexpected(name + " output over 64 MiB");
  }
  Ran r;
  r.ms = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  r.out = qy::text::utf8_lossy(ran->out.bytes);
  r.err = qy::text::utf8_lossy(ran->err.bytes);
  // A timeout or cancellation gives -1 even when the child left an exit code, so callers that test
  // for zero see a failure.
  if (ran->timed_out || ran->cancelled || !ran->status.code) {
    r.exit = -1;
  } else {
    r.exit = *ran->status.code;
  }
  if (ran->timed_out) {
    // The notice gets a line of its own: "abc" becomes "abc\ntimed out after 60 s", and tail with
    // n = 1 then returns just the notice.
    if (!r.err.empty() && r.err.back() != '\n') r.err.push_back('\n');
    r.err += "timed out after " + std::to_string(deadline.count()) + " s";
  }
  return r;
}

Result<Json> call_yeb_json(std::string_view target, std::string_view method, std::chrono::seconds deadline) {
  std::string head = "yeb invoke " + std::string(target) + " " + std::string(method);
  qy::proc::Command cmd("yeb", {"invoke", std::string(target), std::string(method), "{}"});
  cmd.search_path = true;
  auto ran = run_child(cmd, deadline, Stream::parsed, Stream::shown);
  if (!ran) return std::unexpected(head + ": " + ran.error());
  // Checked before parsing, so a failed child is reported by its standard error. A timeout also
  // lands here with exit -1, and its notice is part of the message.
  if (ran->exit != 0) return std::unexpected(head + " failed: " + std::string(qy::text::trim(ran->err)));
  Json v = Json::parse(ran->out);
  if (v.is_error()) return std::unexpected(head + " returned non-JSON: " + v.text());
  return v;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!qy::text::is_valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

std::string home_dir() {
  if (auto h = env_text("HOME"); h && !h->empty()) return *h;
  auto account = qy::proc::account_home();
  return account.empty() ? std::string("/") : account;
}

std::string join_path(std::string_view base, std::string_view rel) {
  return (std::filesystem::path(base) / std::filesystem::path(rel)).string();
}

bool is_regular_file(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts as one; a path that cannot be
  // examined gives false.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qy::plugin::kit
