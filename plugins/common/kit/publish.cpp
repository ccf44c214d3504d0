/*
 * Reports whether a Worker can be published and runs the publish script, with a profile supplying
 * the names, defaults and wording that differ. Both reports get their paths from the same helper,
 * so they look at the same places and change nothing there themselves. The run does not depend on
 * them: it chooses directory and configuration from its arguments first, then from settings and
 * defaults. It starts the script only after checking the write flag, the directory, the
 * configuration and the script.
 */
#include "plugins/common/kit/publish.hpp"

#include <filesystem>

#include "lib/text/text.hpp"
#include "plugins/common/kit/kit.hpp"
#include "plugins/common/kit/needs.hpp"

namespace qy::plugin::kit {

std::string default_wrangler_binary() {
  return join_path(home_dir(), "projects/dazu/wrangler-legacy/target/release/wrangler");
}

// Each setting builds on the one before: cwd defaults to the repository, and the file name is
// joined to cwd. With only "repo" set, to /r, the result is /r and /r/wrangler.toml.
Target configured_target(std::string_view config, std::string_view default_repo) {
  std::string repo = config_string(config, "repo", default_repo);
  std::string cwd = config_string(config, "cwd", repo);
  std::string file = config_string(config, "config", "wrangler.toml");
  return {cwd, join_path(cwd, file)};
}

namespace {

struct Paths {
  std::string repo, config_cwd, config_path, script, binary;
};

Paths paths_of(const PublishProfile& p, std::string_view config) {
  Paths out;
  out.repo = config_string(config, "repo", p.default_repo);
  if (p.configured_target) {
    Target t = configured_target(config, p.default_repo);
    out.config_cwd = t.cwd;
    out.config_path = t.config_path;
  } else {
    out.config_cwd = out.repo;
    out.config_path = join_path(out.repo, "wrangler.toml");
  }
  out.script = config_string(config, "script", p.default_script);
  out.binary = config_string(config, "wrangler_binary", default_wrangler_binary());
  return out;
}

const char* b(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string publish_needs(const PublishProfile& p, std::string_view config) {
  Paths x = paths_of(p, config);
  bool repo = is_directory(x.repo), cfg = is_regular_file(x.config_path), script = is_regular_file(x.script),
       binary = is_regular_file(x.binary);
  // Without an environment token this starts sops as a child process, so the report can take
  // longer than its file checks suggest.
  Credential cred = credential_state(config);
  return needs_answer(
      p.name, {predicate_need("repo.present", x.repo, repo, repo ? p.repo_yes : p.repo_no),
               predicate_need("config.present", x.config_path, cfg, cfg ? p.config_yes : p.config_no),
               predicate_need("script.present", x.script, script,
                              script ? "publish-cloudflare-rust.sh exists" : "publish script is absent"),
               predicate_need("binary.present", x.binary, binary,
                              binary ? "revived Rust wrangler binary exists" : "wrangler binary is absent"),
               predicate_need("credential.present", "cloudflare.api_token", cred.ok, cred.evidence)});
}

std::string publish_promises(const PublishProfile& p) {
  std::string n(p.name);
  // For the name "pelmor" the predicates are pelmor.worker.publish, served by pelmor_publish, and
  // pelmor.state, served by pelmor_state; only the first requires write.
  return promises_answer(p.name, {predicate_promise(n + ".worker.publish", p.name, n + "_publish", true),
                                  predicate_promise(n + ".state", p.name, n + "_state", false)});
}

std::string publish_state(const PublishProfile& p, std::string_view config) {
  Paths x = paths_of(p, config);
  bool repo = is_directory(x.repo), cfg = is_regular_file(x.config_path), script = is_regular_file(x.script),
       binary = is_regular_file(x.binary);
  Credential cred = credential_state(config);
  // "ok" covers the repository, configuration and script; the binary and the credential are
  // reported below without affecting it. The std::string wrapper is needed because b() returns a
  // pointer, and two C strings cannot be added.
  std::string out = std::string(R"({"ok":)") + b(repo && cfg && script) + R"(,"plugin":{"name":)" + q(p.name) +
                    R"(,"version":)" + q(p.version) + R"(},"repo":)" + q(x.repo);
  if (p.configured_target) {
    out += R"(,"target":{"cwd":)" + q(x.config_cwd) + R"(,"wrangler_config":)" + q(x.config_path) +
           R"(,"exists":)" + b(cfg) + "}";
  } else {
    out += R"(,"wrangler_config":{"path":)" + q(x.config_path) + R"(,"exists":)" + b(cfg) + "}";
  }
  out += R"(,"publish_script":{"path":)" + q(x.script) + R"(,"exists":)" + b(script) + "}";
  out += R"(,"wrangler_binary":{"path":)" + q(x.binary) + R"(,"exists":)" + b(binary) + "}";
  out += R"(,"auth":{"credential_ok":)" + std::string(b(cred.ok)) + R"(,"evidence":)" + q(cred.evidence) + "}}";
  return out;
}

std::string publish_run(const PublishProfile& p, std::string_view args, std::string_view config) {
  std::string n(p.name);
  Json a = Json::parse(args);
  // Only a JSON true lets the run go on. The string "true", the number 1 and arguments that do not
  // parse are all refused, the last because get() on an error value gives Null.
  if (!a.get("write").is_true())
    return json_error(n + "_publish deploys " + std::string(p.deploys) +
                      " Worker to Cloudflare; repeat with \"write\":true if that is what you mean");
  std::string repo = config_string(config, "repo", p.default_repo);
  std::string cwd;
  // An empty string or a value of another type counts as absent, so the next choice applies.
  auto non_empty = [&](std::string_view key) -> std::optional<std::string> {
    auto v = a.get_str(key);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  // An explicit cwd wins over project, and only project is joined to the repository: with
  // repository /r and project "a" the directory is /r/a.
  if (auto c = non_empty("cwd")) {
    cwd = *c;
  } else if (auto project = non_empty("project")) {
    cwd = join_path(repo, *project);
  } else {
    cwd = repo;
  }
  std::string file;
  if (auto c = non_empty("config")) {
    file = *c;
  } else if (p.configured_target) {
    file = config_string(config, "config", "wrangler.toml");
  } else {
    file = "wrangler.toml";
  }
  if (!is_directory(cwd)) return json_error("cwd is not a directory: " + cwd);
  std::string config_path = join_path(cwd, file);
  if (!is_regular_file(config_path)) {
    if (p.configured_target)
      return json_error("no wrangler config at " + config_path + " (pass cwd/config or set wrangler.toml in pelmor)");
    return json_error("no wrangler config at " + config_path + " (pass cwd/config or project/config relative to " +
                      repo + ")");
  }
  std::string script = config_string(config, "script", p.default_script);
  if (!is_regular_file(script)) return json_error("publish script missing: " + script);

  // The script gets the configuration name, not the joined path, and the directory as its two
  // arguments, and also starts in that directory. As bash reads it, it needs no execute
  // permission.
  qy::proc::Command cmd("bash", {script, file, cwd});
  cmd.search_path = true;
  cmd.cwd = cwd;
  if (auto target = non_empty("target")) cmd.env.set(std::string(p.target_var), *target);
  auto ran = run_child(cmd, deadline_for(Wait::build, config));
  // Only a run without a result becomes an error answer; a script that ran and exited non-zero
  // still has its outputs returned, with "ok":false.
  if (!ran) return json_error(script + ": " + ran.error());
  std::vector<std::string> secrets = token_values();
  // Scrubbing comes before q(), because escaping would change a token that holds a quote or
  // backslash and it would no longer match. Trimming comes before scrubbing, so a cut-off token
  // behind leading white space stands at the very start, where scrub() looks for it.
  std::string out = scrub(std::string(qy::text::trim(ran->out)), secrets);
  std::string err = scrub(std::string(qy::text::trim(ran->err)), secrets);
  return std::string(R"({"ok":)") + b(ran->exit == 0) + R"(,"operation":)" + q(n + "_publish") + R"(,"config":)" +
         q(file) + R"(,"config_path":)" + q(config_path) + R"(,"cwd":)" + q(cwd) + R"(,"ran":{"exit":)" +
         std::to_string(ran->exit) + R"(,"ms":)" + decimal(ran->ms) + R"(,"stdout":)" + q(out) + R"(,"stderr":)" +
         q(err) + "}}";
}

}  // namespace qy::plugin::kit
