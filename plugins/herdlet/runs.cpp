/*
 * Finds the Cloudflare token and runs the Workers tool and other commands, removing token values
 * from the outputs of both. run_binary checks its paths, takes the token from the environment or
 * else from the sops registry, sets it for the child and scrubs what comes back. run_command skips
 * the token search, and version_of builds on it. A Result holds the finished run whatever its exit
 * code, or a message when there was no run.
 */
#include <sys/stat.h>

#include <algorithm>

#include "lib/text/text.hpp"
#include "plugins/common/kit/needs.hpp"
#include "plugins/herdlet/herdlet.hpp"

namespace herdlet {

namespace {

// A blank variable counts as unset, which lets env_token go on to the second name. For " abc " the
// value is "abc" and raw keeps the spaces.
std::optional<Token> token_of(const char* name) {
  auto v = kit::env_text(name);
  if (!v) return std::nullopt;
  std::string trimmed(qy::text::trim(*v));
  if (trimmed.empty()) return std::nullopt;
  return Token{trimmed, *v};
}

// Every value that must not reach an answer: the environment's tokens and
// the token handed to this run, each as read and trimmed, longest first so a
// value holding another is replaced whole.
std::vector<std::string> secrets_with(const std::optional<Token>& used) {
  std::vector<std::string> out = kit::token_values();
  if (used) {
    out.push_back(used->raw);
    out.push_back(used->value);
  }
  // With "abc " and "abc" the longer goes first; replacing "abc" first would leave the raw form
  // nothing to match.
  std::sort(out.begin(), out.end(), [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void scrub(Ran& ran, const std::vector<std::string>& secrets) {
  ran.out = kit::scrub(std::move(ran.out), secrets);
  ran.err = kit::scrub(std::move(ran.err), secrets);
}

// The token from the sops registry; the failure is the middle of the
// run's message.
Result<Token> registry_token(std::string_view config) {
  std::string registry = Settings::of(config).sops_registry;
  if (!kit::is_regular_file(registry)) return std::unexpected("sops registry absent: " + registry);
  qy::proc::Command cmd("sops", {"-d", "--output-type", "json", registry});
  // sops is looked up on PATH, unlike the Workers tool, which has a configured path.
  cmd.search_path = true;
  cmd.env.set("SOPS_AGE_KEY_FILE", age_key(config));
  auto ran = kit::run_child(cmd, kit::deadline_for(kit::Wait::call, config), kit::Stream::parsed);
  if (!ran) return std::unexpected("sops: " + ran.error());
  if (ran->exit != 0) return std::unexpected("sops decrypt failed: " + std::string(qy::text::trim(ran->err)));
  Json doc = Json::parse(ran->out);
  auto token = doc.get("cloudflare").get_str("api_token");
  if (token) {
    std::string trimmed(qy::text::trim(*token));
    if (!trimmed.empty()) return Token{trimmed, *token};
  }
  return std::unexpected(std::string("sops registry has no cloudflare.api_token"));
}

}  // namespace

std::optional<Token> env_token() {
  if (auto t = token_of("CLOUDFLARE_API_TOKEN")) return t;
  return token_of("CF_API_TOKEN");
}

std::string age_key(std::string_view config) { return kit::age_key_path(config); }

// Does not check that the directory exists; run_binary does that before it starts the child.
std::string resolve_cwd(const Json& args, std::string_view config) {
  if (auto cwd = text(args, "cwd")) return *cwd;
  return Settings::of(config).repo;
}

Result<Ran> run_binary(std::string_view config, const std::string& cwd, const std::vector<std::string>& argv,
                       bool fetch_token) {
  std::string binary = Settings::of(config).binary;
  struct stat st {};
  // Looking first gives a missing binary a message that names the build command instead of a bare
  // start error.
  if (::stat(binary.c_str(), &st) != 0)
    return std::unexpected(binary + " is not built; run deploy/bin/wrangler-yeb build");
  if (!kit::is_directory(cwd)) return std::unexpected("cwd is not a directory: " + cwd);
  qy::proc::Command cmd(binary, argv);
  cmd.cwd = cwd;
  std::optional<Token> token;
  if (fetch_token) {
    token = env_token();
    if (!token) {
      auto from_registry = registry_token(config);
      // The registry's message is set into the middle of this one, for example "no
      // CLOUDFLARE_API_TOKEN/CF_API_TOKEN in environment and sops registry absent: /x; export the
      // token or ...".
      if (!from_registry)
        return std::unexpected("no CLOUDFLARE_API_TOKEN/CF_API_TOKEN in environment and " + from_registry.error() +
                               "; export the token or configure sops_registry/sops_age_key");
      token = *from_registry;
    }
    // The child gets the trimmed value under this one name, even when it was read from
    // CF_API_TOKEN or the registry.
    cmd.env.set("CLOUDFLARE_API_TOKEN", token->value);
  }
  // "dev" and "tail" serve until stopped: they end at their short deadline.
  bool streams = !argv.empty() && (argv.front() == "dev" || argv.front() == "tail");
  auto ran = kit::run_child(cmd, kit::deadline_for(streams ? kit::Wait::stream : kit::Wait::build, config));
  if (!ran) return std::unexpected(binary + ": " + ran.error());
  // The child held the token and may have printed it, so this must come before the outputs are
  // returned. Without fetch_token the list holds just the values from kit::token_values.
  scrub(*ran, secrets_with(token));
  return ran;
}

Result<Ran> run_command(const qy::proc::Command& cmd, std::chrono::seconds deadline) {
  auto ran = kit::run_child(cmd, deadline);
  if (!ran) return std::unexpected("command failed to start: " + ran.error());
  scrub(*ran, secrets_with(std::nullopt));
  return ran;
}

// A failed start, a non-zero exit and blank output all give nullopt. It is handed no
// configuration, so the deadline is worked out from an empty object.
std::optional<std::string> version_of(const std::string& path) {
  auto ran = run_command(qy::proc::Command(path, {"--version"}), kit::deadline_for(kit::Wait::probe, "{}"));
  if (!ran || ran->exit != 0) return std::nullopt;
  std::string v(qy::text::trim(ran->out));
  if (v.empty()) return std::nullopt;
  return v;
}

std::string ran_json(const Ran& ran) { return ran.json(60, 30); }

}  // namespace herdlet
