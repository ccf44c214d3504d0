// The entry: options over the environment, the start-up failures in their
// order, the lists, the PATH fallback and the banner.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumbrel/args.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using lumbrel::parse_args;
using qy::testing::TempDir;

// A map stands in for the process environment, so a test sets exactly the variables it needs. The
// lookup tells an unset name (nullopt) from one set to "", a difference that LUMBREL_ALLOW depends
// on further down.
struct Env {
  std::map<std::string, std::string> vars;
  // The returned function captures this, not a copy of the map. The Env must outlive it, and a
  // later change to vars shows through a lookup taken earlier.
  qy::cli::EnvLookup lookup() const {
    return [this](const char* n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// The smallest layout that gets past the root and binary checks: repo/ with a pipelight.toml, and
// bin/ with an executable pipelight. The two sit side by side, so bin/ can go on PATH without
// being part of the root.
struct Repo {
  TempDir dir{"lumbrel-args"};
  std::string root() const { return (dir.path() / "repo").string(); }
  std::string bin() const { return (dir.path() / "bin" / "pipelight").string(); }
  Repo() {
    fs::create_directories(dir.path() / "repo");
    qy::testing::put(dir.path() / "repo" / "pipelight.toml", "[[pipelines]]\nname = \"a\"\n");
    fs::create_directories(dir.path() / "bin");
    // The mode is set after the write because the PATH search passes over a file without an
    // execute bit.
    qy::testing::put(bin(), "#!/bin/sh\n");
    ::chmod(bin().c_str(), 0755);
  }
};

// PATH names a directory that does not exist, so a bad --pipelight value cannot be rescued by the
// fallback and its error is seen.
TEST(LumbrelArgs, StartUpFailuresInOrder) {
  Repo r;
  Env env;
  env.vars["PATH"] = "/nonexistent";
  std::string missing = (r.dir.path() / "nope").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Several rows hold two faults, and the expected message shows which check comes first. A
  // missing root with --bogus reports --bogus, so the whole command line is walked before the disk
  // is looked at. A missing binary with --port x reports the binary, so the port is judged after
  // it. The binary's path is quoted with its inner quote escaped, while a port is shown bare
  // unless it is empty.
  std::vector<Case> cases = {
      {{"--port", "1", "--root"}, "--root needs a value"},
      {{"--root=/srv/repo"}, "unrecognised argument --root=/srv/repo"},
      {{"--root", missing, "--bogus"}, "unrecognised argument --bogus"},
      {{"--root", missing}, "--root " + missing + ": No such file or directory (os error 2)"},
      {{"--root", r.dir.path().string()},
       r.dir.path().string() + "/pipelight.toml does not exist \u2014 --root must be the repo that declares the pipelines"},
      {{"--root", r.root(), "--pipelight", "/no/such/pipe\"light", "--port", "x"},
       "pipelight binary not found: \"/no/such/pipe\\\"light\""},
      {{"--root", r.root(), "--pipelight", r.bin(), "--port", "x"},
       "--port x: not a port; accepted: a whole number from 0 to 65535"},
      {{"--root", r.root(), "--pipelight", r.bin(), "--port", "65536"},
       "--port 65536: not a port; accepted: a whole number from 0 to 65535"},
      {{"--root", r.root(), "--pipelight", r.bin(), "--port", ""},
       "--port \"\": not a port; accepted: a whole number from 0 to 65535"},
      {{"--root", r.root(), "--pipelight", r.bin(), "--pastebin", "127.0.0.1:8090"},
       "--pastebin 127.0.0.1:8090: not a URL; accepted: an http:// or https:// URL with a host"},
  };
  for (const auto& c : cases) {
    // The arguments are complete up to the fault under test, so a message from a later check would
    // mean that the order has changed.
    auto p = parse_args(c.args, env.lookup());
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error(), c.message);
  }
  // The paste server's token: visible ASCII only, so no blank, tab or
  // control byte.
  for (const char* token : {"ab cd", "ab\tcd", " ", "ab\x01", "caf\xc3\xa9"}) {
    // The token goes into a copy, so env stays without one and the port check after the loop
    // cannot fail on a token instead.
    Env t = env;
    t.vars["LUMBREL_PASTEBIN_TOKEN"] = token;
    auto q = parse_args(std::vector<std::string>{"--root", r.root(), "--pipelight", r.bin()}, t.lookup());
    ASSERT_FALSE(q) << token;
    EXPECT_EQ(q.error(), "LUMBREL_PASTEBIN_TOKEN must be visible ASCII");
  }
  // A bad port from the environment is reported with the variable's name.
  env.vars["LUMBREL_PORT"] = "+x";
  // No --port is given here, so the variable supplies the value. The message then reads
  // LUMBREL_PORT=+x, where the option's form would be --port +x.
  auto p = parse_args(std::vector<std::string>{"--root", r.root(), "--pipelight", r.bin()}, env.lookup());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "LUMBREL_PORT=+x: not a port; accepted: a whole number from 0 to 65535");
}

// --help ends the parse with success: the unknown option after it is not reported, and neither is
// the absence of --root.
TEST(LumbrelArgs, HelpStopsTheWalk) {
  // The temporary Env lives until the end of this full expression, which covers the whole
  // parse_args call that uses its lookup.
  auto p = parse_args(std::vector<std::string>{"--help", "--bogus"}, Env{}.lookup());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->help);
  EXPECT_TRUE(lumbrel::usage_text().starts_with("lumbrel \u2014 HTTP front"));
  EXPECT_TRUE(lumbrel::usage_text().ends_with("each run (default: LUMBREL_APPROVE, empty)\n\n"));
}

TEST(LumbrelArgs, DefaultsListsAndBanner) {
  Repo r;
  // The root is passed as a link to check that it is resolved: a.root must be the canonical path,
  // not the one typed.
  fs::create_symlink(r.root(), r.dir.path() / "link");
  Env env;
  // The first PATH entry does not exist and has to be passed over without an error before bin/ is
  // tried.
  env.vars["PATH"] = "/nonexistent:" + (r.dir.path() / "bin").string();
  // Items are trimmed and blank ones dropped, so " a, ,b,," comes out as a and b.
  env.vars["LUMBREL_ALLOW"] = " a, ,b,,";
  // A value of blanks counts as set but empty. It turns the paste server off instead of bringing
  // back the default URL, and the banner says pastebin=off.
  env.vars["LUMBREL_PASTEBIN"] = "   ";
  // --port is given twice and the last one wins, hence 9 below.
  auto p = parse_args(std::vector<std::string>{"--root", (r.dir.path() / "link").string(), "--pipelight",
                                               "/no/such", "--port", "+8092", "--port", "9"},
                      env.lookup());
  ASSERT_TRUE(p) << p.error();
  const auto& a = p->args;
  EXPECT_EQ(a.root, fs::canonical(r.root()).string());
  EXPECT_EQ(a.pipelight_bin, r.bin());  // found on PATH
  EXPECT_EQ(a.port, 9);
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.allow, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.pastebin, "");
  EXPECT_EQ(a.pastebin_link, "https://paste.quillory.invalid/pastebin");
  EXPECT_EQ(lumbrel::banner(a, 1), "lumbrel on http://127.0.0.1:9 root=" + a.root +
                                       " declared=1 allow=['a', 'b'] pastebin=off approve=[] API open: no token set");
  // The banner's closing note depends on the token alone: the same settings with a token print the
  // same line without "API open".
  lumbrel::Args with_token = a;
  with_token.token = "t";
  EXPECT_EQ(lumbrel::banner(with_token, 1), "lumbrel on http://127.0.0.1:9 root=" + a.root +
                                                " declared=1 allow=['a', 'b'] pastebin=off approve=[]");

  // No options, no environment beyond the root: the built-in defaults.
  Env bare;
  // PATH leads to the fixture's binary, so the start can succeed without --pipelight.
  bare.vars["PATH"] = (r.dir.path() / "bin").string();
  auto d = parse_args(std::vector<std::string>{"--root", r.root()}, bare.lookup());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->args.port, 8091);
  EXPECT_EQ(d->args.allow, (std::vector<std::string>{"chroot-status", "chroot-verify"}));
  EXPECT_EQ(d->args.pastebin, "http://127.0.0.1:8090");
  EXPECT_EQ(d->args.token, "");
  EXPECT_TRUE(d->args.approve.empty());
  EXPECT_EQ(d->args.run_timeout_seconds, 21600u);

  // An empty allow variable empties the list; a token keeps its blanks.
  bare.vars["LUMBREL_ALLOW"] = "";
  // The blanks around the token survive, unlike those around list items, since a trimmed token
  // would no longer equal the one configured.
  bare.vars["LUMBREL_TOKEN"] = " t ";
  auto e = parse_args(std::vector<std::string>{"--root", r.root()}, bare.lookup());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->args.allow.empty());
  EXPECT_EQ(e->args.token, " t ");
}

TEST(LumbrelArgs, PathFallbackNeedsAnExecutableRegularFile) {
  Repo r;
  // Directories normally carry execute bits too, so a search that tested permission alone would
  // stop at d1/pipelight.
  fs::create_directories(r.dir.path() / "d1" / "pipelight");  // a directory
  fs::create_directories(r.dir.path() / "d2");
  qy::testing::put(r.dir.path() / "d2" / "pipelight", "not executable");
  Env env;
  // The search meets d1 (a directory), an empty entry, d2 (a file without the execute bit) and
  // then bin, the first entry that qualifies.
  env.vars["PATH"] = (r.dir.path() / "d1").string() + "::" + (r.dir.path() / "d2").string() + ":" +
                     (r.dir.path() / "bin").string();
  auto p = parse_args(std::vector<std::string>{"--root", r.root(), "--pipelight", "/no/such"}, env.lookup());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->args.pipelight_bin, r.bin());
  // A configured path that exists is taken as it is, even a directory.
  auto q = parse_args(std::vector<std::string>{"--root", r.root(), "--pipelight", r.dir.path().string()},
                      env.lookup());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->args.pipelight_bin, r.dir.path().string());
  // With no PATH at all the fallback has nowhere to look, and the error names the configured path.
  env.vars.erase("PATH");
  auto n = parse_args(std::vector<std::string>{"--root", r.root(), "--pipelight", "/no/such"}, env.lookup());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "pipelight binary not found: \"/no/such\"");
}

TEST(LumbrelArgs, RunTimeoutSetting) {
  Repo r;
  Env env;
  env.vars["LUMBREL_RUN_TIMEOUT"] = "30";
  auto p = parse_args(std::vector<std::string>{"--root", r.root(), "--pipelight", r.bin()}, env.lookup());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->args.run_timeout_seconds, 30u);
  // The setting is followed past the parser: the number of seconds in Args must arrive as the
  // app's run_timeout.
  EXPECT_EQ(lumbrel::make_app(p->args)->run_timeout, std::chrono::seconds(30));
  // An empty value is refused here, whereas an empty LUMBREL_ALLOW is a valid setting. Zero is
  // refused as well, so the deadline cannot be switched off this way.
  for (std::string bad : {"0", "", "5s", "-1"}) {
    env.vars["LUMBREL_RUN_TIMEOUT"] = bad;
    auto q = parse_args(std::vector<std::string>{"--root", r.root(), "--pipelight", r.bin()}, env.lookup());
    ASSERT_FALSE(q) << bad;
    EXPECT_EQ(q.error(), qy::cli::refusal("LUMBREL_RUN_TIMEOUT", bad, "not a positive number of seconds",
                                          "a whole number of seconds from 1 to 999999999999"));
  }
}

}  // namespace
