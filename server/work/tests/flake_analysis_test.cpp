// The flake analyser: the text steps over small flakes, the file reads and
// their refusals under the flake roots, and the walk with its bounds.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/json/record.hpp"
#include "server/core/routes.hpp"
#include "server/work/flake_analysis.hpp"
#include "server/work/tests/fixture.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace quillory::nix_skill {
namespace {

namespace fs = std::filesystem;
using surface::testing::put;

// The three inputs differ on purpose: a plain url, a git url with a nested follows, and a path
// with the flake flag turned off. The nested "inputs.nixpkgs.follows" also contains the word
// inputs, so it checks that a line inside an input block is not taken for a new input.
const char* const kBlocks = R"({
  description = "demo flake";
  inputs = {
    nixpkgs = {
      url = "github:NixOS/nixpkgs/nixos-24.05";
    };
    utils = {
      url = "git+https://example.org/utils";
      inputs.nixpkgs.follows = "nixpkgs";
    };
    local = {
      url = "path:./local";
      flake = false;
    };
  };
  outputs = { self, nixpkgs, utils, local }: {
  };
}
)";

TEST(FlakeText, InputBlocksInDeclarationOrder) {
  // The path is a label here: the text comes in as an argument, and the path is just echoed in the
  // result. That is also why no warning about a missing flake.lock is expected, unlike in the file
  // reads further down.
  auto a = analyze_text("x/flake.nix", kBlocks);
  ASSERT_TRUE(a) << a.error();
  // The entries of the inputs set, each with its own url, follows and flake
  // flag; neither the set itself nor outputs is an input.
  EXPECT_EQ(write_flake_analysis(*a),
            R"({"path":"x/flake.nix","description":"demo flake","inputs":[)"
            R"({"name":"nixpkgs","url":"github:NixOS/nixpkgs/nixos-24.05","follows":[],"is_flake":true,"is_path":false,"is_git":false},)"
            R"({"name":"utils","url":"git+https://example.org/utils","follows":["nixpkgs"],"is_flake":true,"is_path":false,"is_git":true},)"
            R"({"name":"local","url":"path:./local","follows":[],"is_flake":false,"is_path":true,"is_git":false}],)"
            R"("packages":[],"dev_shells":[],"apps":[],"system_configs":[],)"
            R"("nixpkgs_url":"github:NixOS/nixpkgs/nixos-24.05","has_tests":false,"has_checks":false,"has_formatter":false,)"
            R"("warnings":["nixpkgs URL points to remote: github:NixOS/nixpkgs/nixos-24.05 — consider mirroring locally for purity"]})");
}

// The forms a flake writes its inputs in: dotted at the top, dotted inside
// the set, blocks, quoted names, comments and strings that look like inputs.
TEST(FlakeText, InputForms) {
  // Each case packs its expected inputs into one string, so a single comparison covers number,
  // order and fields. A "-" stands for an absent url or an empty follows list.
  struct Case {
    const char* name;
    std::string text;
    std::string inputs;  // name url follows is_flake, ";"-separated
  };
  // The third case holds the traps: a commented input, a description that reads like an inputs
  // set, a block comment inside the set, and "let inputs = 1" in outputs. None of them may yield
  // an input, while "inputs.late.url" after outputs still must, so the reading cannot stop at
  // outputs.
  const std::vector<Case> cases = {
      {"dotted at the top",
       "{\n  inputs.nixpkgs.url = \"github:NixOS/nixpkgs\";\n  inputs.utils.url = \"github:numtide/flake-utils\";\n"
       "  inputs.utils.inputs.nixpkgs.follows = \"nixpkgs\";\n  outputs = { self, nixpkgs, utils }: {\n"
       "    packages.x86_64-linux.default = nixpkgs.legacyPackages.x86_64-linux.hello;\n  };\n}\n",
       "nixpkgs github:NixOS/nixpkgs - 1;utils github:numtide/flake-utils nixpkgs 1"},
      {"dotted inside the set, one block",
       "{\n  inputs = {\n    nixpkgs.url = \"github:a/b\";\n    utils.url = \"github:c/d\";\n"
       "    data = { url = \"path:./data\"; flake = false; };\n  };\n  outputs = _: { };\n}\n",
       "nixpkgs github:a/b - 1;utils github:c/d - 1;data path:./data - 0"},
      {"quoted names, comments, strings and a let in outputs",
       "{\n  # inputs.fake.url = \"github:x/x\";\n  description = \"inputs = { no = 1; }\";\n"
       "  inputs = { \"my-lib\" = { url = \"git+https://h/l\"; inputs.nixpkgs = { follows = \"nixpkgs\"; }; };\n"
       "    /* old = { url = \"github:o/o\"; }; */ };\n"
       "  outputs = { self, ... }: let inputs = 1; in { };\n  inputs.late.url = \"github:l/l\";\n}\n",
       "my-lib git+https://h/l nixpkgs 1;late github:l/l - 1"},
      {"one input written twice keeps its first url", "{\n  inputs.a.url = \"github:1/1\";\n  inputs.a.url = \"github:2/2\";\n}\n",
       "a github:1/1 - 1"},
      {"no inputs at all", "{\n  inputs = { };\n  outputs = { self }: { };\n}\n", ""},
  };
  for (const auto& c : cases) {
    // The case name goes into each failure message, since the flake texts are too long to tell
    // apart there.
    SCOPED_TRACE(c.name);
    auto a = analyze_text("f", c.text);
    ASSERT_TRUE(a) << a.error();
    std::string got;
    for (const auto& in : a->inputs) {
      std::string follows;
      for (const auto& f : in.follows) follows += (follows.empty() ? "" : ",") + f;
      // The data input of the second case, with a path url, no follows and "flake = false", comes
      // out as "data path:./data - 0".
      got += (got.empty() ? "" : ";") + in.name + " " + in.url.value_or("-") + " " + (follows.empty() ? "-" : follows) +
             " " + (in.is_flake ? "1" : "0");
    }
    EXPECT_EQ(got, c.inputs);
  }
  // Taken by position, so the dotted case must stay first in the table. It shows that the nixpkgs
  // url is also found in the dotted form, and that "packages.x86_64-linux.default" is listed under
  // its last part, "default".
  auto dotted = analyze_text("f", cases[0].text);
  EXPECT_EQ(dotted->nixpkgs_url, "github:NixOS/nixpkgs");
  EXPECT_EQ(dotted->packages, std::vector<std::string>{"default"});
}

TEST(FlakeText, PackagesAppsShellsAndHooks) {
  // The cases fill these fields by position. Six string lists follow each other, so a list put in
  // the wrong place still compiles and merely compares against the wrong field.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> inputs, packages, dev_shells, apps, system_configs, warnings;
    std::optional<std::string> nixpkgs_url;
    bool tests, checks, formatter;
  };
  // What each case pins down: a dev shell made with mkShell is not listed as a package; "inherit
  // (pkgs) jq" adds no package; nixpkgs as an argument of outputs gives neither an input nor a
  // nixpkgs url; "systemConfigs.default" is not listed, while the plain "host-a" is; and the word
  // inputs inside a comment is enough for a text that opens with a brace to be accepted.
  const std::vector<Case> cases = {
      {"dotted input, mkShell alone",
       "{\n  inputs.nixpkgs.url = \"github:x/y\";\n  outputs = { self, nixpkgs }: {\n"
       "    devShells.x86_64-linux.default = nixpkgs.legacyPackages.x86_64-linux.mkShell { };\n  };\n}\n",
       {"nixpkgs"}, {}, {"default"}, {}, {}, {"nixpkgs URL points to remote: github:x/y — consider mirroring locally for purity"},
       "github:x/y", false, false, false},
      {"packages in both passes, apps, hooks",
       "{\n  inputs = { };\n  outputs = { self, nixpkgs }: let pkgs = import nixpkgs { }; in {\n"
       "    packages = {\n      default = pkgs.hello;\n      tool = pkgs.callPackage ./tool.nix { };\n"
       "      inherit (pkgs) jq;\n    };\n    extra = pkgs.writeShellScriptBin \"x\" \"y\";\n"
       "    apps = {\n      serve = {\n        type = \"app\";\n        program = \"x\";\n      };\n"
       "      lint = {\n        type = \"app\";\n        program = \"y\";\n      };\n    };\n"
       "    checks = true;\n    formatter = pkgs.nixpkgs-fmt;\n    doCheck = true;\n  };\n}\n",
       {},
       // "default" is dropped by the first pass and kept by the second.
       {"tool", "extra", "formatter", "default"}, {}, {"serve", "lint"}, {}, {}, std::nullopt, true, true, true},
      {"duplicate blocks, local mirror, system configs, cargoLock",
       "{\n  inputs = {\n    nixpkgs = {\n      url = \"file:///srv/mirror/nixpkgs\";\n      flake =false;\n"
       "    };\n    nixpkgs = {\n      url = \"github:other/nixpkgs\";\n    };\n  };\n  outputs = { self }: {\n"
       "    systemConfigs.default = system-manager.lib.makeSystemConfig { };\n"
       "    host-a = system-manager.lib.makeSystemConfig { };\n    cargoLock.lockFile = ./Cargo.lock;\n  };\n}\n",
       {"nixpkgs"}, {}, {}, {}, {"host-a"},
       {"nixpkgs uses local mirror — ✓", "Uses cargoLock.lockFile — build will fetch from crates.io (impure)"},
       "file:///srv/mirror/nixpkgs", false, false, false},
      {"inputs only in a comment, vendored crates",
       "  { # inputs\n  cargoVendorDir = ./vendor;\n  mkShell = 1;\n  devShells = {\n    dev = pkgs.mkShell { };\n  };\n}",
       {}, {"dev"}, {"dev"}, {}, {}, {"Uses cargoVendorDir — pure local build ✓"}, std::nullopt, false, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = analyze_text("f", c.text);
    ASSERT_TRUE(a) << a.error();
    std::vector<std::string> names;
    // Names are enough here, because urls, follows and flags are compared in the input tests
    // above.
    for (const auto& in : a->inputs) names.push_back(in.name);
    EXPECT_EQ(names, c.inputs);
    // The lists are compared in order. The second case depends on it: "default" must come last,
    // after the names found by the first pass.
    EXPECT_EQ(a->packages, c.packages);
    EXPECT_EQ(a->dev_shells, c.dev_shells);
    EXPECT_EQ(a->apps, c.apps);
    EXPECT_EQ(a->system_configs, c.system_configs);
    EXPECT_EQ(a->warnings, c.warnings);
    EXPECT_EQ(a->nixpkgs_url, c.nixpkgs_url);
    EXPECT_EQ(a->has_tests, c.tests);
    EXPECT_EQ(a->has_checks, c.checks);
    EXPECT_EQ(a->has_formatter, c.formatter);
  }
  // A name written twice is one input with the first url; "flake =false"
  // is the flag as any spacing writes it.
  auto dup = analyze_text("f", cases[2].text);
  // An assertion rather than an expectation, because the next lines index the first element and
  // would read past the end of an empty list.
  ASSERT_EQ(dup->inputs.size(), 1u);
  EXPECT_EQ(dup->inputs[0].url, "file:///srv/mirror/nixpkgs");
  EXPECT_FALSE(dup->inputs[0].is_flake);
}

TEST(FlakeText, NotAFlake) {
  // The first text has both the word and a brace but opens with a comment, and it is refused; the
  // earlier case that opens with a brace and has the word in a comment is accepted. The second has
  // the brace without the word, the last the word without the brace. The empty text gets the same
  // message and no special error.
  for (const char* text : {"# inputs\n{ }", "{ outputs = 1; }", "", "inputs"}) {
    auto a = analyze_text("f", text);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error(), "Not a valid flake.nix (missing 'inputs' attribute)");
  }
}

// Two separate temporary directories: one holds the allowed root, the other stands for everything
// outside it. The routes fixture below builds on the same tree.
struct FlakeFiles : ::testing::Test {
  qy::testing::TempDir dir;
  qy::testing::TempDir outside;
  qy::testing::ScopedEnv env;
  // A child of the temporary directory and not the directory itself, so that "/.." from the root
  // leads to a place that exists but is not allowed.
  fs::path root;
  // The smallest text the analyser accepts. It names no input, so it adds no nixpkgs warning to
  // the results.
  const std::string flake = "{\n  inputs = { };\n}\n";

  // Directory a has a lock file and b has none, which is the difference the lock warning is tested
  // on. The two symbolic links sit inside the root but lead outside, one to a directory and one to
  // a file, so a check of the path's spelling alone would let them through.
  void SetUp() override {
    root = dir.path() / "root";
    put(root / "a" / "flake.nix", flake);
    put(root / "a" / "flake.lock", "{}");
    put(root / "b" / "flake.nix", flake);
    put(outside.path() / "flake.nix", flake);
    fs::create_directory_symlink(outside.path(), root / "out");
    fs::create_symlink(outside.path() / "flake.nix", root / "link.nix");
    env.set("NIX_SKILL_ROOTS", root.string());
  }
};

TEST_F(FlakeFiles, ReadsOnlyRegularFilesUnderTheRoots) {
  // Nine bytes over the limit: 8 for "{ inputs", 1 for "}", and kMaxFlakeBytes spaces between
  // them. The content would pass as a flake, so the size is the sole ground for the refusal.
  put(root / "big.nix", "{ inputs" + std::string(kMaxFlakeBytes, ' ') + "}");
  // The byte 0xff never occurs in UTF-8. The rest of the text has the brace and the word, so the
  // encoding is what gets it refused.
  put(root / "bad.nix", "{ inputs \xff }");
  put(root / "plain.nix", "let x = 1; in x");
  const std::string r = root.string();
  // Outside the root, a file that exists and one that does not get the same answer, so the reply
  // does not tell which files are there. The path with "/../" climbs out of the root to the other
  // temporary directory by its real relative position, so it names an existing flake and is
  // refused for its place alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {r + "/missing.nix", "No such file or directory (os error 2)"},
      {r + "/a", "Is a directory (os error 21)"},
      {r + "/big.nix", "file is larger than 1048576 bytes"},
      {r + "/bad.nix", "stream did not contain valid UTF-8"},
      {(outside.path() / "flake.nix").string(), "path outside the allowed roots"},
      {(outside.path() / "nothing-here.nix").string(), "path outside the allowed roots"},
      {r + "/../" + fs::relative(outside.path(), dir.path()).string() + "/flake.nix", "path outside the allowed roots"},
      {r + "/out/flake.nix", "path outside the allowed roots"},
      {r + "/link.nix", "path outside the allowed roots"},
  };
  for (const auto& [path, why] : cases) {
    auto a = analyze_flake(path);
    ASSERT_FALSE(a) << path;
    EXPECT_EQ(a.error(), "Cannot read " + path + ": " + why);
  }
  // This file can be read, so the error comes from the text step and carries no "Cannot read"
  // prefix.
  EXPECT_EQ(analyze_flake(r + "/plain.nix").error(), "Not a valid flake.nix (missing 'inputs' attribute)");

  auto locked = analyze_flake(r + "/a/flake.nix");
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(locked->path, r + "/a/flake.nix");
  // Empty because flake.lock lies beside the file and the flake has no nixpkgs input to warn
  // about.
  EXPECT_TRUE(locked->warnings.empty());
  // The ".." here stays under the root, so the path is accepted: what counts is where it leads,
  // not whether it contains dots.
  auto unlocked = analyze_flake(r + "/b/../b/flake.nix");
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(unlocked->path, r + "/b/../b/flake.nix");  // as given
  EXPECT_EQ(unlocked->warnings, std::vector<std::string>{"No flake.lock found — dependencies may drift"});

  // The list form gives one result per path in the order given and does not fail as a whole. An
  // unreadable file becomes a record with its error in the description and all other fields at
  // their empty values.
  auto both = analyze_flakes({r + "/a/flake.nix", r + "/missing.nix"});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].inputs.size(), 0u);  // "inputs = { };" names none
  EXPECT_EQ(write_flake_analysis(both[1]),
            R"({"path":")" + r + R"(/missing.nix","description":"ERROR: Cannot read )" + r +
                R"j(/missing.nix: No such file or directory (os error 2)","inputs":[],"packages":[],"dev_shells":[],)j"
                R"("apps":[],"system_configs":[],"nixpkgs_url":null,"has_tests":false,"has_checks":false,)"
                R"("has_formatter":false,"warnings":[]})");
}

// Directory listings come in no fixed order, so found and expected paths are both sorted before
// they are compared. The argument is taken by value, which leaves the caller's list as it was.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(FlakeFiles, WalkIsBoundedAndStaysInside) {
  // The depth counts directories below the start: this file is at 0, those in a and b at 1, the
  // one in d4 at 4 and the one in d5 at 5.
  put(root / "flake.nix", flake);
  put(root / "d1/d2/d3/d4/flake.nix", flake);
  put(root / "d1/d2/d3/d4/d5/flake.nix", flake);
  put(root / ".hidden/flake.nix", flake);
  // Both links lead back to the root, and SetUp adds one that leads out of it. A walk that
  // followed them would report the same flakes again under longer names, or one from outside, and
  // the exact lists below would not match.
  fs::create_directory_symlink(root, root / "loop");
  fs::create_directory_symlink("..", root / "d1" / "up");
  const std::string r = root.string();

  struct Case {
    std::optional<std::int64_t> depth;
    std::vector<std::string> found;
  };
  const std::string top = r + "/flake.nix", a = r + "/a/flake.nix", b = r + "/b/flake.nix",
                    hidden = r + "/.hidden/flake.nix", d4 = r + "/d1/d2/d3/d4/flake.nix",
                    d5 = r + "/d1/d2/d3/d4/d5/flake.nix";
  // Depth 4 against no depth is the boundary: d4 is still found at 4 and d5 is not. Hidden
  // directories are walked like others. A missing, negative or too large depth gives the full
  // list, since each of them becomes 16.
  const std::vector<Case> cases = {
      {0, {top}},
      {4, {top, a, b, hidden, d4}},
      {std::nullopt, {top, a, b, hidden, d4, d5}},
      {-1, {top, a, b, hidden, d4, d5}},
      {1000, {top, a, b, hidden, d4, d5}},
  };
  for (const auto& c : cases) {
    auto found = find_flake_paths(r, effective_depth(c.depth));
    ASSERT_TRUE(found) << found.error();
    // The -99 marks the case without a depth in a failure message; no case uses that number as a
    // depth.
    EXPECT_EQ(sorted(*found), sorted(c.found)) << (c.depth ? *c.depth : -99);
  }
  // Missing and negative values become the maximum of 16, larger ones are cut to it, and values in
  // range pass through. Zero counts as in range, as the first case above shows.
  EXPECT_EQ(effective_depth(std::nullopt), 16);
  EXPECT_EQ(effective_depth(-5), 16);
  EXPECT_EQ(effective_depth(17), 16);
  EXPECT_EQ(effective_depth(3), 3);

  auto refused = find_flake_paths(outside.path().string(), 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot walk " + outside.path().string() + ": path outside the allowed roots");
  // The link lies under the root by name, but the start directory is judged by where it leads, so
  // the walk is refused.
  EXPECT_FALSE(find_flake_paths(r + "/out", 4));
}

TEST_F(FlakeFiles, WalkStopsAfterItsEntryBudget) {
  // One entry per level, so the count does not depend on listing order.
  put(root / "chain/c1/c2/c3/flake.nix", flake);
  // The chain has four entries: c1, c2, c3 and the file. A budget of 3 is used up by the
  // directories, and the walk then ends with an empty result and no error; a budget of 4 reaches
  // the file. Depth 16 is far from being the limit here.
  const std::string start = (root / "chain").string();
  EXPECT_EQ(find_flake_paths(start, 16, 3)->size(), 0u);
  EXPECT_EQ(*find_flake_paths(start, 16, 4), std::vector<std::string>{start + "/c1/c2/c3/flake.nix"});
}

// Runs the registered routes behind a real HTTP server over the same file tree. The server belongs
// to the derived fixture, so it is destroyed before the directories and the environment of the
// base.
struct FlakeRoutes : FlakeFiles {
  std::unique_ptr<qy::testing::LoopbackServer> server;
  const qy::http::HeaderPairs json{{"Content-Type", "application/json"}};
  void SetUp() override {
    // The base comes first, because it builds the tree and sets the allowed roots that the
    // handlers work with.
    FlakeFiles::SetUp();
    core::RouteSink sink(std::make_shared<core::State>());
    handlers::register_nix_skill_routes(sink);
    qy::http::Router router;
    // A fatal failure here keeps the test body from running, so no test goes on to use a null
    // server.
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
};

TEST_F(FlakeRoutes, AnalyseAnswers) {
  const std::string r = root.string();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // A missing path, a body that is no object and a path of the wrong type all get the same 400. A
  // failed read repeats the path beside the error. In the 200 answer the keys are in alphabetical
  // order, unlike in write_flake_analysis, so the two expected texts cannot be copied from one to
  // the other.
  const std::vector<Case> cases = {
      {"{}", 400, R"({"error":"Missing 'path' parameter"})"},
      {"[1,2]", 400, R"({"error":"Missing 'path' parameter"})"},
      {R"({"path":5})", 400, R"({"error":"Missing 'path' parameter"})"},
      {R"({"path":")" + r + R"(/none"})", 400,
       R"({"error":"Cannot read )" + r + R"j(/none: No such file or directory (os error 2)","path":")j" + r + R"(/none"})"},
      {R"({"path":")" + r + R"(/a/flake.nix"})", 200,
       R"({"analysis":{"apps":[],"description":null,"dev_shells":[],"has_checks":false,"has_formatter":false,)"
       R"("has_tests":false,"inputs":[],"nixpkgs_url":null,"packages":[],"path":")" + r +
           R"(/a/flake.nix","system_configs":[],"warnings":[]},"status":"ok"})"},
  };
  for (const auto& c : cases) {
    auto res = server->send("POST", "/api/nix-skill/analyze", c.body, json);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer);
  }
  // The same body with the header gets 400 in the table above, so 415 shows that the content type
  // is checked before the body.
  EXPECT_EQ(server->send("POST", "/api/nix-skill/analyze", "{}").status, 415);  // no JSON content type
}

TEST_F(FlakeRoutes, FindAnswersTheDirectoryAsGiven) {
  // The environment changes after SetUp has started the server, so this relies on the handlers
  // reading it for each request and not once at registration.
  env.set("HOME", dir.path().string());
  env.unset("NIX_SKILL_ROOTS");  // the default root, "~/tarquel"
  put(dir.path() / "tarquel" / "x" / "flake.nix", flake);
  // A body that is no object, a depth written as a string and a fractional depth are all treated
  // as if nothing had been given: the default directory and depth 16.
  for (const std::string body : {"{}", "[]", R"({"max_depth":"4"})", R"({"max_depth":1.5})"}) {
    auto res = server->send("POST", "/api/nix-skill/find", body, json);
    ASSERT_EQ(res.status, 200) << body;
    auto v = nlohmann::json::parse(res.body);
    // The directory is echoed with its tilde, while the paths of the flakes found are expanded to
    // the full home path.
    EXPECT_EQ(v["directory"], "~/tarquel");
    EXPECT_EQ(v["max_depth"], 16);
    EXPECT_EQ(v["total_flakes"], 1);
    EXPECT_EQ(v["status"], "ok");
    EXPECT_EQ(v["flakes"][0]["path"], (dir.path() / "tarquel/x/flake.nix").string());
  }
  // Depth 0 looks at the start directory alone, and the flake lies one level down in x, so nothing
  // is found. The zero is echoed as given and not replaced by the default.
  auto zero = nlohmann::json::parse(server->send("POST", "/api/nix-skill/find", R"({"max_depth":0})", json).body);
  EXPECT_EQ(zero["max_depth"], 0);
  EXPECT_EQ(zero["total_flakes"], 0);
  auto refused = server->send("POST", "/api/nix-skill/find", R"({"directory":"/etc"})", json);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"directory":"/etc","error":"Cannot walk /etc: path outside the allowed roots"})");
}

}  // namespace
}  // namespace quillory::nix_skill
