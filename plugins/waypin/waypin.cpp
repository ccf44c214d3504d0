/*
 * Fits one plug-in onto the shared publish kit. A constant profile holds the paths, names and
 * messages, and thin functions pass it to the kit together with the host's config text. The
 * identity gathers pointers to those functions, and the export macro in abi.cpp builds the
 * library's entry points from it.
 */
#include "plugins/waypin/waypin.hpp"

namespace waypin {

namespace kit = qy::plugin::kit;

// The default script lies beneath the default repository, so the two paths move together. Name and
// version are repeated in kIdentity and have to agree with it.
const kit::PublishProfile kProfile{
    .name = "tracker",
    .version = "0.1.0",
    .default_repo = "/mnt/data1/quorlane/tracker",
    .default_script = "/mnt/data1/quorlane/tracker/scripts/publish-cloudflare-rust.sh",
    .target_var = "TRACKER_CF_TARGET",
    .configured_target = false,
    .repo_yes = "tracker repository directory exists",
    .repo_no = "configured tracker repo is absent",
    .config_yes = "wrangler.toml exists",
    .config_no = "tracker wrangler config is absent",
    .deploys = "the tracker",
};

std::string json_needs(std::string_view config) { return kit::publish_needs(kProfile, config); }
std::string json_promises() { return kit::publish_promises(kProfile); }

// Only publishing looks at `args`. An unknown name gives nullopt, not an error text, which leaves
// the answer to the caller.
std::optional<std::string> method(std::string_view m, std::string_view args, std::string_view config) {
  if (m == "tracker_state") return kit::publish_state(kProfile, config);
  if (m == "tracker_publish") return kit::publish_run(kProfile, args, config);
  return std::nullopt;
}

// `method_list` is plain text kept in step by hand with `method`, which itself matches only the
// two tracker_ names.
const kit::Identity kIdentity{
    .name = "tracker",
    .version = "0.1.0",
    .description = "Cloudflare publish control of the tracker Worker repository: measures the repository, its wrangler.toml, the publish script, the wrangler binary and the credential source; publishes the Worker through the publish script; states needs and promises and probes other plugins",
    .panicked = "tracker plugin panicked",
    .needs = json_needs,
    .promises = json_promises,
    .method = method,
    .method_list = "tracker_state, tracker_publish, yeb_needs, yeb_promises, yeb_probe",
};

}  // namespace waypin
