#include "provenor/build.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "provenor/runner.hpp"

namespace qy::provenor {

namespace {

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t size_or_zero(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The file's bytes when it holds exactly `expected`; reads no more than that.
bool holds_exactly(const std::filesystem::path& p, std::string_view expected) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::string bytes(expected.size() + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return false;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes == expected;
}

std::string path_text(const std::filesystem::path& p) { return qy::text::utf8_lossy(p.string()); }

}  // namespace

std::string build_key(std::string_view source) {
  std::string bytes(source);
  bytes.push_back(static_cast<char>(0xFF));
  std::array<std::uint8_t, 16> zero{};
  std::uint64_t h = qy::crypto::siphash13_u64(zero, qy::crypto::ByteView(bytes));
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::filesystem::path build_dir(const App& app, std::string_view source) {
  return app.work / "out" / build_key(source);
}

std::string path_value(const App& app, const std::filesystem::path& dir) {
  std::string out = dir.string();
  for (const auto& e : app.lean_path) out += ":" + e;
  return out;
}

std::string lean_program(const App& app) {
  std::string program = app.lean;
  // A relative path names a file from the service's directory, not the build's.
  std::error_code ignored;
  if (program.find('/') != std::string::npos && program.front() != '/')
    program = std::filesystem::absolute(program, ignored).string();
  return program;
}

std::expected<Build, std::string> compile(const App& app, std::string_view source) {
  const std::filesystem::path dir = build_dir(app, source);
  if (auto made = qy::fs::make_dirs(dir, 0777); !made) return std::unexpected(path_text(dir) + ": " + made.error());
  const auto lean_file = dir / "Post.lean";
  const auto olean = dir / "Post.olean";

  if (holds_exactly(lean_file, source) && is_regular(olean)) {
    Build b;
    b.dir = dir;
    b.olean_bytes = size_or_zero(olean);
    b.ok = true;
    b.cached = true;
    return b;
  }

  if (auto wrote = qy::fs::write_atomic(lean_file, source, {.mode = 0644, .durable = false}); !wrote)
    return std::unexpected(path_text(lean_file) + ": " + wrote.error());
  std::error_code ignored;
  std::filesystem::remove(olean, ignored);

  qy::proc::Command cmd(lean_program(app), {"-o", "Post.olean", "Post.lean"});
  cmd.search_path = true;
  cmd.cwd = dir;
  cmd.env = qy::proc::Environment::inherited();
  cmd.env.set("LEAN_PATH", path_value(app, dir));
  cmd.limits = run_limits(app.timeout);

  auto run = execute(std::move(cmd), app.timeout, dir);
  if (!run) return std::unexpected(run.error());

  Build b;
  b.dir = dir;
  b.diagnostics = parse_diagnostics(run->stdout_text);
  auto more = parse_diagnostics(run->stderr_text);
  b.diagnostics.insert(b.diagnostics.end(), more.begin(), more.end());
  b.ok = run->ok && is_regular(olean);
  b.olean_bytes = size_or_zero(olean);
  b.millis = run->millis;
  return b;
}

nlohmann::json build_json(const Build& build, const std::optional<nlohmann::json>& declarations) {
  nlohmann::json diags = nlohmann::json::array();
  for (const auto& d : build.diagnostics) diags.push_back(diagnostic_json(d));
  nlohmann::json out{
      {"action", "build"},
      {"cached", build.cached},
      {"diagnostics", std::move(diags)},
      {"lean", path_text(build.dir)},
      {"millis", build.millis},
      {"module", std::string(kModule)},
      {"ok", build.ok},
      {"olean_bytes", build.olean_bytes},
  };
  if (declarations) out["declarations"] = *declarations;
  return out;
}

}  // namespace qy::provenor
