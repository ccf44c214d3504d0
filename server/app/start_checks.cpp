// The start-up check of the settings that name a choice, an address or a
// folder: one line each, naming the variable, its value and what is
// accepted, so that a mistyped setting is not taken silently.
#include <sys/stat.h>

#include <filesystem>

#include <fmt/core.h>

#include "lib/log/filter_check.hpp"
#include "lib/cli/start.hpp"
#include "lib/log/log.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "server/app/app.hpp"
#include "server/core/bounds.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/spool.hpp"
#include "server/search/backends.hpp"
#include "server/search/textdex.hpp"

namespace quillory::app {

namespace {

// "NAME=value", the value quoted with its escapes when it is not plain.
std::string setting(std::string_view name, std::string_view value) { return qy::cli::given(name, value); }

using qy::cli::shown;

bool blank(std::string_view v) { return qy::text::trim(v).empty(); }

using Check = void (*)(const qy::cli::EnvLookup& env, std::vector<StartNote>& notes);

void check_search_backend(const qy::cli::EnvLookup& env, std::vector<StartNote>& notes) {
  auto v = env("SEARCH_BACKEND");
  if (!v) return;
  auto backend = search::Backend::known(*v);
  if (!backend) {
    notes.push_back({true, fmt::format("{}: no such search backend; accepted: {}", setting("SEARCH_BACKEND", *v),
                                       search::Backend::kAccepted)});
    return;
  }
  if (backend->kind() != search::Backend::Textdex) return;
  // The index opens only at start-up: a folder made later needs a restart.
  auto dir = env("TEXTDEX_INDEX_DIR");
  const std::string path = dir && !dir->empty() ? *dir : std::string(textdex_search::kDefaultIndexDir);
  struct stat st {};
  std::string why;
  if (::stat(path.c_str(), &st) != 0)
    why = qy::text::last_os_error();
  else if (!S_ISDIR(st.st_mode))
    why = "Not a directory (os error 20)";
  if (why.empty()) return;
  notes.push_back({false, fmt::format("{}: {}; SEARCH_BACKEND=textdex needs an existing folder, so searches use the "
                                      "spool scan until the server starts with one",
                                      setting("TEXTDEX_INDEX_DIR", path), why)});
}

void check_log_filter(const qy::cli::EnvLookup& env, std::vector<StartNote>& notes) {
  auto v = env("QUILLORY_LOG");
  if (!v) return;
  if (auto bad = qy::log::filter_problem(*v))
    notes.push_back({true, fmt::format("{}: {} is no log directive; accepted: {}", setting("QUILLORY_LOG", *v),
                                       shown(*bad), qy::log::kFilterForms)});
}

void check_bind_addr(const qy::cli::EnvLookup& env, std::vector<StartNote>& notes) {
  auto v = env("BIND_ADDR");
  if (!v) return;
  if (!bind_addr_form(*v))
    notes.push_back({true, fmt::format("{}: not an address and port; accepted: {}", setting("BIND_ADDR", *v),
                                       kBindAddrForms)});
}

void check_log_style(const qy::cli::EnvLookup& env, std::vector<StartNote>& notes) {
  auto v = env("QUILLORY_LOG_STYLE");
  if (v && !qy::log::parse_style(*v))
    notes.push_back({true, qy::cli::refusal("QUILLORY_LOG_STYLE", *v, "no such log style", "auto, always, never")});
}

// The settings of a number, size, age, port or address: each reader takes
// the default for a value it cannot read, so the check refuses such a value
// here, before the server starts with another one than was meant.
enum class Kind {
  number,    // whole number from least to most; blank is unset
  trimmed,   // the same, blanks around it allowed
  size,      // bytes, optionally K, M or G (powers of 1024), at least least
  age,       // seconds, optionally s, m, h or d, at least least
  port,      // 0 to 65535; blank is unset
  url,       // an http:// or https:// URL; blank is unset
  http_url,  // an http:// URL; blank is unset
  urls,      // comma-separated URLs, empty pieces skipped
  pool,      // "off" (any case) or an http:// URL
  ipfs_api,  // "local" or a URL
  address,   // HOST:PORT
  base_path, // empty, or a path beginning with "/"
  origins,   // "*" or scheme://host[:port], comma-separated
  flag,      // 1 or 0; blank is unset
  page_base, // a path beginning with "/", or an http:// or https:// URL
};

struct Row {
  const char* name;
  Kind kind;
  std::uint64_t least = 0;
  std::uint64_t most = UINT64_MAX;
};

constexpr Row kValues[] = {
    {"BASE_URL", Kind::url},
    {"PASTE_BLOCK_POOL", Kind::pool},
    {"IPFS_DOWNLOAD_BUDGET", Kind::trimmed},
    {"IPFS_NODE_FETCH_TIMEOUT_SECS", Kind::trimmed, 1, 1'000'000'000'000ULL},
    {"IPFS_NODE_API", Kind::url},
    {"JOLV_IPFS_API", Kind::url},
    {"YEB_NFT_IPFS_API", Kind::url},
    {"IPFS_GATEWAYS", Kind::urls},
    {"ROOM_CONTROL_IPFS_API", Kind::ipfs_api},
    {"ROOM_INVITE_ORIGIN", Kind::url},
    {"ANONYMOUS_FETCH_SHARE", Kind::trimmed, 1},
    {"TESSORAN_URL", Kind::url},
    {"NGINX_FRONTS_URL", Kind::url},
    {"JOLV_SHMEM_HTTP", Kind::address},
    {"PELMOR_URL", Kind::http_url},
    {"MESH_RELAY_URL", Kind::url},
    {"MESH_PEER_RELAYS", Kind::urls},
    {"MESH_PEER_RECORDS", Kind::trimmed, 1},
    {"MESH_PEER_BYTES", Kind::size, 1},
    {"MESH_REMOTE_RECORDS", Kind::trimmed, 1},
    {"MESH_REMOTE_BYTES", Kind::size, 1},
    {"MESH_PEER_MESSAGES", Kind::trimmed, 1},
    {"MESH_LOG_PER_MINUTE", Kind::trimmed, 1},
    {"NOTEBOOK_RUNNER_URL", Kind::url},
    {"PI_CHAT_URL", Kind::url},
    {"JOLV_OMNISEARCH_SELF", Kind::url},
    {"JOLV_SPARQL_URL", Kind::url},
    {"QUILLORY_WIKIDATA_API", Kind::url},
    {"QUILLORY_WIKIDATA_SITE", Kind::url},
    {"QUILLORY_COMMONS_SITE", Kind::url},
    {"PG_PORT", Kind::port},
    {"SEARCH_MAX_BODY_SCAN", Kind::number, 1, 100'000},
    {"SEARCH_MAX_BODY_BYTES", Kind::number, 0, 64 * core::kMiB},
    {"GIT_MOUNT_MAX_FILES", Kind::number},
    {"GIT_MOUNT_MAX_DIRS", Kind::number},
    {"TILE_SANDBOX_TIMEOUT_MS", Kind::number, 1},
    {"TILE_SANDBOX_MEMORY_MB", Kind::number, 1},
    {"ARCHIVE_XZ_MEMORY", Kind::size, 1},
    {"ARCHIVE_DECODED_LIMIT", Kind::size, 1},
    {"ARCHIVE_SESSION_CACHE", Kind::size, 1},
    {"ARCHIVE_SESSION_BUDGET", Kind::size, 1},
    {"ARCHIVE_SESSION_MAX_AGE", Kind::age, 1},
    {"ARCHIVE_PREVIEWS", Kind::trimmed},
    {"FILE_VIEW_LIMIT", Kind::size, 1},
    {"INPUT_LIMIT", Kind::size, 1},
    {"PASTE_READ_AHEAD", Kind::size, 1},
    {"PASTE_MAX_CONNECTIONS", Kind::number, 1, 1'000'000},
    {"PASTE_BODY_THREADS", Kind::number, 1, 4096},
    {"PASTE_BODY_CLIENT_PERCENT", Kind::number, 1, 100},
    {"PASTE_BODY_ANONYMOUS_PERCENT", Kind::number, 1, 100},
    {"PASTE_WORK_BUDGET", Kind::size, 1},
    {"PASTE_WORK_WAIT", Kind::age, 0},
    {"IPFS_FETCHED_BLOCKS_MAX", Kind::size, 1},
    {"LOGIN_FREE_FAILURES", Kind::trimmed, 0, UINT32_MAX},
    {"REGISTRATION_FREE_ATTEMPTS", Kind::trimmed, 0, UINT32_MAX},
    {"BASE_PATH", Kind::base_path},
    {"QUILLORY_CORS_ORIGINS", Kind::origins},
    {"JOLV_WEB_TILES_REMOTE", Kind::flag},
    {"QUILLORY_COMMIT_URL", Kind::url},
    {"MICROSITE_PUBLIC_BASE", Kind::url},
    {"JOLV_MICROSITE_RELAY", Kind::url},
    {"QUILLORY_MICROSITE_BASE", Kind::page_base},
};

// The first of the comma-separated pieces (trimmed, empty ones skipped)
// that good refuses.
template <class Good>
std::optional<std::string_view> first_bad_piece(std::string_view list, Good good) {
  while (true) {
    auto comma = list.find(',');
    std::string_view piece = qy::text::trim(list.substr(0, comma));
    if (!piece.empty() && !good(piece)) return piece;
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

// scheme://host[:port] with nothing after but one "/".
bool is_origin(std::string_view v) {
  if (!qy::cli::is_url(v, qy::cli::kWebSchemes)) return false;
  auto authority = v.substr(v.find("://") + 3);
  auto slash = authority.find('/');
  return slash == std::string_view::npos || slash + 1 == authority.size();
}

std::optional<std::string> value_problem(const Row& r, const std::string& v) {
  const std::string_view trimmed = qy::text::trim(v);
  auto error = [](auto read) -> std::optional<std::string> {
    if (read) return std::nullopt;
    return read.error();
  };
  auto scaled = [&](std::optional<std::uint64_t> n, std::string_view why,
                    std::string_view accepted) -> std::optional<std::string> {
    if (n && *n >= r.least) return std::nullopt;
    return qy::cli::refusal(r.name, v, n ? "below " + std::to_string(r.least) : std::string(why), accepted);
  };
  switch (r.kind) {
    case Kind::number:
      if (v.empty()) return std::nullopt;
      return error(qy::cli::number_setting(r.name, v, r.least, r.most));
    case Kind::trimmed:
      if (trimmed.empty()) return std::nullopt;
      return error(qy::cli::number_setting(r.name, trimmed, r.least, r.most));
    case Kind::size:
      if (trimmed.empty()) return std::nullopt;
      return scaled(core::parse_size(v), "not a size",
                    "a number of bytes of at least " + std::to_string(r.least) + ", optionally followed by K, M or G");
    case Kind::age:
      if (trimmed.empty()) return std::nullopt;
      return scaled(core::parse_age_seconds(v), "not an age",
                    "a number of seconds of at least " + std::to_string(r.least) + ", optionally followed by s, m, h or d");
    case Kind::port:
      if (v.empty()) return std::nullopt;
      return error(qy::cli::port_setting(r.name, v));
    case Kind::url:
      if (trimmed.empty()) return std::nullopt;
      return error(qy::cli::url_setting(r.name, trimmed, qy::cli::kWebSchemes));
    case Kind::http_url: {
      static constexpr std::string_view http[] = {"http"};
      if (trimmed.empty() || qy::cli::is_url(trimmed, http)) return std::nullopt;
      return qy::cli::url_setting(r.name, v, http).error();
    }
    case Kind::pool: {
      static constexpr std::string_view http[] = {"http"};
      if (trimmed.empty() || qy::cli::is_url(v, http)) return std::nullopt;
      if (v.size() == 3 && (v[0] | 0x20) == 'o' && (v[1] | 0x20) == 'f' && (v[2] | 0x20) == 'f') return std::nullopt;
      return qy::cli::refusal(r.name, v, "not a URL", "off, or an http:// URL with a host");
    }
    case Kind::ipfs_api:
      if (trimmed.empty() || trimmed == "local" || qy::cli::is_url(trimmed, qy::cli::kWebSchemes)) return std::nullopt;
      return qy::cli::refusal(r.name, v, "not a URL", "local, or an http:// or https:// URL with a host");
    case Kind::address:
      if (bind_addr_form(v)) return std::nullopt;
      return qy::cli::refusal(r.name, v, "not an address and port", kBindAddrForms);
    case Kind::base_path:
      if (v.empty() || v.front() == '/') return std::nullopt;
      return qy::cli::refusal(r.name, v, "not a path from the root",
                              "empty, or a path beginning with / such as /pastebin");
    case Kind::flag:
      if (trimmed.empty() || trimmed == "0" || trimmed == "1") return std::nullopt;
      return qy::cli::refusal(r.name, v, "not 0 or 1", "1 (on) or 0 (off)");
    case Kind::page_base:
      if (trimmed.empty() || trimmed.front() == '/' || qy::cli::is_url(trimmed, qy::cli::kWebSchemes))
        return std::nullopt;
      return qy::cli::refusal(r.name, v, "not a path or URL",
                              "a path beginning with /, or an http:// or https:// URL with a host");
    case Kind::origins:
      if (auto bad = first_bad_piece(v, [](std::string_view p) { return p == "*" || is_origin(p); }))
        return qy::cli::refusal(r.name, v, shown(*bad) + " is not an origin",
                                "*, or origins such as https://paste.example or http://127.0.0.1:3000, "
                                "comma-separated");
      return std::nullopt;
    case Kind::urls:
      if (auto bad = first_bad_piece(v, [](std::string_view p) { return qy::cli::is_url(p, qy::cli::kWebSchemes); }))
        return qy::cli::refusal(r.name, v, shown(*bad) + " is not a URL",
                                "http:// or https:// URLs with a host, comma-separated");
      return std::nullopt;
  }
  return std::nullopt;
}

void check_values(const qy::cli::EnvLookup& env, std::vector<StartNote>& notes) {
  for (const Row& r : kValues)
    if (auto v = env(r.name))
      if (auto problem = value_problem(r, *v)) notes.push_back({true, *problem});
}

// The folders the server writes into: one it cannot write, or cannot make
// when it makes it, is a warning naming the setting, and the server serves
// without what the folder would hold.
void check_state_folders(const qy::cli::EnvLookup& env, std::vector<StartNote>& notes) {
  using qy::cli::Needs;
  struct Folder {
    const char* name;
    std::optional<std::string> path;
    Needs needs;
    std::string_view consequence;
  };
  auto set = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || blank(*v)) return std::nullopt;
    return v;
  };
  auto spool = set("UUCP_SPOOL").value_or(std::string(handlers::default_spool));
  auto ipfs = set("IPFS_PATH").value_or(std::string(ipfs::kDefaultRepo));
  const Folder folders[] = {
      {"UUCP_SPOOL", spool, Needs::makeable_folder, "no paste can be stored"},
      {"IPFS_PATH", ipfs, Needs::writable_folder,
       "new pastes get no block in the local block store (their ipfs_cid is null) until the folder exists"},
      {"QR_STATE_DIR", set("QR_STATE_DIR"), Needs::makeable_folder, "QR settings and telemetry are not kept"},
      {"IPFS_DOWNLOAD_DIR", set("IPFS_DOWNLOAD_DIR"), Needs::makeable_folder, "download jobs fail"},
      {"MESH_DATA_DIR", set("MESH_DATA_DIR"), Needs::makeable_folder, "identities and avatars are not kept"},
      {"PRIORITY_DIR", set("PRIORITY_DIR"), Needs::makeable_folder, "priority scans and decisions are not kept"},
  };
  for (const auto& f : folders) {
    if (!f.path) continue;
    if (auto why = qy::cli::missing_reason(*f.path, f.needs, env))
      notes.push_back({false, fmt::format("{}: {}; {}", setting(f.name, *f.path), *why, f.consequence)});
  }
  // The accounts file is made in its folder at the first account.
  if (auto accounts = set("JOLV_ACCOUNTS")) {
    const std::string folder = std::filesystem::path(*accounts).parent_path().string();
    if (!folder.empty())
      if (auto why = qy::cli::missing_reason(folder, Needs::makeable_folder, env))
        notes.push_back({false, fmt::format("{}: its folder {}: {}; no account can be made",
                                            setting("JOLV_ACCOUNTS", *accounts), shown(folder), *why)});
  }
}

// One row per setting, in the order the lines are printed.
constexpr Check kChecks[] = {check_bind_addr, check_log_filter, check_search_backend, check_log_style,
                             check_values,    check_state_folders};

}  // namespace

bool bind_addr_form(std::string_view v) {
  std::string_view host, port;
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') return false;
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
  } else {
    auto colon = v.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  if (host.empty() || !qy::text::visible_ascii(host)) return false;
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return qy::text::parse_unsigned<std::uint16_t>(port).has_value();
}

std::vector<StartNote> check_start_settings(const qy::cli::EnvLookup& env) {
  std::vector<StartNote> notes;
  for (Check c : kChecks) c(env, notes);
  return notes;
}

std::string bind_failure(std::string_view bind_addr, std::string_view error) {
  return fmt::format("{}: {}; accepted: a free address and port ({})", setting("BIND_ADDR", bind_addr), error,
                     kBindAddrForms);
}

}  // namespace quillory::app
