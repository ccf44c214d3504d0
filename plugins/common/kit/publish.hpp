// The publish controls pelmorlet and waypin: one family, told apart by a
// profile. Each reports whether its repository, Workers tool configuration,
// publish script, Workers tool binary and a credential are in place, and
// publishes by running the repository's script with bash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qy::plugin::kit {

struct PublishProfile {
  std::string_view name;            // "pelmor" / "tracker"
  std::string_view version;
  std::string_view default_repo;
  std::string_view default_script;
  std::string_view target_var;      // PELMOR_CF_TARGET / TRACKER_CF_TARGET
  // pelmorlet reads "cwd" and "config" of its configuration; waypin always
  // takes the repository joined with wrangler.toml.
  bool configured_target;
  std::string_view repo_yes, repo_no;      // evidence of the repository need
  std::string_view config_yes, config_no;  // evidence of the configuration need
  std::string_view deploys;                // "a pelmor" / "the tracker" Worker, in the write refusal
};

std::string default_wrangler_binary();

struct Target {
  std::string cwd;
  std::string config_path;
};
// pelmorlet's working directory and configuration path of its configuration.
Target configured_target(std::string_view config, std::string_view default_repo);

std::string publish_needs(const PublishProfile& p, std::string_view config);
std::string publish_promises(const PublishProfile& p);
std::string publish_state(const PublishProfile& p, std::string_view config);
// The publish run; environment token values are scrubbed from its outputs.
std::string publish_run(const PublishProfile& p, std::string_view args, std::string_view config);

}  // namespace qy::plugin::kit
