#include "lumbrel/args.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "lib/text/text.hpp"
#include "lumbrel/catalogue.hpp"

namespace lumbrel {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return qy::text::os_error_text(ec.value()); }

// An executable regular file named "pipelight" in one of PATH's directories.
// Empty entries (the current directory) are skipped: a repository must not
// be able to plant the program the service runs.
std::optional<std::string> search_path(std::string_view path_list) {
  while (true) {
    auto colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/pipelight";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = qy::text::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string py_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'";
    for (char c : names[i]) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out += "'";
  }
  return out + "]";
}

const std::string& usage_text() {
  static const std::string text =
      "lumbrel \u2014 HTTP front for this repository's pipelight pipelines\n"
      "\n"
      "USAGE:\n"
      "  lumbrel [--root DIR] [--host ADDR] [--port N] [--pipelight BIN] [--token T]\n"
      "                [--allow a,b,...]\n"
      "\n"
      "  --root       repository whose pipelight.toml is run   (default: cwd, env LUMBREL_ROOT)\n"
      "  --host       bind address                             (default: 127.0.0.1, env LUMBREL_HOST)\n"
      "  --port       port                                     (default: 8091, env LUMBREL_PORT)\n"
      "  --pipelight  pipelight binary                         (default: PIPELIGHT_BIN or the store path)\n"
      "  --token      require this bearer token                (default: LUMBREL_TOKEN; unset = open)\n"
      "  --allow      comma-separated startable pipeline names (default: LUMBREL_ALLOW or " +
      std::string(kDefaultAllow) +
      ")\n"
      "  --pastebin   where finished runs are published, e.g. http://127.0.0.1:8090\n"
      "               (default: LUMBREL_PASTEBIN, that same URL; empty turns it off)\n"
      "  --pastebin-link  base a browser should use for those links\n"
      "               (default: LUMBREL_PASTEBIN_LINK, " +
      std::string(kDefaultPasteLink) +
      ")\n"
      "  --approve    comma-separated pipeline names that need a human's approval before\n"
      "               each run (default: LUMBREL_APPROVE, empty)\n"
      "\n";
  return text;
}

std::expected<Parsed, std::string> parse_args(std::span<const std::string> argv, const qy::cli::EnvLookup& env) {
  std::string root = qy::cli::env_or("LUMBREL_ROOT", "", env);
  std::string host = qy::cli::env_or("LUMBREL_HOST", "127.0.0.1", env);
  std::string port = qy::cli::env_or("LUMBREL_PORT", "8091", env);
  std::string pipelight = qy::cli::env_or("PIPELIGHT_BIN", kDefaultPipelight, env);
  std::string token = qy::cli::env_or("LUMBREL_TOKEN", "", env);
  std::string allow = qy::cli::env_or("LUMBREL_ALLOW", kDefaultAllow, env);
  std::string pastebin = qy::cli::env_or("LUMBREL_PASTEBIN", "http://127.0.0.1:8090", env);
  std::string link = qy::cli::env_or("LUMBREL_PASTEBIN_LINK", kDefaultPasteLink, env);
  std::string approve = qy::cli::env_or("LUMBREL_APPROVE", "", env);
  std::string run_timeout = qy::cli::env_or("LUMBREL_RUN_TIMEOUT", "21600", env);
  std::string pastebin_token = qy::cli::env_or("LUMBREL_PASTEBIN_TOKEN", "", env);
  std::string approver_token = qy::cli::env_or("LUMBREL_APPROVER_TOKEN", "", env);
  // It goes into a header line as it is; a blank or tab would end the
  // bearer value early or be cut by the server.
  if (!pastebin_token.empty() && (!qy::text::visible_ascii(pastebin_token) ||
                                  pastebin_token.find_first_of(" \t") != std::string::npos))
    return std::unexpected("LUMBREL_PASTEBIN_TOKEN must be visible ASCII");

  qy::cli::WalkRules rules;
  rules.options = {{"--root"},     {"--host"},     {"--port"},          {"--pipelight"}, {"--token"},
                   {"--allow"},    {"--pastebin"}, {"--pastebin-link"}, {"--approve"}};
  auto walked = qy::cli::walk(argv, rules);
  if (!walked) return std::unexpected(walked.error().message());
  if (walked->help) return Parsed{true, {}};
  auto take = [&](const char* key, std::string& into) {
    if (auto v = walked->get(key)) into = *v;
  };
  take("--root", root);
  take("--host", host);
  take("--port", port);
  take("--pipelight", pipelight);
  take("--token", token);
  take("--allow", allow);
  take("--pastebin", pastebin);
  take("--pastebin-link", link);
  take("--approve", approve);

  Args a;
  std::error_code ec;
  fs::path root_path = root;
  if (root.empty()) {
    root_path = fs::current_path(ec);
    if (ec) return std::unexpected("no working directory: " + os_text(ec));
  }
  fs::path canonical = fs::canonical(root_path, ec);
  if (ec) return std::unexpected("--root " + root_path.string() + ": " + os_text(ec));
  a.root = canonical.string();
  std::string toml = a.root + "/pipelight.toml";
  if (!fs::is_regular_file(toml, ec))
    return std::unexpected(toml + " does not exist \u2014 --root must be the repo that declares the pipelines");

  struct stat st {};
  if (::lstat(pipelight.c_str(), &st) == 0) {
    // Absolute: the child runs in the root, where a relative path would
    // name another file than the one checked here.
    a.pipelight_bin = fs::absolute(pipelight, ec).string();
    if (ec) a.pipelight_bin = pipelight;
  } else {
    auto path = env("PATH");
    auto found = path ? search_path(*path) : std::nullopt;
    if (!found) return std::unexpected("pipelight binary not found: " + qy::text::debug_quoted(pipelight));
    a.pipelight_bin = *found;
  }

  // A value given by its variable is named by it.
  auto p = qy::cli::port_setting(walked->get("--port") || !env("LUMBREL_PORT") ? "--port" : "LUMBREL_PORT", port);
  if (!p) return std::unexpected(p.error());
  a.port = *p;
  if (!qy::text::trim(pastebin).empty())
    if (auto u = qy::cli::url_setting(walked->get("--pastebin") || !env("LUMBREL_PASTEBIN") ? "--pastebin" : "LUMBREL_PASTEBIN",
                                      qy::text::trim(pastebin), qy::cli::kWebSchemes);
        !u)
      return std::unexpected(u.error());

  // Seconds a run may take before its process group is killed.
  {
    std::string_view t = run_timeout;
    std::uint64_t v = 0;
    bool ok = !t.empty() && t.size() <= 12;
    for (char c : t) {
      if (c < '0' || c > '9') ok = false;
      else v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!ok || v == 0)
      return std::unexpected(qy::cli::refusal("LUMBREL_RUN_TIMEOUT", run_timeout, "not a positive number of seconds",
                                              "a whole number of seconds from 1 to 999999999999"));
    a.run_timeout_seconds = v;
  }

  a.host = host;
  a.token = token;
  a.allow = split_list(allow);
  a.approve = split_list(approve);
  a.pastebin = std::string(qy::text::trim(pastebin));
  a.pastebin_link = std::string(qy::text::trim(link));
  a.pastebin_token = pastebin_token;
  a.approver_token = approver_token;
  return Parsed{false, std::move(a)};
}

std::string banner(const Args& a, std::size_t declared) {
  return "lumbrel on http://" + a.host + ":" + std::to_string(a.port) + " root=" + a.root +
         " declared=" + std::to_string(declared) + " allow=" + py_list(a.allow) +
         " pastebin=" + (a.pastebin.empty() ? std::string("off") : a.pastebin) + " approve=" + py_list(a.approve) +
         // Without a token every route answers anyone who reaches the port.
         (a.token.empty() ? " API open: no token set" : "");
}

std::shared_ptr<App> make_app(const Args& a) {
  auto app = std::make_shared<App>();
  app->root = a.root;
  app->pipelight_bin = a.pipelight_bin;
  app->allow = a.allow;
  app->declared = declared_pipelines(fs::path(a.root) / "pipelight.toml");
  app->token = a.token;
  app->pastebin_link = a.pastebin_link;
  app->approve = a.approve;
  app->pastebin_token = a.pastebin_token;
  app->approver_token = a.approver_token;
  if (!a.pastebin.empty()) app->pastebin = a.pastebin;
  app->run_timeout = std::chrono::seconds(a.run_timeout_seconds);
  return app;
}

}  // namespace lumbrel
