// The two flake tools over a fixture tree under a temporary home, through
// the tool dispatcher (no HTTP: neither tool calls a route).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "server/federated/mcp_server.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

// A small flake that the analyser accepts: the inputs are empty but present, since a file without
// that attribute is reported as an error.
constexpr std::string_view kFlake = "{\n  description = \"d\";\n  inputs = { };\n  outputs = { self }: { };\n}\n";

class McpFlakes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    root_ = home_ / "tarquel";
    // Both settings are needed: HOME makes "~/tarquel", the default start directory, resolve to
    // root_, and NIX_SKILL_ROOTS makes root_ the allowed root.
    env_.set("HOME", home_.string());
    env_.set("NIX_SKILL_ROOTS", root_.string());
    put(root_ / "flake.nix", kFlake);
    // Four directories below root_, so the default depth of 4 just reaches it; the next file lies
    // at depth 5 and shows up only with a larger max_depth.
    put(root_ / "a/b/c/d/flake.nix", kFlake);
    put(root_ / "a/b/c/d/e/flake.nix", kFlake);
    put(root_ / "bad/flake.nix", "not a flake at all");
    put(root_ / "Flake.nix", kFlake);
    put(root_ / "x/flake.nix.bak", kFlake);
    put(root_ / "target.nix", kFlake);
    // The link's own name is what counts: x/flake.nix is found although its target is called
    // target.nix, which is not listed itself. The put() into x above must come first, as
    // create_symlink makes no parent directories.
    fs::create_symlink(root_ / "target.nix", root_ / "x" / "flake.nix");
  }
  static void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  mcp_server::Outcome call(const std::string& tool, const std::string& args) {
    return mcp_server::handle_tools_call(nlohmann::json{{"name", tool}, {"arguments", nlohmann::json::parse(args)}}, {});
  }
  // The summary of find_flakes, and the flake paths it lists, sorted.
  std::pair<nlohmann::json, std::vector<std::string>> find(const std::string& args) {
    auto r = call("find_flakes", args);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r) return {};
    // The tool's content is JSON held in a string, so it is parsed a second time here.
    auto summary = nlohmann::json::parse((*r)["content"].get<std::string>());
    std::vector<std::string> paths;
    for (const auto& f : summary["flakes"]) paths.push_back(f["path"].get<std::string>());
    std::sort(paths.begin(), paths.end());
    return {summary, paths};
  }

  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
  fs::path home_, root_;
};

TEST_F(McpFlakes, FindWalksToTheDepthUsed) {
  const std::string r = root_.string();
  // A max_depth that is not a whole number of zero or more (2.0, -1) falls back to 4, and 99 is
  // capped at 16. Depth counts from the start directory: from tarquel/a, depth 3 reaches b/c/d but
  // not b/c/d/e. A directory that is not a string falls back to the default.
  struct {
    std::string args;
    std::int64_t depth;
    std::vector<std::string> found;
  } cases[] = {
      {"{}", 4, {r + "/a/b/c/d/flake.nix", r + "/bad/flake.nix", r + "/flake.nix", r + "/x/flake.nix"}},
      {R"({"max_depth":0})", 0, {r + "/flake.nix"}},
      {R"({"max_depth":2.0})", 4, {r + "/a/b/c/d/flake.nix", r + "/bad/flake.nix", r + "/flake.nix", r + "/x/flake.nix"}},
      {R"({"max_depth":-1,"directory":5})", 4,
       {r + "/a/b/c/d/flake.nix", r + "/bad/flake.nix", r + "/flake.nix", r + "/x/flake.nix"}},
      {R"({"max_depth":99})", 16,
       {r + "/a/b/c/d/e/flake.nix", r + "/a/b/c/d/flake.nix", r + "/bad/flake.nix", r + "/flake.nix", r + "/x/flake.nix"}},
      {R"({"directory":"~/tarquel/a","max_depth":3})", 3, {r + "/a/b/c/d/flake.nix"}},
  };
  for (const auto& c : cases) {
    auto [summary, paths] = find(c.args);
    EXPECT_EQ(summary["max_depth"], c.depth) << c.args;
    EXPECT_EQ(paths, c.found) << c.args;
    EXPECT_EQ(summary["total_flakes"], c.found.size()) << c.args;
  }

  auto [summary, paths] = find("{}");
  EXPECT_EQ(summary["directory"], r);
  // The start directory's own flake comes first; objects are in name order.
  EXPECT_EQ(summary["flakes"][0]["path"], r + "/flake.nix");
  auto text = call("find_flakes", "{}").value()["content"].get<std::string>();
  EXPECT_TRUE(text.starts_with("{\n  \"directory\": \"" + r + "\",\n  \"flakes\": [\n    {\n      \"apps\": [],\n"))
      << text;
  // A file that cannot be analysed stays in the list and in total_flakes, with the reason as its
  // description, so one bad flake does not fail the whole search.
  for (const auto& f : summary["flakes"])
    if (f["path"] == r + "/bad/flake.nix")
      EXPECT_EQ(f["description"], "ERROR: Not a valid flake.nix (missing 'inputs' attribute)");

  // Every "~" is the home; a start that does not exist finds nothing.
  auto [missing, none] = find(R"({"directory":"~/tarquel/no~"})");
  // The second "~" is replaced too, which gives root_ + "/no" + home_. That path still lies under
  // the allowed root, so the answer is an empty list and not a refusal.
  EXPECT_EQ(missing["directory"], r + "/no" + home_.string());
  EXPECT_EQ(missing["total_flakes"], 0);
  EXPECT_TRUE(none.empty());

  auto outside = call("find_flakes", R"({"directory":"/"})");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Cannot walk /: path outside the allowed roots");
}

TEST_F(McpFlakes, AnalyseOneFileInRecordOrder) {
  const std::string path = (root_ / "flake.nix").string();
  auto ok = call("analyze_flake", R"({"path":")" + path + R"("})");
  ASSERT_TRUE(ok) << ok.error();
  const std::string text = (*ok)["content"];
  // The raw text is compared because parsing would lose the member order: path comes first here,
  // while find_flakes sorts its members by name.
  EXPECT_TRUE(text.starts_with("{\n  \"path\": \"" + path + "\",\n  \"description\": \"d\",\n  \"inputs\": ")) << text;
  EXPECT_NE(text.find("\"system_configs\": [],\n  \"nixpkgs_url\": null,\n  \"has_tests\": false,"), std::string::npos)
      << text;
  EXPECT_EQ((*ok)["isError"], false);

  // The bad flake passes the root check and fails on its text; /etc/passwd fails the root check.
  // The last row shows that "~" is not expanded by this tool, unlike find_flakes.
  struct {
    std::string path;
    std::string error;
  } refused[] = {
      {(root_ / "bad/flake.nix").string(), "Not a valid flake.nix (missing 'inputs' attribute)"},
      {"/etc/passwd", "Cannot read /etc/passwd: path outside the allowed roots"},
      {"~/tarquel/flake.nix", "Cannot read ~/tarquel/flake.nix: "},
  };
  for (const auto& c : refused) {
    auto r = call("analyze_flake", R"({"path":")" + c.path + R"("})");
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

}  // namespace
