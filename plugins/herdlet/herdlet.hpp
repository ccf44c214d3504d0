// herdlet: the Workers tool plug-in (plug-in name "wrangler"). It runs the
// Workers tool with the Cloudflare token from the environment or sops,
// reports what is installed, pages through the corpus of the tool's forks
// and branches, mirrors single forks with git, deploys, and runs the outside
// refresh and comparison scripts. Every call parses its texts afresh and
// keeps nothing; every child runs under the kit's deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/proc/proc.hpp"
#include "plugins/common/kit/exports.hpp"
#include "plugins/common/kit/kit.hpp"

namespace herdlet {

namespace kit = qy::plugin::kit;
using kit::Json;
using kit::Ran;
template <typename T>
using Result = kit::Result<T>;

extern const kit::Identity kIdentity;

inline constexpr std::string_view kName = "wrangler";
inline constexpr std::string_view kVersion = "0.1.0";

// ---- configuration -------------------------------------------------------

// The configuration keys, each its non-empty string value or its default.
struct Settings {
  std::string binary, old_binary, repo, config, corpus, sops_registry, probewatch, refresh_script,
      compare_script, fixture;
  static Settings of(std::string_view config);
};

// Fixed paths under HOME, else the running account's home.
std::string bpf_object_path();
std::string snapwell_path();

// ---- argument conventions -------------------------------------------------

// True only for the JSON value true.
bool flag(const Json& args, std::string_view key);
// A JSON string; with non_empty, an empty string counts as absent.
std::optional<std::string> text(const Json& args, std::string_view key, bool non_empty = true);
// A number written as an optional "+" and decimal digits that fits 64 bits.
std::optional<std::uint64_t> count(const Json& args, std::string_view key);

// ---- dispatch (dispatch.cpp) ---------------------------------------------

// The plug-in's own methods; nullopt for a name it does not hold (the kit
// answers the built-ins and the unknown-method error).
std::optional<std::string> dispatch(std::string_view method, std::string_view args, std::string_view config);
std::string json_needs(std::string_view config);
std::string json_promises();
std::string json_run(std::string_view args, std::string_view config);

// ---- credentials and child runs (runs.cpp) --------------------------------

struct Token {
  std::string value;  // trimmed: what the tool is given
  std::string raw;    // as read, before trimming
};
// CLOUDFLARE_API_TOKEN, else CF_API_TOKEN, each taken when not blank.
std::optional<Token> env_token();
std::string age_key(std::string_view config);
std::string resolve_cwd(const Json& args, std::string_view config);

// The Workers tool at the configured binary, in cwd, with the token in its
// environment when fetch_token. Outputs come back with the token scrubbed.
Result<Ran> run_binary(std::string_view config, const std::string& cwd, const std::vector<std::string>& argv,
                       bool fetch_token);
// A command the caller built; environment tokens scrubbed from its outputs.
Result<Ran> run_command(const qy::proc::Command& cmd, std::chrono::seconds deadline);
std::optional<std::string> version_of(const std::string& path);

// Ran's JSON with herdlet's line counts (60 / 30).
std::string ran_json(const Ran& ran);

// ---- state report and inventory (state.cpp) ------------------------------

// The corpus inventory, read whole and checked once; the forks and branches
// arrays are walked item by item on demand, never held as one tree.
struct Inventory {
  std::string path;
  std::string text;
  std::optional<std::string> generated_at;
  Json counts;
  Json upstream;
  std::optional<std::size_t> forks_at, branches_at;  // offsets of the arrays
};

inline constexpr std::size_t kInventoryCap = 256u << 20;

Result<Inventory> read_inventory(std::string_view config);
// Calls f(item) for every item of the array at `at`.
template <class F>
void each_item(const Inventory& inv, std::optional<std::size_t> at, F&& f) {
  if (!at) return;
  kit::JsonCursor c(inv.text, *at, 1);
  if (!c.begin_array()) return;
  while (c.next_item()) f(c.value());
}

std::string counts_json(const Json& counts);
// The corpus file's parent joined with "mirrors".
std::string mirror_root(const std::string& corpus);
std::string json_state(std::string_view config);

// ---- fork corpus (corpus.cpp) --------------------------------------------

std::string json_forks(std::string_view args, std::string_view config);
std::string json_branches(std::string_view args, std::string_view config);
std::string json_fetch(std::string_view args, std::string_view config);

// ---- deploy, refresh, compare (deploy.cpp) -------------------------------

std::string publish_impl(std::string_view method, std::string_view args, std::string_view config);
std::string json_refresh(std::string_view args, std::string_view config);
std::string json_compare(std::string_view args, std::string_view config);

}  // namespace herdlet
