/*
 * Describes the publish control of one repository as data and leaves the work to the shared kit. A
 * call reaches these functions through kIdentity, and they pass kProfile on together with the
 * configuration and arguments they were given.
 */
#include "plugins/pelmorlet/pelmorlet.hpp"

namespace pelmorlet {

namespace kit = qy::plugin::kit;

const kit::PublishProfile kProfile{
    .name = "pelmor",
    .version = "0.1.0",
    .default_repo = "/mnt/data3/ci-data/work/pelmor",
    .default_script = "/mnt/data3/ci-data/work/pelmor/scripts/publish-cloudflare-rust.sh",
    .target_var = "PELMOR_CF_TARGET",
    .configured_target = true,
    .repo_yes = "pelmor repository directory exists",
    .repo_no = "configured pelmor repo is absent",
    .config_yes = "wrangler config exists",
    .config_no = "pelmor has no default wrangler config; pass PELMOR_CF_CONFIG/cwd or add wrangler.toml",
    .deploys = "a pelmor",
};

std::string json_needs(std::string_view config) { return kit::publish_needs(kProfile, config); }
std::string json_promises() { return kit::publish_promises(kProfile); }

std::optional<std::string> method(std::string_view m, std::string_view args, std::string_view config) {
  if (m == "pelmor_state") return kit::publish_state(kProfile, config);
  if (m == "pelmor_publish") return kit::publish_run(kProfile, args, config);
  // The yeb_ methods in method_list are not handled here either, so they end in nullopt like an
  // unknown name.
  return std::nullopt;
}

// The method_list is plain text, not derived from method, so a method added there has to be added
// here as well. The plug-in test expects the list word for word after "try ".
const kit::Identity kIdentity{
    .name = "pelmor",
    .version = "0.1.0",
    .description = "Cloudflare publish control of the pelmor repository: measures the repository, its optional wrangler config, the publish script, the wrangler binary and the credential source; publishes a Worker through the publish script; states needs and promises and probes other plugins",
    .panicked = "pelmor plugin panicked",
    .needs = json_needs,
    .promises = json_promises,
    .method = method,
    .method_list = "pelmor_state, pelmor_publish, yeb_needs, yeb_promises, yeb_probe",
};

}  // namespace pelmorlet
