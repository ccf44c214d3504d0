// Knowledge stores over a ledger fixture, with no network: checkouts made
// by the real git (so meta::Store::ensure reads real data), and a GitHub
// cache file planted with facts and gone names. Header-only: its users
// link harrowell_main.
//
//   testing::LedgerTree t;
//   auto a = testing::git_checkout(t, "time-2025/01-jan/01/a", {{"README.md", "# A\n"}});
//   testing::plant_github(t, {{"o/a", R"({"stars":7,"fetched":)" + now + "}"}}, {{"o/gone", 1}});
//   auto app = testing::fixture_app(t);
//   testing::attach_stores(*app, t);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harrowell/src/github/fetch.hpp"
#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/app.hpp"
#include "harrowell/src/meta/store.hpp"
#include "harrowell/tests/support/ledger_tree.hpp"
#include "tests/support/git_fixture.hpp"
#include "tests/support/support.hpp"

namespace harrowell::testing {

// A git repository at {root}/rel with one commit of these files on
// branch "main"; its path as text.
inline std::string git_checkout(const LedgerTree& t, std::string_view rel, const qy::testing::GitRepo::Files& files,
                                const std::string& message = "first commit") {
  auto repo = qy::testing::GitRepo::init(t.root() / rel);
  repo.commit(message, files);
  return repo.dir().string();
}

// {root}/cache/github.json holding these facts (key, the facts' JSON text)
// and gone names (key, Unix time of the asking).
inline std::filesystem::path plant_github(const LedgerTree& t,
                                          const std::vector<std::pair<std::string, std::string>>& facts,
                                          const std::vector<std::pair<std::string, std::uint64_t>>& gone) {
  std::string text = "{\"generated\":1,\"repos\":{";
  bool first = true;
  for (const auto& [k, v] : facts) {
    if (!first) text += ",";
    first = false;
    text += "\"" + k + "\":" + v;
  }
  text += "},\"missing\":{";
  first = true;
  for (const auto& [k, at] : gone) {
    if (!first) text += ",";
    first = false;
    text += "\"" + k + "\":" + std::to_string(at);
  }
  text += "}}";
  const auto file = t.root() / "cache" / "github.json";
  std::filesystem::create_directories(file.parent_path());
  qy::testing::put(file, text);
  return file;
}

// The metadata store over {root}/cache/meta.json, the GitHub store over
// {root}/cache/github.json and the README cache, all without a token.
inline void attach_stores(App& app, const LedgerTree& t) {
  std::filesystem::create_directories(t.root() / "cache");
  app.meta = meta::Store::create(t.root() / "cache" / "meta.json");
  app.github = github::Store::create(t.root() / "cache" / "github.json", std::nullopt);
  app.readmes = std::make_shared<github::Readmes>(std::nullopt);
}

}  // namespace harrowell::testing
