// The live deploy: one real deploy through the dialog and its verify, only
// when the operator's switch is the exact value "1".
#include "lib/cli/cli.hpp"
#include "lib/json/value.hpp"
#include "marrowcap/engine/checks.hpp"

namespace marrowcap::engine {

void check_live_deploy(RunContext& ctx) {
  const char* what_deploy = "a real wrangler deploy completes";
  const char* what_verify = "the deployed worker answers its verify checks";
  if (qy::cli::process_env("LIRROW_ALLOW_LIVE_DEPLOY") != std::optional<std::string>("1")) {
    ctx.live.push_back(Check::skip("deploy_succeeds", what_deploy,
                                   "LIRROW_ALLOW_LIVE_DEPLOY not set \u2014 would mutate the live Cloudflare account"));
    ctx.live.push_back(Check::skip("deployed_worker_verifies", what_verify, "no deploy performed"));
    return;
  }
  std::string name = "lirrow-" + std::to_string(now_seconds(*ctx.config));
  nlohmann::json body = {
      {"confirm", true}, {"credential", ctx.credential_names.front()}, {"mockOnly", "1"}, {"name", name}};
  auto deployed = post_json_status_with_body(ctx.base, "/api/deploy", body, ctx.launch_token, ctx.config->probes);
  bool ok = deployed.status == 200;
  record(ctx.live, "deploy_succeeds", what_deploy, ok, ok ? "deployed ok" : "HTTP " + std::to_string(deployed.status),
         ctx.config->log);
  if (!ok) {
    ctx.live.push_back(Check::skip("deployed_worker_verifies", what_verify, "no worker deployed"));
    return;
  }
  // The verify names the worker just deployed and, when the deploy said
  // where it lives, its URL; an empty request would be refused for want
  // of a url by any correct dialog.
  std::string url;
  if (auto doc = qy::json::parse(deployed.body); doc && doc->is_object()) {
    auto u = doc->find("url");
    if (u != doc->end() && u->is_string()) url = u->get<std::string>();
  }
  auto verified =
      post_json_status(ctx.base, "/api/verify", {{"name", name}, {"url", url}}, ctx.launch_token, ctx.config->probes);
  bool vok = verified == 200;
  record(ctx.live, "deployed_worker_verifies", what_verify, vok, vok ? "waiting=true" : "waiting=false", ctx.config->log);
}

}  // namespace marrowcap::engine
