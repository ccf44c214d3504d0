// The guard checks that send what the dialog must refuse, and the look for
// temporary configuration files that refused deploys must not leave.
#include <dirent.h>

#include <memory>

#include "lib/text/text.hpp"
#include "marrowcap/engine/checks.hpp"

namespace marrowcap::engine {

namespace {

// Sends one POST and records a pass only when the status equals expected exactly, so another
// refusal, say 403 where 401 is due, fails the check. A dialog that gives no answer yields status
// 0, which matches no expected code and shows up as "HTTP 0" in the evidence.
void probe(RunContext& ctx, const char* id, const char* what, const char* path, const nlohmann::json& body,
           bool with_token, std::uint16_t expected) {
  std::uint16_t status = with_token ? post_json_status(ctx.base, path, body, ctx.launch_token, ctx.config->probes)
                                    : client_post_status(ctx.base, path, body, ctx.config->probes);
  ctx.record(id, what, status == expected, "HTTP " + std::to_string(status));
}

}  // namespace

// Each probe leaves out or spoils one thing. The first two send the same body and differ only in
// the token, so 401 and 400 tell the auth gate from the confirm gate.
void check_mutation_gates(RunContext& ctx) {
  // front() on an empty list is undefined behaviour, so the credential names must be filled before
  // this runs.
  const std::string& first = ctx.credential_names.front();  // abort 2 guarantees one
  probe(ctx, "api_gate_rejects_unauthenticated", "POST /api/deploy WITHOUT the bearer token is refused by the auth gate",
        "/api/deploy", {{"credential", first}, {"name", "lirrow-probe"}}, false, 401);
  probe(ctx, "deploy_requires_confirm", "POST /api/deploy without confirm is REFUSED", "/api/deploy",
        {{"credential", first}, {"name", "lirrow-probe"}}, true, 400);
  // This body does carry confirm, so the made-up credential name is what is left to refuse, and
  // 404 sets that apart from the 400 of a missing field.
  probe(ctx, "deploy_refuses_unknown_credential", "an unknown credential name is REFUSED before wrangler runs",
        "/api/deploy", {{"confirm", true}, {"credential", "__lirrow_nonexistent__"}, {"name", "lirrow-probe"}}, true, 404);
  // json::object() is written as "{}", whereas a default-constructed json value would be sent as
  // "null".
  probe(ctx, "preview_requires_credential_and_name", "POST /api/preview with an empty body is REFUSED", "/api/preview",
        nlohmann::json::object(), true, 400);
  probe(ctx, "delete_requires_confirm", "POST /api/nodes/delete without confirm is REFUSED", "/api/nodes/delete",
        {{"name", first}}, true, 400);
  probe(ctx, "verify_requires_url", "POST /api/verify without a url is REFUSED", "/api/verify",
        nlohmann::json::object(), true, 400);
}

// Must run after the probes that send refused deploys, since it looks for what they left behind.
// It reads the names directly in the worker directory and does not descend into subdirectories.
void check_temp_config(RunContext& ctx) {
  std::vector<std::string> leftover;
  std::string dir = worker_dir(ctx.config->tracker_dir).string();
  // The handle is closed on every way out, and unique_ptr skips closedir when opendir returned
  // null.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (d) {
    while (dirent* e = ::readdir(d.get())) {  // directory order
      // The entry returned by readdir may be overwritten by the next call, so the name is copied
      // out here.
      std::string name = qy::text::utf8_lossy(e->d_name);
      if (name.starts_with(".launch-") || name.starts_with(".bootstrap-")) leftover.push_back(name);
    }
  }
  bool clean = leftover.empty();
  ctx.record("temp_config_cleaned_up", "refused deploys leave no .launch-*.toml in the worker dir", clean,
             clean ? "no temp configs on disk" : "leftover: " + qy::text::join(leftover, ","));
}

// The first probe sends no token, the second sends the token with an unknown mode, so 401 and 400
// each point to a different check in the dialog.
void check_mock_switch(RunContext& ctx) {
  probe(ctx, "mock_switch_requires_auth", "POST /api/mock-x-api/mode WITHOUT the bearer token is refused",
        "/api/mock-x-api/mode", {{"mode", "canned"}}, false, 401);
  probe(ctx, "mock_switch_rejects_bad_mode", "an unknown mode value is refused with 400 (validated before any switch)",
        "/api/mock-x-api/mode", {{"mode", "banana"}}, true, 400);
}

}  // namespace marrowcap::engine
