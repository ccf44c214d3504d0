/*
 * Turns flags and environment variables into checked settings for the server and a smaller set for
 * the shell commands. resolve_base settles home first, because the default ledger and tools paths
 * hang from it; resolve_serve builds on that result, adds the network, cache and token settings
 * and returns the first fault as text instead of starting with a bad value. status_document
 * measures the ledger with the base settings alone, and is_loopback_host judges a host text
 * without any name lookup.
 */
#include "harrowell/src/main/settings.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harrowell/src/github/fetch.hpp"
#include "harrowell/src/index/index.hpp"
#include "harrowell/src/index/tools.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/guards.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

#ifndef HARROWELL_PERSONAL_BIN
// A build may define its own folder here; personal_bin falls back to one under home when the
// definition is empty.
#define HARROWELL_PERSONAL_BIN ""
#endif

namespace harrowell {

namespace {

constexpr std::string_view kUsage =
    "harrowell \xE2\x80\x94 the ~/tools/onboard* scripts and the host's repo ledger as one tile\n"
    "\n"
    "  harrowell serve  [--home DIR] [--master-list FILE] [--tools DIR]\n"
    "                      [--cache-dir DIR] [--bind ADDR] [--port N]\n"
    "                      [--public-prefix P] [--path LIST] [--time-root-prefix P]\n"
    "                      [--index-ttl SECS] [--github-token TOKEN]\n"
    "                      [--paste-api URL] [--paste-public P ('' for a server at the root)]\n"
    "                      [--paste-token-file FILE] [--allowed-origins LIST] [--github-api URL]\n"
    "  harrowell status [--home DIR] [--master-list FILE] [--tools DIR]\n"
    "  harrowell index  [--home DIR] [--master-list FILE] [--tools DIR]\n"
    "\n"
    "The GitHub facts come from one batched GraphQL pass (50 repos per request,\n"
    "cached in <cache-dir>/github.json for a week) plus, for a repo with no README on\n"
    "this host, one REST readme call per page view. A token is found in GITHUB_TOKEN,\n"
    "GH_TOKEN or `gh auth token`; without one the pass does nothing. A second pass\n"
    "fingerprints every README this host can read into <cache-dir>/readmes.json, which\n"
    "is what GET /related compares; GET /dead lists the names GitHub answers null for.\n"
    "\n"
    "The index is read from the filesystem on every request (no shell-out); the\n"
    "actions \xE2\x80\x94 audit, check, dry-run, onboard, recent \xE2\x80\x94 run check-onboarded.sh and\n"
    "onboard-recent-repos.sh, one at a time, with the repo name passed as its own argv\n"
    "element. `status` is the same measurement as GET /health, for a shell.";

// Upper limit in bytes handed to the reader of the paste token file.
constexpr std::size_t kTokenFileCap = 4096;

// A given value is taken as it stands, so a relative ledger or cache path stays relative unless
// the caller makes it absolute.
std::filesystem::path path_or(const std::optional<std::string>& v, const std::filesystem::path& fallback) {
  return v ? std::filesystem::path(*v) : fallback;
}

// The actions' children start inside home, so a relative home or tools
// folder would name another place there: both are taken from the working
// directory once, at start. The empty path stays empty.
std::filesystem::path absolute_path(const std::filesystem::path& p) {
  if (p.empty() || p.is_absolute()) return p;
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  // If the working directory cannot be had, the path is kept as given. The clean-up is purely
  // textual: "../x" seen from /a/b becomes /a/x, and symbolic links are not followed.
  return ec ? p : abs.lexically_normal();
}

// HOME as it is, the empty text included; none when unset or not UTF-8.
std::optional<std::string> home_var(const EnvLookup& env) { return env("HOME"); }

}  // namespace

// An empty flag or variable counts as not given, so the caller's default applies.
std::optional<std::string> pick(const Flags& flags, std::string_view option, const char* variable,
                                const EnvLookup& env) {
  return qy::cli::pick(flags, option, variable, qy::cli::Empty::counts_as_unset, env);
}

// "/a//" becomes "/a", and "/" becomes the empty text, which means the root.
std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Does not fail: without any home the path is empty and the default ledger path becomes relative
// to the working directory. resolve_serve makes its own test because the server refuses to start
// in that case.
BaseSettings resolve_base(const Flags& flags, const EnvLookup& env) {
  BaseSettings s;
  auto home = pick(flags, "home", "ONBOARD_HOME", env);
  if (!home) home = home_var(env);
  s.home = absolute_path(home.value_or(""));
  s.master_list = path_or(pick(flags, "master-list", "ONBOARD_MASTER_LIST", env), s.home / "git/master-list.tsv");
  s.tools = absolute_path(path_or(pick(flags, "tools", "ONBOARD_TOOLS", env), s.home / "tools"));
  s.time_root_prefix = pick(flags, "time-root-prefix", "ONBOARD_TIME_ROOT_PREFIX", env).value_or(std::string(kDefaultPrefix));
  return s;
}

std::string personal_bin(const std::filesystem::path& home) {
  std::string_view built = HARROWELL_PERSONAL_BIN;
  if (!built.empty()) return std::string(built);
  return (home / ".local/bin").string();
}

// Appends the standard folders and the personal one where they are missing, so the order already
// in the path keeps precedence. "/usr/bin:/opt" with "/h/bin" becomes
// "/usr/bin:/opt:/usr/local/bin:/bin:/h/bin". Elements are compared as exact text, so "/usr/bin/"
// does not count as "/usr/bin".
std::string composed_path(std::string_view path, std::string_view personal) {
  std::string out(path);
  for (std::string_view dir : {std::string_view("/usr/local/bin"), std::string_view("/usr/bin"),
                               std::string_view("/bin"), personal}) {
    bool present = false;
    std::size_t start = 0;
    while (true) {
      std::size_t colon = out.find(':', start);
      // A view into out, which is why out is changed only after the search loop has ended.
      std::string_view el = std::string_view(out).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (el == dir) {
        present = true;
        break;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (present) continue;
    // No colon is put before the first folder: an empty path element would mean the current
    // directory.
    if (!out.empty()) out += ':';
    out += dir;
  }
  return out;
}

std::expected<Settings, std::string> resolve_serve(const Flags& flags, const EnvLookup& env,
                                                   std::optional<std::string> personal) {
  Settings s;
  // Looked up again here because resolve_base turns a missing home into an empty path, and the
  // difference would be lost. A HOME that is set but empty passes this test.
  auto home = pick(flags, "home", "ONBOARD_HOME", env);
  if (!home) home = home_var(env);
  if (!home) return std::unexpected(std::string("no --home and no $HOME"));
  // Assigns only the base part of s. It has to come before the cache directory and the search
  // path, whose defaults are built from s.home.
  static_cast<BaseSettings&>(s) = resolve_base(flags, env);
  s.bind = pick(flags, "bind", "ONBOARD_BIND", env).value_or("127.0.0.1");
  // pick_named hands back a name along with the value, and the check is given both, so its message
  // can point at the setting concerned.
  if (auto p = qy::cli::pick_named(flags, "port", "ONBOARD_PORT", qy::cli::Empty::counts_as_unset, env)) {
    auto port = qy::cli::port_setting(p->name, p->value);
    if (!port) return std::unexpected(port.error());
    s.port = *port;
  }
  s.cache_dir = path_or(pick(flags, "cache-dir", "ONBOARD_CACHE_DIR", env), s.home / ".cache/harrowell");
  s.public_prefix = without_trailing_slashes(pick(flags, "public-prefix", "ONBOARD_PUBLIC_PREFIX", env).value_or(""));
  // Checked after the slashes are stripped, so "/" has become empty by now and is accepted as no
  // prefix.
  if (auto why = s.public_prefix.empty() ? std::nullopt : qy::text::base_path_fault(s.public_prefix))
    return std::unexpected(fmt::format("--public-prefix {}: {}", s.public_prefix, *why));
  // A given path is used exactly as it is; the standard folders are added only to the inherited
  // PATH.
  if (auto p = pick(flags, "path", "ONBOARD_PATH", env))
    s.search_path = *p;
  else
    s.search_path = composed_path(env("PATH").value_or(""), personal ? *personal : personal_bin(s.home));
  if (auto t = qy::cli::pick_named(flags, "index-ttl", "ONBOARD_INDEX_TTL", qy::cli::Empty::counts_as_unset, env)) {
    auto ttl = qy::cli::number_setting(t->name, t->value, 1);
    if (!ttl) return std::unexpected(ttl.error());
    s.index_ttl = *ttl;
  }
  s.paste_api = "http://127.0.0.1:8090/paste";
  // The default is set first and replaced only by a URL that has passed the check.
  if (auto api = qy::cli::pick_named(flags, "paste-api", "ONBOARD_PASTE_API", qy::cli::Empty::counts_as_unset, env)) {
    if (auto u = qy::cli::url_setting(api->name, api->value, qy::cli::kWebSchemes); !u) return std::unexpected(u.error());
    s.paste_api = api->value;
  }
  // Given empty, the paste server is served at the root (`make run`'s);
  // only an unset prefix takes the default.
  s.paste_public = without_trailing_slashes(
      qy::cli::pick(flags, "paste-public", "ONBOARD_PASTE_PUBLIC", qy::cli::Empty::counts_as_set, env)
          .value_or("/pastebin"));
  s.github_token = pick(flags, "github-token", "GITHUB_TOKEN", env);
  // The built-in address goes through the same check as a given one, and the checked result is
  // what is stored.
  auto api = github::check_api_base(
      pick(flags, "github-api", "ONBOARD_GITHUB_API", env).value_or(std::string(github::kPublicApi)));
  if (!api) return std::unexpected(api.error());
  s.github_api = *api;
  // Has to follow the paste-api setting, since the token is accepted only if that address passes
  // the rule also used for the GitHub base. A named file that cannot be used stops the start
  // rather than leaving the server without its token.
  if (auto file = pick(flags, "paste-token-file", "ONBOARD_PASTE_TOKEN_FILE", env)) {
    auto token = read_paste_token(*file);
    if (!token) return std::unexpected(fmt::format("paste token file {}: {}", *file, token.error()));
    // The bearer token must not cross the network in clear.
    if (!github::check_api_base(s.paste_api))
      return std::unexpected(
          fmt::format("--paste-api {}: an agent token is sent only over https or to loopback", s.paste_api));
    s.paste_token = std::move(*token);
  }
  s.allowed_origins = pick(flags, "allowed-origins", "ONBOARD_ALLOWED_ORIGINS", env).value_or("");
  return s;
}

std::expected<std::string, std::string> read_paste_token(const std::filesystem::path& file) {
  auto bytes = qy::fs::read_file(file, kTokenFileCap);
  if (!bytes) return std::unexpected(bytes.error());
  // Trimming lets the file end in a newline. The view points into bytes, so the result is copied
  // out at the end.
  std::string_view t = qy::text::trim(*bytes);
  if (t.empty()) return std::unexpected(std::string("the file holds no token"));
  // Allows 0x21 to 0x7E, which leaves out the space (0x20), control characters, DEL (0x7F) and
  // anything beyond ASCII. A file with two words or two lines is therefore refused.
  for (unsigned char c : t)
    if (c < 0x21 || c > 0x7E)
      return std::unexpected(std::string("the token must be visible ASCII without spaces"));
  return std::string(t);
}

std::string_view usage_text() { return kUsage; }

// Builds the index afresh from disk on each call. The flag beside the text is true when the ledger
// gave no error, so a caller need not parse the JSON.
StatusDocument status_document(const BaseSettings& s) {
  Index idx = build_index(s.master_list, s.time_root_prefix);
  std::uint64_t onboarded = 0;
  // Every entry with another status is reported as a problem: 10 entries with 7 onboarded give 3.
  for (const auto& e : idx.entries)
    if (e.status == label(LedgerState::onboarded)) ++onboarded;
  // The ledger path is converted because a file name may hold bytes that are not UTF-8, which JSON
  // text cannot carry.
  nlohmann::json doc = {
      {"ledger", qy::text::utf8_lossy(s.master_list.string())},
      {"ledger_error", idx.ledger_error ? nlohmann::json(*idx.ledger_error) : nlohmann::json(nullptr)},
      {"onboarded", onboarded},
      {"problems", idx.entries.size() - onboarded},
      {"repos", idx.entries.size()},
      {"status", idx.ledger_error ? "error" : "up"},
      {"tools", read_tools(s.tools).size()},
  };
  return {qy::json::dump(doc, qy::json::Style::pretty) + "\n", !idx.ledger_error};
}

// Accepts "localhost" in lower case and literal addresses; any other name is false, even if it
// would resolve to this machine.
bool is_loopback_host(std::string_view host) {
  std::string h(host);
  // Takes the brackets off an IPv6 host as written in URLs: "[::1]" becomes "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace harrowell
