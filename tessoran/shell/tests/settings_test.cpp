// The settings resolver: flag, then variable, then default, as a table.
#include <gtest/gtest.h>

#include <map>

#include "lib/proc/account.hpp"
#include "tessoran/shell/settings.hpp"

namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by value, so the lookup stays valid after a temporary such as the one in
// lookup({}) is gone. A variable set to the empty string is returned as such and differs from one
// that is absent.
qy::cli::EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, Defaults) {
  auto s = tessoran::resolve_settings(std::vector<std::string>{}, lookup({}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->bind, "127.0.0.1");
  EXPECT_EQ(s->port, 8870);
  EXPECT_EQ(s->pastebin, "http://127.0.0.1:8090");
  EXPECT_EQ(s->provenor, "http://127.0.0.1:8873");
  EXPECT_EQ(s->catenox, "http://127.0.0.1:8874");
  EXPECT_EQ(s->rust_worker, "http://127.0.0.1:8875");
  EXPECT_EQ(s->allow_origin, "");
  // The report lies under the running account's home, read when the program starts.
  EXPECT_EQ(s->report, qy::proc::account_home() + "/projects/dazu/declaration/report.json");
  // The trailing slash of HOME must not produce a double slash in the joined path.
  auto at_home = tessoran::resolve_settings(std::vector<std::string>{}, lookup({{"HOME", "/srv/operator/"}}));
  ASSERT_TRUE(at_home) << at_home.error();
  EXPECT_EQ(at_home->report, "/srv/operator/projects/dazu/declaration/report.json");
}

TEST(Settings, PrecedenceTable) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string bind;
    int port;
    std::string pastebin;
  };
  // The last of several equal flags wins. A flag takes the next word as its value even if that
  // looks like a flag: "--bind --port" binds to "--port", and the port 7 comes from the
  // environment. An empty variable or a flag without a value gives an empty pastebin, not the
  // default. Trailing slashes are all removed, so "--pastebin=/" is empty too.
  const std::vector<Case> cases = {
      {{"--port=9000"}, {}, "127.0.0.1", 9000, "http://127.0.0.1:8090"},
      {{"--port", "9000"}, {}, "127.0.0.1", 9000, "http://127.0.0.1:8090"},
      {{"--port", "1", "--port=2"}, {}, "127.0.0.1", 2, "http://127.0.0.1:8090"},
      {{"--bind", "--port"}, {{"TESSORAN_PORT", "7"}}, "--port", 7, "http://127.0.0.1:8090"},
      {{}, {{"TESSORAN_BIND", "::1"}}, "::1", 8870, "http://127.0.0.1:8090"},
      {{"--bind", "0.0.0.0"}, {{"TESSORAN_BIND", "::1"}}, "0.0.0.0", 8870, "http://127.0.0.1:8090"},
      {{}, {{"TESSORAN_PORT", "+80"}}, "127.0.0.1", 80, "http://127.0.0.1:8090"},
      {{}, {{"TESSORAN_PORT", "0"}}, "127.0.0.1", 0, "http://127.0.0.1:8090"},
      {{}, {{"TESSORAN_PASTEBIN", ""}}, "127.0.0.1", 8870, ""},
      {{"--pastebin", "http://q:1///"}, {{"TESSORAN_PASTEBIN", "http://env"}}, "127.0.0.1", 8870, "http://q:1"},
      {{"--pastebin=/"}, {}, "127.0.0.1", 8870, ""},
      {{"--pastebin"}, {{"TESSORAN_PASTEBIN", "http://env"}}, "127.0.0.1", 8870, ""},
  };
  for (const auto& c : cases) {
    auto s = tessoran::resolve_settings(c.args, lookup(c.env));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->bind, c.bind) << c.args.size();
    EXPECT_EQ(s->port, c.port) << c.args.size();
    EXPECT_EQ(s->pastebin, c.pastebin) << c.args.size();
  }
}

TEST(Settings, TheOtherUrlsAndTheReport) {
  // Mixes both spellings, the separate word and the equals sign, to show that one list may hold
  // either.
  const std::vector<std::string> args = {"--report",      "/r/x/",    "--provenor",     "http://p//",
                                         "--catenox=http://c/", "--rust-worker", "http://r", "--allow-origin",
                                         "https://a.example"};
  // The variable is set against the --rust-worker flag, so this also shows the flag winning for a
  // URL other than the pastebin.
  auto s = tessoran::resolve_settings(args, lookup({{"TESSORAN_RUST_WORKER", "http://env"}}));
  ASSERT_TRUE(s) << s.error();
  // The report is a file path and keeps its trailing slash, unlike the URLs checked next.
  EXPECT_EQ(s->report, "/r/x/");
  EXPECT_EQ(s->provenor, "http://p");
  EXPECT_EQ(s->catenox, "http://c");
  EXPECT_EQ(s->rust_worker, "http://r");
  EXPECT_EQ(s->allow_origin, "https://a.example");
  // The same settings from variables alone: the path again stays as written, and the URL is
  // trimmed.
  auto e = tessoran::resolve_settings(std::vector<std::string>{}, lookup({{"TESSORAN_REPORT", "rel/"}, {"TESSORAN_ALLOW_ORIGIN", "https://b"},
                                                  {"TESSORAN_CATENOX", "http://e/"}}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->report, "rel/");
  EXPECT_EQ(e->allow_origin, "https://b");
  EXPECT_EQ(e->catenox, "http://e");
}

TEST(Settings, ValuesAndWordsServeCannotUse) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string error;
  };
  // The tail shared by the port errors. In front of it stands the source of the value, written
  // NAME=value for a variable and "--flag value" for a flag, whichever way the flag was spelled.
  const std::string port = ": not a port; accepted: a whole number from 0 to 65535";
  const std::string url = ": not a URL; accepted: an http:// or https:// URL with a host";
  // An empty value or one with a leading space is shown in quotes so that it can be seen. The port
  // 65536 is one past the limit. A bad flag does not fall back to a good variable: "--port=-1"
  // fails although TESSORAN_PORT holds 80. With several unusable words the first is the one
  // reported.
  for (const auto& c : std::vector<Case>{
           {{}, {{"TESSORAN_PORT", "abc"}}, "TESSORAN_PORT=abc" + port},
           {{}, {{"TESSORAN_PORT", ""}}, "TESSORAN_PORT=\"\"" + port},
           {{"--port", "65536"}, {}, "--port 65536" + port},
           {{"--port=-1"}, {{"TESSORAN_PORT", "80"}}, "--port -1" + port},
           {{"--port", " 80"}, {}, "--port \" 80\"" + port},
           {{"--pastebin", "127.0.0.1:8090"}, {}, "--pastebin 127.0.0.1:8090" + url},
           {{}, {{"TESSORAN_CATENOX", "ftp://c"}}, "TESSORAN_CATENOX=ftp://c" + url},
           {{"--rust-worker=r"}, {}, "--rust-worker r" + url},
           {{"serve-words", "-x"}, {}, "unexpected argument serve-words"},
           {{"--paste-id", "7"}, {}, "unknown option --paste-id"},
       }) {
    auto s = tessoran::resolve_settings(c.args, lookup(c.env));
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST(Settings, BannerShowsTheBoundPort) {
  // A default-constructed Settings already carries the default URLs that the lines below expect;
  // just the report has to be filled in.
  tessoran::Settings s;
  s.report = "/h/report.json";
  // The bound port is passed separately because the configured one may be 0. It shows up in the
  // first, Status and API lines, while the other services keep the ports of their own URLs.
  auto lines = tessoran::banner_lines(s, 40123);
  // Asserted, not merely expected, because the lines are indexed afterwards.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "\xF0\x9F\xA7\xA9 Tessoran \xE2\x80\x94 http://127.0.0.1:40123");
  EXPECT_EQ(lines[1],
            "   Tiles:     approval, composition, forgejo, git, git2pelmor, ipfs, lean, zezezedav, nixstore, pelmor, "
            "pipelight, pipelite, rust-eval, screenshot, task, harbourmaster, ship, wiki");
  EXPECT_EQ(lines[2], "   Pastebin:  http://127.0.0.1:8090");
  EXPECT_EQ(lines[3], "   Status:    http://127.0.0.1:40123/status (report /h/report.json)");
  EXPECT_EQ(lines[4], "   Lean:      http://127.0.0.1:8873 (tile `lean`)");
  EXPECT_EQ(lines[5], "   Rust:      http://127.0.0.1:8875 (tile `rust-eval`)");
  // The longest label sets the column: it is followed by one space, and the shorter labels are
  // padded until their values start at the same place.
  EXPECT_EQ(lines[6], "   Zezezedav: http://127.0.0.1:8874 (tile `zezezedav`)");
  EXPECT_EQ(lines[7], "   API:       http://127.0.0.1:40123/api/tiles");
}

}  // namespace
