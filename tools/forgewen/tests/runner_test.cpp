/*
 * Checks the build runner inside the test process, from finding crates to the files a run leaves
 * behind. The plain tests call BuildRunner's discovery, digest and search functions on small trees
 * in temporary directories; the fixture tests run the whole program through run_forgewen, after
 * the fixture has put the fake cargo's directory first on PATH. event_lines reads a run's log back
 * without time stamps, to be compared with the lines that run_lines derives from the crate names.
 * Runs within one test can share a cache and build root, so their order matters: a later run is
 * expected to hit what an earlier one stored.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/proc/proc.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"
#include "tools/forgewen/build_runner.hpp"
#include "tools/forgewen/program.hpp"

namespace {

namespace fs = std::filesystem;
using forgewen::build_runner::BuildRunner;
using forgewen::build_runner::Crate;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::slurp;
using qy::testing::TempDir;

// SHA-256 of the fake programs' bytes.
const std::string kBinA = "6cc2a364a95a65cf49ced5d82ac286aac899efe8f6b970769ecd465f10450bea";
const std::string kBinB = "00373ed7887c4e3ff150ae65e8b4cc405f21106297fd43657e0a6521393f47a3";
const std::string kBinC = "153ff769733ceaa165f4caa7471f6241a6b9b490f41115aeee0c687c90cc050d";

void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  qy::testing::put(file, bytes);
}

// The fake cargo leaves a program under the crate's target/release.
FakeReply leaves(const std::string& name, const std::string& bytes) {
  // The path is relative, so the file lands in the directory cargo was started in. Both streams
  // get some chatter: the exact comparison of err after a good build then also shows that cargo's
  // output is not passed on.
  return FakeReply().prints("   Compiling\n").prints_err("    Finished\n").writes_file("target/release/" + name, bytes);
}

// The default source text is the same for each crate, so two crates made with the same directory
// name also have the same source digest.
void make_crate(const fs::path& dir, const std::string& main = "fn main() {}\n") {
  put(dir / "Cargo.toml", "[package]\nname=\"" + dir.filename().string() + "\"\n");
  put(dir / "src/main.rs", main);
}

// The written event log, each line without its time stamp.
std::vector<std::string> event_lines(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) {
    // ordered_json keeps the keys in file order, so begin() and back() test the order as written;
    // a plain json object would sort them.
    auto j = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(j.begin().key(), "event");
    EXPECT_EQ(std::next(j.begin()).key(), "data");
    EXPECT_TRUE(j["data"].back().is_number_unsigned());
    j["data"].erase("at_ns");
    // dump() writes no spaces, which is why the expected lines below are spelled without them.
    out.push_back(j.dump());
  }
  return out;
}

// The lines expected for one crate: a cache hit gives five, ending in UpToDate and Ended, and a
// build gives six, with Running and Built in place of UpToDate.
std::vector<std::string> crate_lines(const std::string& name, bool hit) {
  auto state = [&](const char* st) {
    return "{\"event\":\"Crate\",\"data\":{\"name\":\"" + name + "\",\"state\":\"" + st + "\"}}";
  };
  std::vector<std::string> v = {state("Resolving"), "{\"event\":\"Started\",\"data\":{\"step\":\"build-" + name + "\"}}",
                                state("Resolved")};
  if (hit) {
    v.push_back(state("UpToDate"));
  } else {
    v.push_back(state("Running"));
    v.push_back(state("Built"));
  }
  v.push_back("{\"event\":\"Ended\",\"data\":{\"step\":\"build-" + name + "\"}}");
  return v;
}

std::string progress(int k) {
  return "{\"event\":\"Progress\",\"data\":{\"step\":\"BuildScripts\",\"value\":" + std::to_string(k) + "}}";
}

// The whole log of a good run. For a, b and c all built, that is Started and Progress 0, then
// three groups of six crate lines and one Progress, then Ended and two Critical lines: 2 + 21 + 1
// + 2 = 26.
std::vector<std::string> run_lines(const std::vector<std::string>& names, bool hit) {
  std::vector<std::string> v = {R"({"event":"Started","data":{"step":"BuildScripts"}})", progress(0)};
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (auto& l : crate_lines(names[i], hit)) v.push_back(l);
    v.push_back(progress(static_cast<int>(i + 1)));
  }
  v.push_back(R"({"event":"Ended","data":{"step":"BuildScripts"}})");
  // One Critical line for each neighbouring pair, such as a-b and b-c. Starting at 1 gives none
  // for a single name or an empty list.
  for (std::size_t i = 1; i < names.size(); ++i)
    v.push_back("{\"event\":\"Critical\",\"data\":{\"path\":[\"" + names[i - 1] + "\",\"" + names[i] +
                "\"],\"length\":2}}");
  return v;
}

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs in this process, so cargo is looked up through the test's own PATH. Tests pass a short
// deadline to see a slow cargo stopped.
Outcome run_forgewen(const std::vector<std::string>& args,
                 std::chrono::milliseconds deadline = forgewen::build_runner::kCargoDeadline) {
  std::ostringstream err;
  int status = forgewen::run_program(args, err, deadline);
  return {status, err.str()};
}

std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> out;
  // directory_iterator promises no order, so the names are sorted before they are compared.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Members are destroyed in reverse order, so env goes before bin, whose directory it was given for
// PATH, and dir goes last.
class forgewen_runner : public ::testing::Test {
 protected:
  void SetUp() override { bin.prepend_to_path(env); }
  // An absolute path below dir; the expected messages are built with it because the program
  // repeats its arguments as given.
  std::string p(const std::string& rel) const { return (dir.path() / rel).string(); }

  TempDir dir;
  FakeBin bin;
  qy::testing::ScopedEnv env;
};

TEST(forgewen_discovery, OrderAndSkips) {
  TempDir dir;
  const fs::path w = dir.path() / "w";
  make_crate(w / "zed");
  make_crate(w / "b");
  make_crate(w / "a");
  make_crate(w / "nest/sub");
  // The workspace's own manifest makes "w" a crate too, beside those below it.
  put(w / "Cargo.toml", "[workspace]\n");
  // These three manifests lie under target or a hidden directory, at the top and inside a crate,
  // and must not turn up in the result.
  put(w / "target/t/Cargo.toml", "");
  put(w / ".hidden/h/Cargo.toml", "");
  put(w / "a/target/x/Cargo.toml", "");
  fs::create_directories(w / "odd/Cargo.toml");  // any kind of entry counts
  put(w / "cargo.toml/x", "");                   // the name is case-sensitive
  auto crates = BuildRunner::discover_crates(w.string());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : crates) got.emplace_back(c.name, c.dir);
  // The order is by crate name, not by path: "sub" from w/nest/sub comes after "odd", and "w", the
  // top directory, is next to last.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", (w / "a").string()},     {"b", (w / "b").string()},         {"odd", (w / "odd").string()},
      {"sub", (w / "nest/sub").string()}, {"w", w.string()},            {"zed", (w / "zed").string()},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(BuildRunner::discover_crates((dir.path() / "missing").string()).empty());
  // The same directory spelled so that its last component is "..". The crate that was "w" becomes
  // "unknown", which still sorts between "sub" and "zed", so it keeps index 4.
  auto top = BuildRunner::discover_crates((w / "a" / "..").string());
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top.back().name, "zed");
  EXPECT_EQ(top[4].name, "unknown");  // "w/a/.." has no last name
}

// The expected digest comes from Python's hashlib, an independent implementation, fed each file's
// relative name and then its bytes, with no separator between them.
TEST(forgewen_digest, MatchesPythonOverTheConcatenation) {
  TempDir dir;
  const fs::path c = dir.path() / "c";
  put(c / "Cargo.toml", "[package]\n");
  put(c / "src/main.rs", "fn main() {}\n");
  put(c / "src/a.rs", "mod a;\n");
  put(c / "src/a/b.rs", "pub fn b() {}\n");
  put(c / "src/caf\xE9.rs", "// latin-1 name\n");
  put(c / "src/notes.txt", "not a source\n");
  // A name that is only ".rs" counts as having no extension, so this file stays out of the digest.
  put(c / "src/.rs", "no extension\n");
  // Unlike discovery, the digest does go into target and hidden directories: this file and the
  // next are both in the expected order.
  put(c / "target/release/junk.rs", "under target\n");
  put(c / ".hidden/x.toml", "under a hidden directory\n");
  // A directory is no source whatever its name. The link to a file counts under its own name with
  // its target's bytes, and the dangling one is left out.
  fs::create_directories(c / "dir.rs");
  fs::create_symlink("src/a.rs", c / "link.rs");
  fs::create_symlink("nowhere.rs", c / "dangling.rs");
  auto digest = BuildRunner::source_digest(c.string());
  ASSERT_TRUE(digest) << digest.error().message;

  // Path order by components: src/a/b.rs before src/a.rs; the Latin-1 name
  // is hashed with U+FFFD in place of its bad byte.
  const std::vector<std::pair<std::string, std::string>> order = {
      {".hidden/x.toml", ".hidden/x.toml"},
      {"Cargo.toml", "Cargo.toml"},
      {"link.rs", "link.rs"},
      {"src/a/b.rs", "src/a/b.rs"},
      {"src/a.rs", "src/a.rs"},
      {"src/caf\xEF\xBF\xBD.rs", "src/caf\xE9.rs"},
      {"src/main.rs", "src/main.rs"},
      {"target/release/junk.rs", "target/release/junk.rs"},
  };
  // The arguments after the script come in pairs, the name to hash and the file to open, because
  // the two differ for the Latin-1 file. os.fsencode turns an argument back into its exact bytes,
  // so the file with the bad byte can be opened.
  std::vector<std::string> args = {"-c",
                                   "import hashlib, os, sys\n"
                                   "h = hashlib.sha256()\n"
                                   "a = sys.argv[1:]\n"
                                   "for i in range(0, len(a), 2):\n"
                                   "    h.update(os.fsencode(a[i]))\n"
                                   "    h.update(open(os.fsencode(a[i + 1]), 'rb').read())\n"
                                   "print(h.hexdigest(), end='')\n"};
  for (const auto& [name, file] : order) {
    args.push_back(name);
    args.push_back(file);
  }
  qy::proc::Command py("python3", args);
  py.search_path = true;
  // The file names in the pairs are relative to the crate.
  py.cwd = c;
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto ran = qy::proc::run(py, opts);
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err.bytes : ran.error());
  EXPECT_EQ(*digest, ran->out.bytes);
}

TEST(forgewen_digest, ChangesWithSourcesOnly) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool changes;
  };
  // The added files are empty and the moved one keeps its bytes, so in those cases the digest can
  // change only through the names.
  const std::vector<Case> cases = {
      {"edit an rs file", [](const fs::path& c) { put(c / "src/main.rs", "fn main() { }\n"); }, true},
      {"add an rs file", [](const fs::path& c) { put(c / "src/new.rs", ""); }, true},
      {"add a toml file", [](const fs::path& c) { put(c / "x.toml", ""); }, true},
      {"remove an rs file", [](const fs::path& c) { fs::remove(c / "src/lib.rs"); }, true},
      {"move an rs file", [](const fs::path& c) { fs::rename(c / "src/lib.rs", c / "src/lib2.rs"); }, true},
      {"edit a text file", [](const fs::path& c) { put(c / "README.md", "changed"); }, false},
      {"add a text file", [](const fs::path& c) { put(c / "src/data.bin", "x"); }, false},
  };
  for (const auto& k : cases) {
    // Each case gets a fresh crate, so no change carries over into the next one.
    TempDir dir;
    const fs::path c = dir.path() / "c";
    make_crate(c);
    put(c / "src/lib.rs", "pub fn f() {}\n");
    put(c / "README.md", "readme");
    auto before = BuildRunner::source_digest(c.string());
    k.change(c);
    auto after = BuildRunner::source_digest(c.string());
    ASSERT_TRUE(before && after);
    EXPECT_EQ(*before != *after, k.changes) << k.what;
  }
}

// stat calls /proc/self/mem a regular file and it can be opened, but reading at offset 0 asks for
// an unmapped address and gives EIO, error 5. The digest must report this rather than leave the
// file out.
TEST(forgewen_digest, UnreadableSourceEndsTheBuild) {
  if (!fs::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc";
  TempDir dir;
  const fs::path c = dir.path() / "c";
  make_crate(c);
  // A regular file whose first read fails.
  fs::create_symlink("/proc/self/mem", c / "src/mem.rs");
  auto digest = BuildRunner::source_digest(c.string());
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message, "read source file \"" + (c / "src/mem.rs").string() + "\"");
  EXPECT_EQ(digest.error().causes, std::vector<std::string>{"Input/output error (os error 5)"});
}

TEST(forgewen_search, BuiltProgramLocations) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the workspace
    std::string crate_dir;                                    // relative to the workspace
    std::optional<std::string> bytes;
  };
  // In the two ancestor cases the crate is w/g/p/a and the program is w/target/release/a. The
  // target two levels above the crate's parent is used only when w holds a Cargo.toml; the direct
  // parent's target needs none.
  const std::vector<Case> cases = {
      {"own target", {{"a/target/release/a", "own"}}, "a", "own"},
      {"parent's target", {{"target/release/a", "parent"}}, "a", "parent"},
      {"own before parent's", {{"a/target/release/a", "own"}, {"target/release/a", "parent"}}, "a", "own"},
      {"found by walking", {{"a/target/release/deps/x/a", "deep"}}, "a", "deep"},
      {"ancestor holding Cargo.toml", {{"Cargo.toml", ""}, {"target/release/a", "top"}}, "g/p/a", "top"},
      {"ancestor without Cargo.toml", {{"target/release/a", "top"}}, "g/p/a", std::nullopt},
      {"other name", {{"a/target/release/other", "x"}}, "a", std::nullopt},
      {"nothing built", {}, "a", std::nullopt},
  };
  for (const auto& k : cases) {
    TempDir dir;
    const fs::path w = dir.path() / "w";
    fs::create_directories(w / k.crate_dir);
    for (const auto& [rel, bytes] : k.files) put(w / rel, bytes);
    const Crate crate{fs::path(k.crate_dir).filename().string(), (w / k.crate_dir).string()};
    auto found = BuildRunner::find_built_program(crate);
    // Finding nothing is a success that holds nullopt, not an error, so this check must pass for
    // the nullopt cases as well.
    ASSERT_TRUE(found) << k.what;
    EXPECT_EQ(*found, k.bytes) << k.what;
  }
  TempDir dir;
  // A directory stands where the program should be. Something that is there but cannot be read is
  // an error, unlike a missing program.
  fs::create_directories(dir.path() / "a/target/release/a");
  auto bad = BuildRunner::find_built_program({"a", (dir.path() / "a").string()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "read binary \"" + (dir.path() / "a/target/release/a").string() + "\"");
  EXPECT_EQ(bad.error().causes, std::vector<std::string>{"Is a directory (os error 21)"});
}

TEST_F(forgewen_runner, BuildsThenServesFromTheCache) {
  // Made in the order c, a, b, so that the build order a, b, c has to come from sorting.
  make_crate(dir.path() / "w/c");
  make_crate(dir.path() / "w/a");
  make_crate(dir.path() / "w/b");
  // The replies are used up one per call, in this order. A crate built out of turn would find
  // another crate's program in its target and fail.
  bin.add("cargo", FakeProgram()
                       .otherwise(leaves("a", "bin-a"))
                       .otherwise(leaves("b", "bin-b"))
                       .otherwise(leaves("c", "bin-c")));
  const std::vector<std::string> args = {p("h"), p("f"), p("w")};
  Outcome first = run_forgewen(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "flurn build complete: 3 crates built\n"
                       "  a -> \"" + p("f/" + kBinA) + "\"\n"
                       "  b -> \"" + p("f/" + kBinB) + "\"\n"
                       "  c -> \"" + p("f/" + kBinC) + "\"\n"
                       "events -> " + p("f") + "/build-events.jsonl\n"
                       "crate states -> " + p("f") + "/crate-states.json\n");
  auto calls = bin.calls("cargo");
  ASSERT_EQ(calls.size(), 3u);
  const char* order[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].args(), (std::vector<std::string>{"build", "--release"}));
    EXPECT_EQ(fs::path(calls[i].cwd), fs::canonical(dir.path() / "w" / order[i]));
  }
  EXPECT_EQ(slurp(p("f/" + kBinA)), "bin-a");
  EXPECT_EQ(event_lines(p("f/build-events.jsonl")), run_lines({"a", "b", "c"}, false));
  auto states = nlohmann::ordered_json::parse(slurp(p("f/crate-states.json")));
  std::vector<std::string> a_states;
  // The states file maps a crate name to a list of objects, each with a state and a time stamp.
  for (const auto& s : states["a"]) a_states.push_back(s["state"]);
  EXPECT_EQ(a_states, (std::vector<std::string>{"Resolving", "Resolved", "Running", "Built"}));

  // The cache holds each program under its digest and under its key.
  auto digest_a = BuildRunner::source_digest(p("w/a"));
  ASSERT_TRUE(digest_a);
  const std::string key_a = "crate:a:" + *digest_a;
  EXPECT_EQ(slurp(p("h/blobs/" + key_a)), "bin-a");
  EXPECT_EQ(sorted_names(p("h")), std::vector<std::string>{"blobs"});
  // Three crates with two names each make six blobs.
  EXPECT_EQ(sorted_names(p("h/blobs")).size(), 6u);

  // Unchanged sources: no cargo, every crate up to date, named by its key.
  Outcome second = run_forgewen(args);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(bin.calls("cargo").size(), 3u);
  // The log holds only the second run's lines, so a run replaces the file rather than adding to
  // it.
  EXPECT_EQ(event_lines(p("f/build-events.jsonl")), run_lines({"a", "b", "c"}, true));
  EXPECT_NE(second.err.find("  a -> \"" + p("f/" + key_a) + "\"\n"), std::string::npos) << second.err;
  EXPECT_EQ(slurp(p("f/" + key_a)), "bin-a");

  // A damaged artifact is written again from the cache.
  qy::testing::put(p("f/" + key_a), "bin-?");
  ASSERT_EQ(run_forgewen(args).status, 0);
  EXPECT_EQ(slurp(p("f/" + key_a)), "bin-a");
  EXPECT_EQ(bin.calls("cargo").size(), 3u);
}

TEST_F(forgewen_runner, FailingSecondCrateKeepsTheEarlierFiles) {
  for (const char* n : {"a", "b", "c"}) make_crate(dir.path() / "w" / n);
  // The first run uses up three replies; the fourth, the failure, is left for the first crate that
  // has to be built again.
  bin.add("cargo", FakeProgram()
                       .otherwise(leaves("a", "bin-a"))
                       .otherwise(leaves("b", "bin-b"))
                       .otherwise(leaves("c", "bin-c"))
                       .otherwise(FakeReply().prints_err("error[E0425]\n").exits(101)));
  const std::vector<std::string> args = {p("h"), p("f"), p("w")};
  ASSERT_EQ(run_forgewen(args).status, 0);
  const std::string events = slurp(p("f/build-events.jsonl"));
  const std::string states = slurp(p("f/crate-states.json"));

  // The edit changes b's digest and with it b's key, so b misses the cache while a still hits.
  put(dir.path() / "w/b/src/main.rs", "fn main() { broken }\n");
  Outcome failed = run_forgewen(args);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "Error: cargo build failed for b\n\nCaused by:\n    cargo ended with exit status 101; the end of its "
            "standard error:\n        error[E0425]\n");
  EXPECT_EQ(bin.calls("cargo").size(), 4u);  // a from the cache, c never reached
  // The failed run leaves the log and the states of the last good run in place, byte for byte.
  EXPECT_EQ(slurp(p("f/build-events.jsonl")), events);
  EXPECT_EQ(slurp(p("f/crate-states.json")), states);
}

TEST_F(forgewen_runner, CargoFailures) {
  struct Case {
    const char* what;
    FakeReply reply;
    std::chrono::milliseconds deadline;
    std::string err;
  };
  // In the first case cargo succeeds and the search for the program fails; in the other two cargo
  // itself fails. The deadline is short only for the sleeper, whose 0.300 s in the message is the
  // 300 ms given here.
  const std::vector<Case> cases = {
      // {w} is the workspace.
      {"wrong program name", leaves("other", "x"), forgewen::build_runner::kCargoDeadline,
       "Error: no built binary found for crate a\n\nCaused by:\n    looked for a program named \"a\" in "
       "\"{w}/a/target/release\", \"{w}/target/release\"\n"},
      {"killed by a signal", FakeReply().kills_itself(9), forgewen::build_runner::kCargoDeadline,
       "Error: cargo build failed for a\n\nCaused by:\n    cargo ended with signal 9 (Killed) and wrote nothing to "
       "standard error\n"},
      {"past the deadline", FakeReply().sleeps(std::chrono::seconds(60)), std::chrono::milliseconds(300),
       "Error: cargo build failed for a\n\nCaused by:\n    timed out after 0.300 s\n"},
  };
  for (const auto& k : cases) {
    TempDir work;
    make_crate(work.path() / "w/a");
    bin.add("cargo", FakeProgram(k.reply));
    auto begun = std::chrono::steady_clock::now();
    Outcome r = run_forgewen({(work.path() / "h").string(), (work.path() / "f").string(), (work.path() / "w").string()},
                         k.deadline);
    // Far below the fake's 60 seconds of sleep, so the test fails if the runner waits for cargo to
    // end by itself; the wide margin over 300 ms allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20)) << k.what;
    EXPECT_EQ(r.status, 1) << k.what;
    std::string want = k.err;
    // Each case has its own temporary directory, so the path is filled in here; the first case's
    // text names it twice.
    for (auto at = want.find("{w}"); at != std::string::npos; at = want.find("{w}", at))
      want.replace(at, 3, (work.path() / "w").string());
    EXPECT_EQ(r.err, want) << k.what;
    EXPECT_FALSE(fs::exists(work.path() / "f/build-events.jsonl")) << k.what;
  }
}

TEST_F(forgewen_runner, CargoMissingFromPath) {
  make_crate(dir.path() / "w/a");
  qy::testing::ScopedEnv no_cargo;
  // PATH is now the fake directory alone, with no cargo added to it, so a real cargo on the
  // machine cannot be found either.
  no_cargo.set("PATH", bin.dir().string());
  Outcome r = run_forgewen({p("h"), p("f"), p("w")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: spawn cargo build for a\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

// A workspace that is not there (status 1) or a word too many (status 2): nothing made.
TEST_F(forgewen_runner, MissingWorkspaceAndExtraWordsFail) {
  Outcome r = run_forgewen({p("h"), p("f"), p("nowhere")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: read workspace \"" + p("nowhere") + "\"\n\nCaused by:\n    No such file or directory (os error 2)\n");
  qy::testing::put(dir.path() / "file", "x");
  r = run_forgewen({p("h"), p("f"), p("file")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: read workspace \"" + p("file") + "\"\n\nCaused by:\n    Not a directory (os error 20)\n");
  // The workspace is now a good one, so only the fourth word can be at fault.
  fs::create_directories(dir.path() / "w");
  r = run_forgewen({p("h"), p("f"), p("w"), "more"});
  EXPECT_EQ(r.status, 2);  // a usage error
  EXPECT_EQ(r.err, "Error: unexpected argument \"more\": takes at most 3\n");
  // Checked once, after all three runs: none of them may get as far as making the cache or the
  // build root.
  EXPECT_FALSE(fs::exists(p("h")));
  EXPECT_FALSE(fs::exists(p("f")));
}

TEST_F(forgewen_runner, EmptyWorkspace) {
  // A directory without any Cargo.toml: the run succeeds with no crates and still writes both
  // files.
  fs::create_directories(dir.path() / "w/src");
  Outcome r = run_forgewen({p("h"), p("f"), p("w")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "flurn build complete: 0 crates built\nevents -> " + p("f") + "/build-events.jsonl\n" +
                       "crate states -> " + p("f") + "/crate-states.json\n");
  // With no names this is just Started, Progress 0 and Ended, and the hit flag makes no
  // difference.
  EXPECT_EQ(event_lines(p("f/build-events.jsonl")), run_lines({}, false));
  EXPECT_EQ(slurp(p("f/crate-states.json")), "{}");
}

TEST_F(forgewen_runner, SameNameSharesOneHistory) {
  make_crate(dir.path() / "w/x/a");
  make_crate(dir.path() / "w/y/a");
  // The second reply has different bytes and would be used only if the second crate were built;
  // the single call at the end shows that it is not.
  bin.add("cargo", FakeProgram().otherwise(leaves("a", "bin-a")).otherwise(leaves("a", "bin-a2")));
  Outcome r = run_forgewen({p("h"), p("f"), p("w")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto states = nlohmann::ordered_json::parse(slurp(p("f/crate-states.json")));
  ASSERT_EQ(states.size(), 1u);
  // Same name and same sources: the second crate finds the first's key.
  std::vector<std::string> seen;
  std::uint64_t last = 0;
  for (const auto& s : states["a"]) {
    seen.push_back(s["state"]);
    // Equal stamps are allowed, since two states may fall on the same clock reading.
    EXPECT_GE(s["at_ns"].get<std::uint64_t>(), last);
    last = s["at_ns"];
  }
  // Four states from the build and then three from the hit, in one list under the shared name.
  EXPECT_EQ(seen, (std::vector<std::string>{"Resolving", "Resolved", "Running", "Built", "Resolving", "Resolved",
                                            "UpToDate"}));
  EXPECT_EQ(bin.calls("cargo").size(), 1u);
}

TEST_F(forgewen_runner, BuildRootThatIsAFile) {
  // The workspace exists and is empty, so the build root is the only thing that can fail.
  put(dir.path() / "f", "");
  fs::create_directories(dir.path() / "w");
  Outcome r = run_forgewen({p("h"), p("f"), p("w")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: create build root \"" + p("f") + "\"\n\nCaused by:\n    File exists (os error 17)\n");
}

}  // namespace
