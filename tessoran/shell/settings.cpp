/*
 * Gathers the settings of serve from flags, environment variables and defaults. Unknown flags are
 * refused first, then each value is picked, with the port and the given addresses checked on the
 * way. The caller gets either a complete Settings or a single error text. Variables are read
 * through env, so a caller can supply its own lookup.
 */
#include "tessoran/shell/settings.hpp"

#include "lib/proc/account.hpp"

namespace tessoran {

namespace {

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string default_report(const qy::cli::EnvLookup& env) {
  std::string home = env("HOME").value_or("");
  // An unset HOME and an empty one are treated alike, and both fall back to the account's home
  // directory.
  if (home.empty()) home = qy::proc::account_home();
  while (!home.empty() && home.back() == '/') home.pop_back();
  // Trailing slashes are gone by now, so "/home/u/" and "/home/u" give the same path, and a home
  // of "/" gives one starting at "/projects".
  return home + "/projects/dazu/declaration/report.json";
}

std::expected<Settings, std::string> resolve_settings(std::span<const std::string> args,
                                                      const qy::cli::EnvLookup& env) {
  using qy::cli::Empty;
  const auto flags = qy::cli::Flags::parse(args);
  static constexpr std::string_view known[] = {"bind",    "port",    "pastebin",    "report",
                                               "provenor", "catenox", "rust-worker", "allow-origin"};
  // The known names must match those picked below: a flag missing from this list is refused even
  // if it is read later.
  if (auto stray = qy::cli::unused(flags, known, 0)) return std::unexpected(*stray);
  auto pick = [&](std::string_view flag, const char* var, std::string fallback) {
    return qy::cli::pick(flags, flag, var, Empty::counts_as_set, env).value_or(std::move(fallback));
  };
  // A worker's address: an http(s) URL, or empty for none.
  std::optional<std::string> refused;
  auto url = [&](std::string_view flag, const char* var, std::string fallback) {
    auto v = qy::cli::pick_named(flags, flag, var, Empty::counts_as_set, env);
    // The fallback is returned as it stands, neither trimmed nor checked. A given but empty value
    // does not end here, so it can switch a worker off.
    if (!v) return fallback;
    std::string cut = without_trailing_slashes(v->value);
    if (!cut.empty() && !refused)
      if (auto u = qy::cli::url_setting(v->name, v->value, qy::cli::kWebSchemes); !u) refused = u.error();
    return cut;
  };
  Settings s;
  // The member's initial value is passed as its own fallback, so the default stays defined in
  // Settings.
  s.bind = pick("bind", "TESSORAN_BIND", s.bind);
  if (auto port = qy::cli::pick_named(flags, "port", "TESSORAN_PORT", Empty::counts_as_set, env)) {
    auto n = qy::cli::port_setting(port->name, port->value);
    if (!n) return std::unexpected(n.error());
    s.port = *n;
  }
  s.pastebin = url("pastebin", "TESSORAN_PASTEBIN", s.pastebin);
  s.report = pick("report", "TESSORAN_REPORT", default_report(env));
  s.provenor = url("provenor", "TESSORAN_PROVENOR", s.provenor);
  s.catenox = url("catenox", "TESSORAN_CATENOX", s.catenox);
  s.rust_worker = url("rust-worker", "TESSORAN_RUST_WORKER", s.rust_worker);
  if (refused) return std::unexpected(*refused);
  s.allow_origin = pick("allow-origin", "TESSORAN_ALLOW_ORIGIN", "");
  return s;
}

}  // namespace tessoran
