// The start-up check of the settings that name a choice, an address or a
// folder: one line each, naming the variable, its value and what is
// accepted, so that a mistyped setting is not taken silently.
#include <sys/stat.h>

#include <fmt/core.h>

#include "lib/log/filter_check.hpp"
#include "lib/log/log.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "server/app/app.hpp"
#include "server/search/backends.hpp"
#include "server/search/textdex.hpp"

namespace quillory::app {

namespace {

// A value as it is when it is plain, else quoted with its escapes.
std::string shown(std::string_view value) {
  return qy::text::visible_ascii(value) && !value.empty() ? std::string(value) : qy::text::debug_quoted(value);
}

std::string setting(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + shown(value);
}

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

// One row per setting, in the order the lines are printed.
constexpr Check kChecks[] = {check_bind_addr, check_log_filter, check_search_backend};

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
