#include "tessoran/shell/settings.hpp"

#ifndef TESSORAN_OPERATOR_HOME
#define TESSORAN_OPERATOR_HOME ""
#endif

namespace tessoran {

namespace {

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string default_report() { return std::string(TESSORAN_OPERATOR_HOME) + "/projects/dazu/declaration/report.json"; }

std::expected<Settings, std::string> resolve_settings(std::span<const std::string> args,
                                                      const qy::cli::EnvLookup& env) {
  using qy::cli::Empty;
  const auto flags = qy::cli::Flags::parse(args);
  auto pick = [&](std::string_view flag, const char* var, std::string fallback) {
    return qy::cli::pick(flags, flag, var, Empty::counts_as_set, env).value_or(std::move(fallback));
  };
  Settings s;
  s.bind = pick("bind", "TESSORAN_BIND", s.bind);
  if (auto port = qy::cli::pick(flags, "port", "TESSORAN_PORT", Empty::counts_as_set, env)) {
    auto n = qy::cli::read_port(*port);
    if (!n) return std::unexpected("--port is not a port number: " + *port);
    s.port = *n;
  }
  s.pastebin = without_trailing_slashes(pick("pastebin", "TESSORAN_PASTEBIN", s.pastebin));
  s.report = pick("report", "TESSORAN_REPORT", default_report());
  s.provenor = without_trailing_slashes(pick("provenor", "TESSORAN_PROVENOR", s.provenor));
  s.catenox = without_trailing_slashes(pick("catenox", "TESSORAN_CATENOX", s.catenox));
  s.rust_worker = without_trailing_slashes(pick("rust-worker", "TESSORAN_RUST_WORKER", s.rust_worker));
  s.allow_origin = pick("allow-origin", "TESSORAN_ALLOW_ORIGIN", "");
  return s;
}

}  // namespace tessoran
