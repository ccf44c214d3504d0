// The option walk, the settings, the composed search path, the usage text
// and the status document.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "harrowell/src/main/settings.hpp"
#include "harrowell/tests/support/ledger_tree.hpp"
#include "tests/support/guard_cases.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by copy, because most callers pass a temporary that is gone before the
// lookup is used. A missing name gives nullopt and a name set to "" gives an empty string; the
// tests below depend on that difference.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Takes the vector by value so that a test can write the arguments as a braced list.
Flags flags_of(std::vector<std::string> args) { return Flags::parse(args); }

TEST(Settings, FlagsAndPick) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::optional<std::string> port;
  };
  // The last occurrence wins, so --port=1 followed by --port 2 gives "2". An empty variable counts
  // as unset, and so does an empty flag, which also hides the variable. Unknown words such as -p,
  // 1 and x are passed over.
  const std::vector<Case> cases = {
      {{"--port", "9000"}, {}, "9000"},
      {{"--port=9000"}, {}, "9000"},
      {{"--port=1", "--port", "2"}, {}, "2"},
      {{"--port"}, {{"ONBOARD_PORT", "7000"}}, std::nullopt},  // last, empty: unset, variable not read
      {{"--port="}, {{"ONBOARD_PORT", "7000"}}, std::nullopt},
      {{}, {{"ONBOARD_PORT", "7000"}}, "7000"},
      {{}, {{"ONBOARD_PORT", ""}}, std::nullopt},
      {{"-p", "1", "x", "--port", "--bind", "y"}, {}, "--bind"},  // the next argument, whatever it is
  };
  for (const auto& c : cases) EXPECT_EQ(pick(flags_of(c.args), "port", "ONBOARD_PORT", lookup(c.env)), c.port);
}

TEST(Settings, Home) {
  // With both variables set and no flag, ONBOARD_HOME comes before HOME.
  Env both = {{"ONBOARD_HOME", "/onb"}, {"HOME", "/home/u"}};
  EXPECT_EQ(resolve_serve(flags_of({}), lookup(both))->home, "/onb");
  // An empty --home hides ONBOARD_HOME just as an empty --port hides its variable, so the choice
  // falls to HOME. With no HOME either, as in the next check, this is an error.
  EXPECT_EQ(resolve_serve(flags_of({"--home="}), lookup(both))->home, "/home/u");
  EXPECT_EQ(resolve_serve(flags_of({"--home="}), lookup({{"ONBOARD_HOME", "/onb"}})).error(),
            "no --home and no $HOME");
  // A HOME that is set but empty is accepted, unlike a missing one. The ledger and cache paths
  // then stay relative, while the tools folder is still made absolute from the working directory.
  auto empty_home = resolve_serve(flags_of({}), lookup({{"HOME", ""}}));
  ASSERT_TRUE(empty_home);
  EXPECT_EQ(empty_home->home, "");
  EXPECT_EQ(empty_home->master_list, "git/master-list.tsv");
  EXPECT_EQ(empty_home->tools, std::filesystem::current_path() / "tools");
  EXPECT_EQ(empty_home->cache_dir, ".cache/harrowell");
  // resolve_base has no error to return: with no home at all it still gives settings with relative
  // paths, where resolve_serve refuses.
  auto status = resolve_base(flags_of({}), lookup({}));
  EXPECT_EQ(status.master_list, "git/master-list.tsv");
  EXPECT_EQ(status.time_root_prefix, "/mnt/data1/time-");
}

// The actions' children start inside home: a relative home or tools folder
// is taken from the working directory at start.
TEST(Settings, RelativeHomeAndToolsBecomeAbsolute) {
  const auto cwd = std::filesystem::current_path();
  // The third argument is the personal bin folder that goes at the end of the search path; it has
  // no effect on the folders checked here.
  auto s = resolve_serve(flags_of({"--home", "h/./me", "--tools", "../t"}), lookup({}), "/p");
  ASSERT_TRUE(s) << s.error();
  // The dots are resolved as text. With a working directory of /w/x, "h/./me" becomes /w/x/h/me
  // and "../t" becomes /w/t.
  EXPECT_EQ(s->home, (cwd / "h/me").lexically_normal());
  EXPECT_EQ(s->tools, (cwd / "../t").lexically_normal());
  // The ledger's default is built from the home after that was made absolute, so it is absolute
  // too.
  EXPECT_EQ(s->master_list, (cwd / "h/me/git/master-list.tsv").lexically_normal());
  auto defaults = resolve_base(flags_of({"--home", "h"}), lookup({}));
  EXPECT_EQ(defaults.tools, cwd / "h/tools");
  // Absolute values come back unchanged, with nothing put in front.
  auto absolute = resolve_base(flags_of({"--home", "/x", "--tools", "/y/t"}), lookup({}));
  EXPECT_EQ(absolute.home, "/x");
  EXPECT_EQ(absolute.tools, "/y/t");
}

// An empty public prefix names a paste server at the root; unset keeps
// the default.
TEST(Settings, PastePublicMayBeEmpty) {
  // Here an empty variable counts as a value, unlike ONBOARD_PORT, where it means unset. An empty
  // flag still beats a variable that is set. A trailing slash is dropped, so "/pb/" becomes "/pb".
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string want;
  } cases[] = {
      {{"--paste-public", ""}, {}, ""},
      {{"--paste-public="}, {{"ONBOARD_PASTE_PUBLIC", "/x"}}, ""},
      {{}, {{"ONBOARD_PASTE_PUBLIC", ""}}, ""},
      {{}, {{"ONBOARD_PASTE_PUBLIC", "/pb/"}}, "/pb"},
      {{}, {}, "/pastebin"},
  };
  // The loop takes each case by reference to add HOME to it; without a home resolve_serve would
  // stop before it reached the prefix.
  for (auto& c : cases) {
    c.env["HOME"] = "/h";
    auto s = resolve_serve(flags_of(c.args), lookup(c.env), "/p");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->paste_public, c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(Settings, Defaults) {
  auto s = resolve_serve(flags_of({}), lookup({{"HOME", "/h"}, {"PATH", "/usr/bin"}}), "/h/.local/bin");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->master_list, "/h/git/master-list.tsv");
  EXPECT_EQ(s->tools, "/h/tools");
  EXPECT_EQ(s->cache_dir, "/h/.cache/harrowell");
  EXPECT_EQ(s->bind, "127.0.0.1");
  EXPECT_EQ(s->port, 8872);
  EXPECT_EQ(s->public_prefix, "");
  // The PATH given comes first and keeps its order. Of the standard folders only the missing ones
  // follow, so /usr/bin is not repeated, and the personal folder comes last.
  EXPECT_EQ(s->search_path, "/usr/bin:/usr/local/bin:/bin:/h/.local/bin");
  EXPECT_EQ(s->index_ttl, 1800u);
  EXPECT_EQ(s->paste_api, "http://127.0.0.1:8090/paste");
  EXPECT_EQ(s->paste_public, "/pastebin");
  // No token is nullopt and not an empty string, so code can tell "none given" from a value.
  EXPECT_EQ(s->github_token, std::nullopt);
  EXPECT_EQ(s->github_api, "https://api.github.com");
  EXPECT_EQ(personal_bin("/home/u"), "/home/u/.local/bin");
}

TEST(Settings, PortTtlAndPrefixes) {
  struct Case {
    Env env;
    std::string want;  // "port ttl prefix paste" or the error
  };
  // A leading plus is accepted for both numbers, and 0 is a valid port but not a valid index time.
  // A value with a blank in it is quoted in the message so that the blank can be seen. For the
  // index time, 0 is "below 1", while -5 is already "not a whole number".
  const std::vector<Case> cases = {
      {{{"ONBOARD_PORT", "+8080"}}, "8080 1800"},
      {{{"ONBOARD_PORT", "0"}}, "0 1800"},
      {{{"ONBOARD_PORT", "70000"}}, "ONBOARD_PORT=70000: not a port; accepted: a whole number from 0 to 65535"},
      {{{"ONBOARD_PORT", "-1"}}, "ONBOARD_PORT=-1: not a port; accepted: a whole number from 0 to 65535"},
      {{{"ONBOARD_PORT", " 8080"}}, "ONBOARD_PORT=\" 8080\": not a port; accepted: a whole number from 0 to 65535"},
      {{{"ONBOARD_PORT", "+"}}, "ONBOARD_PORT=+: not a port; accepted: a whole number from 0 to 65535"},
      {{{"ONBOARD_INDEX_TTL", "0"}}, "ONBOARD_INDEX_TTL=0: below 1; accepted: a whole number of at least 1"},
      {{{"ONBOARD_INDEX_TTL", "abc"}}, "ONBOARD_INDEX_TTL=abc: not a whole number; accepted: a whole number of at least 1"},
      {{{"ONBOARD_INDEX_TTL", "-5"}}, "ONBOARD_INDEX_TTL=-5: not a whole number; accepted: a whole number of at least 1"},
      {{{"ONBOARD_INDEX_TTL", "+60"}}, "8872 60"},
      {{{"ONBOARD_PASTE_API", "127.0.0.1:8090/paste"}},
       "ONBOARD_PASTE_API=127.0.0.1:8090/paste: not a URL; accepted: an http:// or https:// URL with a host"},
      {{{"ONBOARD_GITHUB_API", "http://example.org"}},
       "github api base must be https (or http on loopback): http://example.org"},
  };
  for (const auto& c : cases) {
    // The case is const, so a copy gets the HOME that resolve_serve needs.
    Env env = c.env;
    env["HOME"] = "/h";
    auto s = resolve_serve(flags_of({}), lookup(env), "/p");
    // Success and failure are both turned into one string, so a row that wrongly passes shows its
    // numbers in place of the expected message, and the other way round.
    std::string got = s ? std::to_string(s->port) + " " + std::to_string(s->index_ttl) : s.error();
    EXPECT_EQ(got, c.want);
  }
  // Trailing slashes are dropped from both prefixes, so "/onboard/" becomes "/onboard" and "///"
  // becomes empty. The token given as a flag beats the one in GITHUB_TOKEN.
  auto s = resolve_serve(flags_of({"--public-prefix", "/onboard/", "--paste-public=///", "--github-token", "t0k"}),
                         lookup({{"HOME", "/h"}, {"GITHUB_TOKEN", "env"}}), "/p");
  EXPECT_EQ(s->public_prefix, "/onboard");
  EXPECT_EQ(s->paste_public, "");
  EXPECT_EQ(s->github_token, "t0k");
  // These rows come from a shared table. Only the option's name at the start of the message is
  // checked for them; one full message is checked below.
  for (const auto& row : qy::testing::refused_paths_and_names()) {
    auto bad = resolve_serve(flags_of({"--public-prefix", row}), lookup({{"HOME", "/h"}}), "/p");
    ASSERT_FALSE(bad) << row;
    EXPECT_TRUE(bad.error().starts_with("--public-prefix ")) << bad.error();
  }
  // A path with dot segments is refused and not shortened to /b.
  EXPECT_EQ(resolve_serve(flags_of({"--public-prefix", "/a/../b"}), lookup({{"HOME", "/h"}}), "/p").error(),
            "--public-prefix /a/../b: it holds a \".\" or \"..\" segment");
}

TEST(Settings, ComposedPath) {
  // The folders given stay in front, then come the standard ones that are missing, then the
  // personal one.
  EXPECT_EQ(composed_path("/usr/bin:/opt/x", "/home/u/.local/bin"),
            "/usr/bin:/opt/x:/usr/local/bin:/bin:/home/u/.local/bin");
  // An empty PATH adds no empty entry, which a shell would take as the current folder.
  EXPECT_EQ(composed_path("", "/home/u/.local/bin"), "/usr/local/bin:/usr/bin:/bin:/home/u/.local/bin");
  // Entries are compared as text: "/bin/" is not "/bin", so "/bin" is added at the end. The
  // personal folder is already in the list and is not added again.
  EXPECT_EQ(composed_path("/bin/:/home/u/.local/bin:/usr/local/bin:/usr/bin", "/home/u/.local/bin"),
            "/bin/:/home/u/.local/bin:/usr/local/bin:/usr/bin:/bin");
  // An unset PATH gives the same result as an empty one.
  auto unset = resolve_serve(flags_of({}), lookup({{"HOME", "/h"}}), "/p");
  EXPECT_EQ(unset->search_path, "/usr/local/bin:/usr/bin:/bin:/p");
  // A --path value replaces the whole search path; neither the standard folders nor the personal
  // one are added.
  auto given = resolve_serve(flags_of({"--path", "/only"}), lookup({{"HOME", "/h"}}), "/p");
  EXPECT_EQ(given->search_path, "/only");
}

TEST(Settings, UsageAndLoopback) {
  std::string_view u = usage_text();
  // The three escaped bytes are the UTF-8 form of a long dash.
  EXPECT_TRUE(u.starts_with("harrowell \xE2\x80\x94 the ~/tools/onboard* scripts and the host's repo ledger as one tile\n\n"
                            "  harrowell serve  [--home DIR] [--master-list FILE] [--tools DIR]\n"));
  // The text ends without a newline, so the code that prints it has to add one if it wants it.
  EXPECT_TRUE(u.ends_with("element. `status` is the same measurement as GET /health, for a shell."));
  // Every flag the settings table of docs/harrowell.md lists.
  for (const char* flag : {"--home", "--master-list", "--tools", "--cache-dir", "--bind", "--port", "--public-prefix",
                           "--path", "--time-root-prefix", "--index-ttl", "--github-token", "--paste-api",
                           "--paste-public", "--paste-token-file", "--allowed-origins", "--github-api"})
    EXPECT_NE(u.find(std::string(flag) + " "), std::string_view::npos) << flag;
  for (const char* h : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"0.0.0.0", "10.0.0.1", "::", "example.org", "128.0.0.1"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(Settings, StatusDocument) {
  testing::LedgerTree t;
  const std::string onb = t.checkout("time-2024/05-may/01/a");
  t.time_root("time-2024", {"05-may/01/a"});
  // The first row points to a checkout that exists, the second to a folder that does not. That
  // gives the numbers expected below: two repos, one onboarded, one problem.
  t.row({"checkout", "o", "a", onb});
  t.row({"mirror", "o", "b", t.at("none")});
  BaseSettings s;
  s.master_list = t.write();
  s.tools = t.root() / "tools";
  s.time_root_prefix = t.prefix();
  // The tools folder gets one script named onboard-x.sh, which makes the tool count 1.
  std::filesystem::create_directories(s.tools);
  qy::testing::put(s.tools / "onboard-x.sh", "#\n");
  auto doc = status_document(s);
  // The whole text is compared, so sorted keys, the indent of two and the final newline are part
  // of the contract. One problem in the ledger does not change the status: it is still "up".
  EXPECT_EQ(doc.text, "{\n  \"ledger\": \"" + s.master_list.string() +
                          "\",\n  \"ledger_error\": null,\n  \"onboarded\": 1,\n  \"problems\": 1,\n"
                          "  \"repos\": 2,\n  \"status\": \"up\",\n  \"tools\": 1\n}\n");
  EXPECT_TRUE(doc.up);

  // A ledger that is not there is no "up".
  s.master_list = t.root() / "nonexistent.tsv";
  // The same settings are measured again with only the ledger path changed, so the file is read
  // anew on each call. The error then shows in the flag, in the status and as a text in
  // ledger_error, and the repo count drops to 0.
  doc = status_document(s);
  EXPECT_FALSE(doc.up);
  auto v = nlohmann::json::parse(doc.text);
  EXPECT_EQ(v["status"], "error");
  EXPECT_TRUE(v["ledger_error"].is_string()) << doc.text;
  EXPECT_EQ(v["repos"], 0);
}

}  // namespace
}  // namespace harrowell

namespace harrowell {
namespace {

TEST(Settings, PasteTokenFile) {
  qy::testing::TempDir d;
  // Writes one file into the temporary folder and returns its path as text, since both the
  // arguments and the expected messages need it.
  const auto f = [&](const std::string& name, const std::string& bytes) {
    qy::testing::put(d.path() / name, bytes);
    return (d.path() / name).string();
  };
  // Blanks and the newline around a token are trimmed, so an ordinary text file works. A blank
  // inside it, as in "spaced", is an error.
  const std::string good = f("good", "  tok-En_1.x~\n");
  const std::string empty = f("empty", "");
  const std::string blank = f("blank", " \n\t\n");
  const std::string spaced = f("spaced", "tok en\n");
  // The literal is split because a hex escape takes as many hex digits as follow it: joined, the
  // "e" of "en" would become part of the escape.
  const std::string control = f("control", "tok\x01" "en");
  // The limit counts the bytes of the file: 4096 are accepted, 4097 are refused.
  const std::string big = f("big", std::string(4097, 'a'));
  const std::string most = f("most", std::string(4096, 'a'));
  const std::string missing = (d.path() / "missing").string();
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::optional<std::string> token;  // when it resolves
    std::string error;                 // else
  };
  const std::vector<Case> cases = {
      {{}, {}, std::nullopt, ""},
      {{"--paste-token-file", ""}, {{"ONBOARD_PASTE_TOKEN_FILE", good}}, std::nullopt, ""},
      {{"--paste-token-file", good}, {}, "tok-En_1.x~", ""},
      {{}, {{"ONBOARD_PASTE_TOKEN_FILE", good}}, "tok-En_1.x~", ""},
      {{"--paste-token-file", most}, {}, std::string(4096, 'a'), ""},
      {{"--paste-token-file", good, "--paste-api", "https://paste.example/paste"}, {}, "tok-En_1.x~", ""},
      {{"--paste-token-file", good, "--paste-api", "http://localhost:8090/paste"}, {}, "tok-En_1.x~", ""},
      {{"--paste-token-file", good, "--paste-api", "http://[::1]:8090/paste"}, {}, "tok-En_1.x~", ""},
      {{"--paste-token-file", missing}, {}, std::nullopt,
       "paste token file " + missing + ": No such file or directory (os error 2)"},
      {{"--paste-token-file", empty}, {}, std::nullopt, "paste token file " + empty + ": the file holds no token"},
      {{"--paste-token-file", blank}, {}, std::nullopt, "paste token file " + blank + ": the file holds no token"},
      {{"--paste-token-file", spaced}, {}, std::nullopt,
       "paste token file " + spaced + ": the token must be visible ASCII without spaces"},
      {{"--paste-token-file", control}, {}, std::nullopt,
       "paste token file " + control + ": the token must be visible ASCII without spaces"},
      {{"--paste-token-file", big}, {}, std::nullopt, "paste token file " + big + ": file is larger than 4096 bytes"},
      {{"--paste-token-file", good, "--paste-api", "http://paste.example/paste"}, {}, std::nullopt,
       "--paste-api http://paste.example/paste: an agent token is sent only over https or to loopback"},
      {{"--paste-token-file", good}, {{"ONBOARD_PASTE_API", "http://10.0.0.1:8090/paste"}}, std::nullopt,
       "--paste-api http://10.0.0.1:8090/paste: an agent token is sent only over https or to loopback"},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    env["HOME"] = "/h";
    auto s = resolve_serve(flags_of(c.args), lookup(env));
    // An empty error marks a case that must resolve. Its token is compared as an optional, so
    // nullopt there means that no token may be set.
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->paste_token, c.token);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
    }
  }
  // A plain-http api without a token is kept as it is.
  EXPECT_EQ(resolve_serve(flags_of({"--paste-api", "http://paste.example/paste"}), lookup({{"HOME", "/h"}}))->paste_api,
            "http://paste.example/paste");
}

TEST(Settings, AllowedOrigins) {
  // The setting stays plain text here; nothing is split or checked at this point, and without a
  // flag or variable it is empty.
  EXPECT_EQ(resolve_serve(flags_of({}), lookup({{"HOME", "/h"}}))->allowed_origins, "");
  EXPECT_EQ(resolve_serve(flags_of({}), lookup({{"HOME", "/h"}, {"ONBOARD_ALLOWED_ORIGINS", "http://a,http://b"}}))
                ->allowed_origins,
            "http://a,http://b");
  // The flag replaces the variable's list and is not added to it.
  EXPECT_EQ(resolve_serve(flags_of({"--allowed-origins", "http://c"}),
                          lookup({{"HOME", "/h"}, {"ONBOARD_ALLOWED_ORIGINS", "http://a"}}))
                ->allowed_origins,
            "http://c");
}

}  // namespace
}  // namespace harrowell
