#include "queravel/base/conf.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"

namespace queravel::conf {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : s;
}

std::string strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

Path root() {
  if (auto r = qy::cli::process_env("QUERAVEL_ROOT")) return Path(*r);
  if (auto h = qy::cli::process_env("HOME")) return Path(*h) / "projects/dazu";
  return Path(".");
}

Path report_dir() { return root() / "tasks/2026-11-24-repo-activity-trace"; }
Path queue_dir() { return root() / "tasks/2026-11-24-mcp-rust-update-queue"; }
Path watch_dir() { return root() / "data/repo-watch"; }

std::optional<std::string> token_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = qy::text::trim(line);
    if (line.starts_with("GITHUB_TOKEN=")) {
      std::string v = strip_quotes(qy::text::trim(line.substr(13)));
      if (v.empty()) return std::nullopt;
      return v;
    }
    if (nl == text.size()) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> token() {
  if (auto t = qy::cli::process_env("GITHUB_TOKEN")) {
    const std::string_view v = qy::text::trim(*t);
    if (!v.empty()) return std::string(v);
  }
  const Path base = qy::cli::process_env("HOME").value_or("/");
  const Path file = base / ".config/github-actions-api.env";
  // The file is small; a cap keeps a stray large file from being read whole.
  if (auto text = qy::fs::read_file(file, 1u << 20); text && qy::text::is_valid_utf8(*text)) {
    if (auto t = token_line(*text)) return *t;
  }
  qy::proc::Command cmd("sudo", {"-n", "sed", "-n", "s/^GITHUB_TOKEN=//p", file.string()});
  cmd.search_path = true;
  qy::proc::RunOptions ro;
  ro.timeout = std::chrono::seconds(10);
  ro.stdout_cap = 1u << 20;
  ro.stderr_cap = 64u << 10;
  if (auto out = qy::proc::run(cmd, ro); out && !out->timed_out) {
    const std::string text = qy::text::utf8_lossy(out->out.bytes);
    std::string_view first = text;
    if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
    std::string v = strip_quotes(qy::text::trim(first));
    if (!v.empty()) return v;
  }
  return std::unexpected(fmt::format(
      "no GITHUB_TOKEN in env or {} (and `sudo -n` could not read it)", file.string()));
}

std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d) {
  return qy::text::days_from_civil(y, m, d);
}

std::string date_of(std::int64_t seconds) { return qy::text::civil_date_of_seconds(seconds); }

std::string today() { return date_of(now_seconds()); }

std::string now_iso() { return iso_of(now_seconds()); }

std::string iso_of(std::int64_t s) {
  const std::int64_t sod = s - floor_div(s, 86400) * 86400;
  return fmt::format("{}T{:02}:{:02}:{:02}Z", date_of(s), sod / 3600, (sod % 3600) / 60, sod % 60);
}

std::optional<std::int64_t> parse_ts(std::string_view t) {
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  auto field = [&](std::size_t at, std::size_t n) -> std::optional<std::int64_t> {
    std::string_view f = t.substr(at, n);
    bool neg = false;
    if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
      neg = f[0] == '-';
      f.remove_prefix(1);
    }
    if (f.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : f) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
  };
  const auto y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2),
             mi = field(14, 2), s = field(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // A negative month or day wraps as the unsigned arithmetic would.
  const std::int64_t days = days_from_civil(*y, static_cast<std::uint32_t>(*mo),
                                            static_cast<std::uint32_t>(*d));
  return days * 86400 + *h * 3600 + *mi * 60 + *s;
}

bool is_calendar_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  const int y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  const int m = (t[5] - '0') * 10 + (t[6] - '0');
  const int d = (t[8] - '0') * 10 + (t[9] - '0');
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= len[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace queravel::conf
