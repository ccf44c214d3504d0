/*
 * Lists the back ends a plan can name and turns them into JSON. backends() builds the rows from
 * fixed text and environment variables, and the two JSON functions work only from the rows they
 * are given. Variables and defaults are repeated in the plan code in analysis.cpp, so a change to
 * one belongs in both.
 */
#include "tessoran/compose/backends.hpp"

#include "tessoran/compose/names.hpp"
#include "tessoran/nix/parser.hpp"

namespace tessoran::compose {

std::vector<Backend> backends() {
  std::vector<Backend> list;
  list.reserve(7);
  // Linked into the process, so there is no address to probe.
  list.push_back({nix::kName, "nix-parse", "in-process",
                  std::string(nix::kName) + " " + std::string(nix::kVersion) +
                      " linked; parses every `[[nix]]` expression before any evaluation is asked for",
                  std::nullopt});
  // This variable holds the whole endpoint and is used unchanged, while the others that follow
  // hold a base or get a path added.
  list.push_back({"snix-eval", "nix-eval", "delegate",
                  "snix-eval is not linked (unstable API, large tree); evaluation goes out of process",
                  env_or("SNIX_EVAL_URL", "http://127.0.0.1:8474/eval")});
  list.push_back({"doredorev", "rust-vendor", "delegate",
                  "the doredorev registry: modules a composition pulls into its augmentation",
                  env_or("DOREDOREV_URL", "http://127.0.0.1:8765")});
  list.push_back({"pelmor", "crates", "delegate",
                  "the crate registry; a `[[vendor]]` row with source = \"pelmor\" resolves here",
                  env_or("PELMOR_URL", "http://127.0.0.1:4001") + "/health"});
  list.push_back({"pipelight", "build", "delegate",
                  "the only process allowed to start a run; the plan names a pipeline, never a command",
                  env_or("LUMBREL_URL", "http://127.0.0.1:8091/api") + "/pipelines"});
  list.push_back({"declaration", "declare", "delegate",
                  "the infrastructure-declaration stack lives in kestro; the declaration pipeline "
                  "\"chroot-declare\" emits and applies it",
                  std::nullopt});
  list.push_back({"kagenti", "agents", "delegate", "agent runtimes are created through kagenti-native, per namespace",
                  env_or("KAGENTI_URL", "http://127.0.0.1:8480") + "/apis/kagenti/v1/namespaces/default/agents"});
  return list;
}

nlohmann::json backend_json(const Backend& b) {
  nlohmann::json j = {{"detail", b.detail}, {"kind", b.kind}, {"name", b.name}, {"role", b.role}};
  // An absent probe leaves the key out instead of writing null.
  if (b.probe) j["probe"] = *b.probe;
  return j;
}

nlohmann::json backends_json(const std::vector<Backend>& list) {
  // Starting from an array makes an empty list "[]" and not null.
  nlohmann::json a = nlohmann::json::array();
  for (const Backend& b : list) a.push_back(backend_json(b));
  return a;
}

}  // namespace tessoran::compose
