// Needs, promises and the probe of the deployment plug-ins: the object
// builders, the shared credential check of the publish controls, and the
// probe that asks another plug-in through the outside `yeb` tool.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qy::plugin::kit {

std::string predicate_need(std::string_view predicate, std::string_view subject, bool satisfied,
                           std::string_view evidence);
std::string predicate_promise(std::string_view predicate, std::string_view subject, std::string_view operation,
                              bool requires_write);

// {"ok":true,"plugin":..,"kind":"needs","needs":[..]}
std::string needs_answer(std::string_view plugin, const std::vector<std::string>& needs);
// {"ok":true,"plugin":..,"kind":"promises","promises":[..]}
std::string promises_answer(std::string_view plugin, const std::vector<std::string>& promises);

struct Credential {
  bool ok = false;
  std::string evidence;
};

// The environment token (CLOUDFLARE_API_TOKEN, CF_API_TOKEN only when the
// first is unset), else sops working and the registry and age key files
// present. Never reads or shows a secret.
Credential credential_state(std::string_view config);

// `sops --version` starts and exits 0 within its deadline.
bool sops_works();

// The default sops registry and the age key path of a configuration.
inline constexpr std::string_view kDefaultSopsRegistry = "/mnt/data1/jolv/pastebin/.sops/registry.sops.yaml";
std::string age_key_path(std::string_view config);

inline constexpr std::string_view kNameATarget = "name a target plugin, e.g. {\"target\":\"wrangler\"}";

// The probe answer of `plugin` for the arguments text; each yeb call ends at
// `deadline`.
std::string json_probe(std::string_view plugin, std::string_view args,
                       std::chrono::seconds deadline = std::chrono::seconds(60));

// The environment token values to scrub from shown outputs: the set, non-blank
// values of CLOUDFLARE_API_TOKEN and CF_API_TOKEN (each also trimmed).
std::vector<std::string> token_values();
// Every occurrence of each secret becomes "[redacted]".
std::string scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace qy::plugin::kit
