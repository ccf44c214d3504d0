// The shared setting of herdlet's tests: a temporary tree with a Worker
// repository, the fake Workers tool and fake sops on PATH, no token in the
// environment, and a configuration whose every path lies in the tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "plugins/herdlet/herdlet.hpp"
#include "tests/support/deploy_fakes.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace herdlet_test {

using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::ScopedEnv;
using qy::testing::TempDir;

inline void touch(const std::filesystem::path& p, std::string_view bytes = "x") {
  std::filesystem::create_directories(p.parent_path());
  qy::testing::put(p, bytes);
}

// "ms" values vary from run to run; they read as 0 here.
inline std::string zero_ms(const std::string& answer) {
  static const std::regex ms(R"("ms":[0-9]+)");
  return std::regex_replace(answer, ms, R"("ms":0)");
}

struct Herdlet : ::testing::Test {
  TempDir dir;
  FakeBin bin;
  ScopedEnv env;
  std::string repo, tool;
  std::map<std::string, std::string> keys;

  void SetUp() override {
    repo = (dir.path() / "repo").string();
    touch(dir.path() / "repo" / "wrangler.deploy.toml");
    tool = bin.add("wrangler", qy::testing::fake_workers_tool("wrangler 1.19.13", 0, "ran\n", "note\n"));
    bin.add("sops", qy::testing::fake_sops(true, R"({"cloudflare":{"api_token":" sops-tok "}})"));
    bin.prepend_to_path(env);
    env.unset("CLOUDFLARE_API_TOKEN");
    env.unset("CF_API_TOKEN");
    keys = {{"binary", tool},
            {"repo", repo},
            {"sops_registry", path("absent/registry.sops.yaml")},
            {"sops_age_key", path("absent/keys.txt")},
            {"old_binary", path("absent/wrangler-old")},
            {"corpus", path("corpus/inventory.json")},
            {"probewatch", path("absent/probewatch")},
            {"refresh_script", path("absent/refresh.py")},
            {"compare_script", path("absent/compare.py")},
            {"fixture", path("absent/fixture")}};
  }

  std::string path(const std::string& rel) const { return (dir.path() / rel).string(); }

  std::string config() const {
    std::string out = "{";
    for (const auto& [k, v] : keys) out += (out.size() > 1 ? "," : "") + qy::plugin::kit::q(k) + ":" + qy::plugin::kit::q(v);
    return out + "}";
  }

  std::string call(const std::string& method, const std::string& args) {
    auto answer = herdlet::dispatch(method, args, config());
    return answer ? *answer : "(no such method)";
  }
};

}  // namespace herdlet_test
