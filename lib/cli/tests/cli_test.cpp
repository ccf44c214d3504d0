/*
 * Exercises the option walks, setting lookups, value readers, path checks and process exits of the
 * cli unit. Most tests are tables of cases run through one loop, with the input or a full message
 * in the failure output. Lookups mostly go through an injected EnvLookup, so they don't depend on
 * the machine; the two tests that call setenv clean up after themselves. The exit helpers run as
 * death tests in a child process, since they never return.
 */
#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using namespace qy::cli;
using Strings = std::vector<std::string>;
using Values = std::map<std::string, std::string, std::less<>>;

// The closure owns the map, so the lookup stays valid after the argument is gone. A name mapped to
// "" comes back as an engaged optional with empty text, and only an absent name gives none; the
// emptiness tests rest on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Pins which argument each option uses up. In "split --no-qr notes.txt" the bare option swallows
// the file name, leaving only "split" positional, because this walk has no notion of a switch
// without a value. "--label=a=b" splits at the first "=" and keeps "a=b", and "-h" stays an
// ordinary word here.
TEST(CliFlags, EveryDoubleDashArgumentIsAnOption) {
  struct Case {
    Strings args;
    Values values;
    Strings positional;
  } cases[] = {
      {{"--port=9000"}, {{"port", "9000"}}, {}},
      {{"--port", "9000"}, {{"port", "9000"}}, {}},
      {{"--bind", "--port"}, {{"bind", "--port"}}, {}},  // the next argument, whatever it is
      {{"--port"}, {{"port", ""}}, {}},
      {{"--a", "1", "--a=2"}, {{"a", "2"}}, {}},  // the later one wins
      {{"--label=a=b", "--empty="}, {{"empty", ""}, {"label", "a=b"}}, {}},
      {{"--", "x"}, {{"", "x"}}, {}},
      {{"split", "--no-qr", "notes.txt"}, {{"no-qr", "notes.txt"}}, {"split"}},
      {{"serve", "-", "-h", "x", "--port", "1"}, {{"port", "1"}}, {"serve", "-", "-h", "x"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    Flags f = Flags::parse(c.args);
    // Whole maps are compared, so an option that should not be there fails the case just as a lost
    // one does.
    EXPECT_EQ(f.values, c.values) << testing::PrintToString(c.args);
    EXPECT_EQ(f.positional, c.positional) << testing::PrintToString(c.args);
  }
  Flags f = Flags::parse(Strings{"--port", "1"});
  EXPECT_TRUE(f.has("port"));
  EXPECT_FALSE(f.has("bind"));
  // The fatal ASSERT stops the test before the next line would dereference a null pointer. An
  // absent flag gives null, which callers can tell from a flag given with empty text.
  ASSERT_NE(f.get("port"), nullptr);
  EXPECT_EQ(*f.get("port"), "1");
  EXPECT_EQ(f.get("bind"), nullptr);
}

// The two halves differ where a value is empty. With "--home=" and HOME_VAR=/e, counts_as_set
// yields "" while counts_as_unset yields none and never falls through to "/e". A bare "--home" at
// the end parses to an empty value, so it behaves as "--home=" does.
TEST(CliFlags, PickUnderBothEmptinessRules) {
  struct Case {
    Strings args;
    std::map<std::string, std::string> env;
    Empty rule;
    std::optional<std::string> want;
  } cases[] = {
      // An empty value counts as set.
      {{"--home", "/f"}, {{"HOME_VAR", "/e"}}, Empty::counts_as_set, "/f"},
      {{"--home="}, {{"HOME_VAR", "/e"}}, Empty::counts_as_set, ""},
      {{}, {{"HOME_VAR", ""}}, Empty::counts_as_set, ""},
      {{}, {{"HOME_VAR", "/e"}}, Empty::counts_as_set, "/e"},
      {{}, {}, Empty::counts_as_set, std::nullopt},
      // An empty value counts as unset; an empty flag hides the variable.
      {{"--home", "/f"}, {{"HOME_VAR", "/e"}}, Empty::counts_as_unset, "/f"},
      {{"--home="}, {{"HOME_VAR", "/e"}}, Empty::counts_as_unset, std::nullopt},
      {{"--home"}, {{"HOME_VAR", "/e"}}, Empty::counts_as_unset, std::nullopt},
      {{}, {{"HOME_VAR", ""}}, Empty::counts_as_unset, std::nullopt},
      {{}, {{"HOME_VAR", "/e"}}, Empty::counts_as_unset, "/e"},
  };
  for (const auto& c : cases) {
    Flags f = Flags::parse(c.args);
    EXPECT_EQ(pick(f, "home", "HOME_VAR", c.rule, env_of(c.env)), c.want) << testing::PrintToString(c.args);
  }
}

TEST(CliEnv, ValuesDefaultsAndText) {
  auto env = env_of({{"SET", "v"}, {"EMPTY", ""}});
  EXPECT_EQ(env_or("SET", "d", env), "v");
  EXPECT_EQ(env_or("EMPTY", "d", env), "");
  EXPECT_EQ(env_or("UNSET", "d", env), "d");
  // An optional holding "" is not equal to nullopt, so this line and the next tell the two rules
  // apart for the same variable.
  EXPECT_EQ(env_value("EMPTY", Empty::counts_as_set, env), "");
  EXPECT_EQ(env_value("EMPTY", Empty::counts_as_unset, env), std::nullopt);
  EXPECT_EQ(env_value("UNSET", Empty::counts_as_set, env), std::nullopt);

  ::setenv("QY_CLI_TEXT", "caf\xc3\xa9", 1);
  ::setenv("QY_CLI_BYTES", "caf\xe9", 1);
  // The bytes c3 a9 form one complete UTF-8 character. The lone e9 used below opens a three-byte
  // sequence whose other bytes never come, so that value is invalid and the fallback applies.
  EXPECT_EQ(process_env("QY_CLI_TEXT"), "caf\xc3\xa9");
  EXPECT_EQ(process_env("QY_CLI_BYTES"), std::nullopt);  // not UTF-8: unset
  EXPECT_EQ(env_or("QY_CLI_BYTES", "fallback"), "fallback");
  ::unsetenv("QY_CLI_TEXT");
  ::unsetenv("QY_CLI_BYTES");
  EXPECT_EQ(process_env("QY_CLI_TEXT"), std::nullopt);
}

// Only a leading "~/" is replaced. An empty home is still a given home: joining "" with "runs"
// leaves the relative "runs", whereas no home at all leaves "~/runs" untouched. "~/" joins an
// empty rest, which gives the trailing slash in "/home/op/".
TEST(CliEnv, ExpandHome) {
  struct Case {
    std::string text;
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {"~/runs", "/home/op", "/home/op/runs"},
      {"~/", "/home/op", "/home/op/"},
      {"~", "/home/op", "~"},
      {"~op/x", "/home/op", "~op/x"},
      {"a/~/b", "/home/op", "a/~/b"},
      {"~/runs", std::nullopt, "~/runs"},
      {"~/runs", "", "runs"},
      {"/abs", "/home/op", "/abs"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.text, c.home).string(), c.want) << c.text;

  const char* old = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv or
  // unsetenv changes HOME.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/h\xe9", 1);  // used as it is, text or not
  // The one-argument form keeps a HOME that process_env would report as unset for its invalid
  // byte.
  EXPECT_EQ(expand_home("~/x").string(), "/h\xe9/x");
  ::unsetenv("HOME");
  EXPECT_EQ(expand_home("~/x").string(), "~/x");
  // When HOME was unset on entry there is nothing to restore, as the unsetenv above already left
  // it that way.
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

// Runs one walk under four rule sets. An option takes its value before that value can be seen as a
// help word or an option, so "--port -h" stores "-h". Otherwise the first event wins: "--bogus -h"
// is an error, while "-h --bogus" stops at the help word and keeps the values read so far.
TEST(CliWalk, OptionTables) {
  // Every option takes the next argument; no "=" form (one program's rules).
  const WalkRules plain{{{"--host"}, {"--port"}, {"--root"}}};
  // An alias reported under its key, "=" joined, unknown ones skipped.
  const WalkRules alias{{{"--bind"}, {"--host", "--bind"}, {"--port"}}};
  // The braces fill only the option list, leaving the help words and both switches at their
  // defaults; the switch under test is then turned on by itself.
  WalkRules joined{{{"--bind"}, {"--port"}}};
  joined.joined = true;
  WalkRules lenient{{{"--port"}}};
  lenient.skip_unknown = true;

  // An empty error means the walk must succeed. Under joined rules the part before "=" is what
  // gets matched, so "-h=1" counts as a help word, while under the plain rules "--port=1" is
  // unrecognised as a whole.
  struct Case {
    const WalkRules* rules;
    Strings args;
    Values values;
    bool help = false;
    std::string error = {};
  } cases[] = {
      {&plain, {}, {}},
      {&plain, {"--host", "--port"}, {{"--host", "--port"}}},
      {&plain, {"--host", "a", "--host", "b"}, {{"--host", "b"}}},
      {&plain, {"--port=1"}, {}, false, "unrecognised argument --port=1"},
      {&plain, {"--root"}, {}, false, "--root needs a value"},
      {&plain, {"--port", "1", "-h", "--bogus"}, {{"--port", "1"}}, true},
      {&plain, {"--bogus", "-h"}, {}, false, "unrecognised argument --bogus"},
      {&plain, {"--port", "-h"}, {{"--port", "-h"}}},  // a value, not a help word
      {&alias, {"--host", "a", "--bind", "b"}, {{"--bind", "b"}}},
      {&alias, {"--host"}, {}, false, "--bind needs a value"},
      {&joined, {"--port="}, {{"--port", ""}}},
      {&joined, {"--port=9000", "--bind", "::1"}, {{"--bind", "::1"}, {"--port", "9000"}}},
      {&joined, {"--verbose=1"}, {}, false, "unrecognised argument --verbose=1"},
      {&joined, {"-h=1", "--bogus"}, {}, true},
      {&lenient, {"x", "--port", "1", "--y"}, {{"--port", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto w = walk(c.args, *c.rules);
    if (!c.error.empty()) {
      ASSERT_FALSE(w.has_value());
      // For the alias rules "--host" without a value reports "--bind", since the message carries
      // the key and not the word typed.
      EXPECT_EQ(w.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(w->values, c.values);
    EXPECT_EQ(w->help, c.help);
  }

  auto skipped = walk(Strings{"x", "--port", "1", "--y"}, lenient);
  // "1" is missing from the list because "--port" used it as its value; the rest keep their order.
  EXPECT_EQ(skipped->skipped, (Strings{"x", "--y"}));
  auto bad = walk(Strings{"--verbose=1"}, joined);
  EXPECT_EQ(bad.error().kind, WalkError::Kind::unrecognised);
  EXPECT_EQ(bad.error().option, "--verbose");  // the name, for programs that quote it
  EXPECT_EQ(bad.error().argument, "--verbose=1");
  auto w = walk(Strings{"--port", "8"}, plain);
  ASSERT_NE(w->get("--port"), nullptr);
  EXPECT_EQ(*w->get("--port"), "8");
  EXPECT_EQ(w->get("--host"), nullptr);

  // Writable arrays are needed because argv is char**, to which string literals do not convert.
  // The closing nullptr mirrors what main receives, and the count of 3 leaves two arguments once
  // the program name is dropped.
  char a0[] = "prog", a1[] = "--port", a2[] = "1";
  char* argv[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(arguments(3, argv), (Strings{"--port", "1"}));
}

// 65535 and 65536 sit on either side of the 16-bit limit, so the second is too large and not a
// digit error. A minus sign, a leading blank and a trailing letter all count as invalid digits;
// only one leading "+" is let through.
TEST(CliValues, Ports) {
  struct Case {
    std::string text;
    std::expected<std::uint16_t, std::string> want;
  } cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"0", 0},
      {"65535", 65535},
      {"65536", std::unexpected("number too large to fit in target type")},
      {"", std::unexpected("cannot parse integer from empty string")},
      {"-1", std::unexpected("invalid digit found in string")},
      {" 8080", std::unexpected("invalid digit found in string")},
      {"80a", std::unexpected("invalid digit found in string")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_port(c.text), c.want) << c.text;
}

// Fixes the exact wording of refusals, which depends on the input: an option is joined to its
// value by a space, a variable by "=", and a value with a blank or no text is quoted. The accepted
// range also follows the bounds: "from 1 to 100", "of at least 1", or no range when neither bound
// is given.
TEST(CliValues, EachRefusalNamesTheSettingAndTheValue) {
  using Got = std::expected<std::string, std::string>;
  // Brings ports, numbers and strings to one type so that they fit one table. PrintToString puts
  // quotes around strings but not numbers, hence 8874 bare and "never" with quotes in the expected
  // values.
  auto text = [](auto r) -> Got {
    if (!r) return std::unexpected(r.error());
    return testing::PrintToString(*r);
  };
  const std::string_view web[] = {"http", "https"};
  const std::string_view plain[] = {"http"};
  const std::string_view styles[] = {"auto", "always", "never"};
  // The calls run while the table is built, so the loop below only compares results. Twenty nines
  // exceed 18446744073709551615 and must be reported as above the limit, not as a malformed
  // number. Among the URLs, a missing host, port 99999 and a user part before "@" are refused,
  // while an upper-case scheme passes and the text is returned unchanged.
  struct Case {
    Got got, want;
  } cases[] = {
      {text(port_setting("--port", "8874")), "8874"},
      {text(port_setting("--port", "abc")), std::unexpected("--port abc: not a port; accepted: a whole number from 0 to 65535")},
      {text(port_setting("ZEZEZEDAV_PORT", "99999")),
       std::unexpected("ZEZEZEDAV_PORT=99999: not a port; accepted: a whole number from 0 to 65535")},
      {text(port_setting("--port", "")), std::unexpected("--port \"\": not a port; accepted: a whole number from 0 to 65535")},
      {text(number_setting("N", "+12", 1, 100)), "12"},
      {text(number_setting("N", "-5", 1, 100)), std::unexpected("N=-5: not a whole number; accepted: a whole number from 1 to 100")},
      {text(number_setting("N", "1e3", 1, 100)), std::unexpected("N=1e3: not a whole number; accepted: a whole number from 1 to 100")},
      {text(number_setting("N", "0", 1, 100)), std::unexpected("N=0: below 1; accepted: a whole number from 1 to 100")},
      {text(number_setting("N", "101", 1, 100)), std::unexpected("N=101: above 100; accepted: a whole number from 1 to 100")},
      {text(number_setting("N", "99999999999999999999")),
       std::unexpected("N=99999999999999999999: above 18446744073709551615; accepted: a whole number")},
      {text(number_setting("N", "two words", 1)),
       std::unexpected("N=\"two words\": not a whole number; accepted: a whole number of at least 1")},
      {text(url_setting("BASE_URL", "https://paste.example:8443/x", web)), "\"https://paste.example:8443/x\""},
      {text(url_setting("BASE_URL", "HTTP://[::1]:8090", web)), "\"HTTP://[::1]:8090\""},
      {text(url_setting("BASE_URL", "notaurl", web)),
       std::unexpected("BASE_URL=notaurl: not a URL; accepted: an http:// or https:// URL with a host")},
      {text(url_setting("P", "ftp://x", plain)), std::unexpected("P=ftp://x: not a URL; accepted: an http:// URL with a host")},
      {text(url_setting("P", "http://", plain)), std::unexpected("P=http://: not a URL; accepted: an http:// URL with a host")},
      {text(url_setting("P", "http://h:99999", plain)),
       std::unexpected("P=http://h:99999: not a URL; accepted: an http:// URL with a host")},
      {text(url_setting("P", "http://u@h", plain)), std::unexpected("P=http://u@h: not a URL; accepted: an http:// URL with a host")},
      {text(choice_setting("QUILLORY_LOG_STYLE", "never", styles)), "\"never\""},
      {text(choice_setting("QUILLORY_LOG_STYLE", "sometimes", styles)),
       std::unexpected("QUILLORY_LOG_STYLE=sometimes: no such choice; accepted: auto, always, never")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.has_value(), c.want.has_value());
    // If one side holds a value and the other an error, this still compares the two texts, so the
    // failure output shows the actual message beside the expected one.
    EXPECT_EQ(c.got ? *c.got : c.got.error(), c.want ? *c.want : c.want.error());
  }
}

// words is how many positional words the program uses. For "verify - It speaks" with 2, "verify"
// and "-" are used up and "It" is the first one left over. In "serve --prot 1" the "1" belongs to
// the unknown option, so the option is named and not the word. A tab is shown escaped, which keeps
// the message on one line.
TEST(CliFlags, UnusedArgumentsAreNamed) {
  const std::string_view known[] = {"port", "telemetry"};
  struct Case {
    Strings args;
    std::size_t words;
    std::optional<std::string> want;
  } cases[] = {
      {{"serve", "--port", "1"}, 1, std::nullopt},
      {{"verify", "-", "It", "speaks"}, 2, "unexpected argument It"},
      {{"serve", "--prot", "1"}, 1, "unknown option --prot"},
      {{"--telemetry=x", "serve", "--bind", "::"}, 1, "unknown option --bind"},
      {{"serve", "x\ty"}, 1, "unexpected argument \"x\\ty\""},
      {{}, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unused(Flags::parse(c.args), known, c.words), c.want) << testing::PrintToString(c.args);
}

TEST(CliFlags, PickNamedSaysWhereTheValueCameFrom) {
  // CX_PORT stays set throughout, so the first result proves that the flag wins and the last that
  // an empty flag hides the variable instead of falling back to "1".
  const auto env = env_of({{"CX_PORT", "1"}});
  auto from_flag = pick_named(Flags::parse(Strings{"--port", "2"}), "port", "CX_PORT", Empty::counts_as_set, env);
  ASSERT_TRUE(from_flag);
  EXPECT_EQ(from_flag->value, "2");
  EXPECT_EQ(from_flag->name, "--port");
  auto from_env = pick_named(Flags::parse(Strings{}), "port", "CX_PORT", Empty::counts_as_set, env);
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->value, "1");
  EXPECT_EQ(from_env->name, "CX_PORT");
  EXPECT_FALSE(pick_named(Flags::parse(Strings{"--port="}), "port", "CX_PORT", Empty::counts_as_unset, env));
}

// Matching is by whole word: "-help" and "--help=1" do not ask. "--home --help" does, even where a
// walk would take the second word as a value, and a "--" ahead of the word ends the search.
TEST(CliHelp, AskedAnywhereBeforeTheEndOfOptions) {
  struct Case {
    Strings args;
    bool asks;
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"serve", "--port", "1", "-h"}, true},
      {{"--home", "--help"}, true},
      {{"--", "--help"}, false},
      {{"-help"}, false},
      {{"--help=1"}, false},
      {{"help"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_help(c.args), c.asks) << testing::PrintToString(c.args);
}

TEST(CliWarn, MissingFilesFoldersAndPrograms) {
  qy::testing::TempDir dir;
  const auto d = dir.path();
  qy::testing::put(d / "file", "x");
  qy::testing::put(d / "tool", "#!/bin/sh\n");
  ::chmod((d / "tool").c_str(), 0755);
  qy::testing::put(d / "plain", "x");
  // The first PATH entry does not exist, so "tool" is found only if the search carries on to the
  // second. The lambda refers to d, which must outlive it.
  const EnvLookup path_env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "PATH") return "/nonexistent:" + d.string();
    return std::nullopt;
  };
  // For its_folder the file itself may be absent: "log" passes because d exists. "none/deeper"
  // passes as makeable_folder because the climb ends at d, which can be written, while
  // "file/deeper" ends at a plain file and names it. "tool" and "plain" differ in the execute
  // permission given by chmod.
  struct Case {
    std::filesystem::path path;
    Needs needs;
    std::optional<std::string> why;  // none: no warning
  } cases[] = {
      {d / "file", Needs::file, std::nullopt},
      {d / "none", Needs::file, "does not exist"},
      {d, Needs::file, "not a file"},
      {d, Needs::folder, std::nullopt},
      {d / "file", Needs::folder, "not a folder"},
      {d / "none/log", Needs::its_folder, "its folder " + (d / "none").string() + " does not exist"},
      {d / "log", Needs::its_folder, std::nullopt},
      {d / "tool", Needs::program, std::nullopt},
      {d / "plain", Needs::program, "not executable"},
      {"tool", Needs::program, std::nullopt},
      {"no-such-tool", Needs::program, "not found in PATH"},
      {d, Needs::writable_folder, std::nullopt},
      {d / "none", Needs::writable_folder, "does not exist"},
      {d / "file", Needs::writable_folder, "not a folder"},
      {d / "none/deeper", Needs::makeable_folder, std::nullopt},
      {d / "file/deeper", Needs::makeable_folder, (d / "file").string() + " is not a folder"},
      {d / "file", Needs::makeable_folder, "not a folder"},
      {"", Needs::file, "not set"},
  };
  for (const auto& c : cases) {
    // Every row passes the same consequence, so the full line is checked, including the "; " in
    // front of it. An empty path leaves nothing between the setting's blank and the colon.
    auto got = missing_warning("--x", c.path, c.needs, "so what", path_env);
    if (!c.why)
      EXPECT_EQ(got, std::nullopt) << c.path;
    else
      EXPECT_EQ(got, "warning: --x " + c.path.string() + ": " + *c.why + "; so what");
  }
}

TEST(CliExit, HelpEndsWithStatusZeroAndNothingOnStandardError) {
  // The pattern is matched against standard error only, so "^$" demands that nothing was written
  // there; the usage text on standard output is not compared.
  EXPECT_EXIT(help("usage: prog [--port N]"), testing::ExitedWithCode(0), "^$");
}

// fail adds the program's lead and one line feed, whereas usage and exit_with pass their text
// through, so both line feeds of the usage text must arrive. exit_with ends with the status it is
// given, here 1, and the brackets are escaped because the expected text is a regular expression.
TEST(CliExit, FailuresEndWithStatusTwo) {
  EXPECT_EXIT(fail("drovemark", "--root needs a value"), testing::ExitedWithCode(2),
              "^drovemark: error: --root needs a value\n$");
  EXPECT_EXIT(usage("usage: prog [--port N]\n\n"), testing::ExitedWithCode(2), "^usage: prog \\[--port N\\]\n\n$");
  EXPECT_EXIT(exit_with(1, "harrowell: bind 127.0.0.1:1: denied\n"), testing::ExitedWithCode(1),
              "^harrowell: bind 127.0.0.1:1: denied\n$");
}

}  // namespace
