// GitHub fetching: the token sources, curl runs (real curl against the
// loopback stand-in, a fake curl for the output edge cases), the batch
// query and its answers, base64 and the README cache.
#include "harrowell/src/github/fetch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "tests/support/fake_program.hpp"
#include "tests/support/github/github_standin.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace harrowell::github;
namespace stdfs = std::filesystem;
using qy::testing::Answer;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::GithubStandin;
using qy::testing::ScopedEnv;
using qy::testing::TempDir;

// Config files or their directories left in TMPDIR (the test's own
// temporary directories live there too).
std::size_t entries(const stdfs::path& dir) {
  // Only the top level of `dir` is read, so a config directory left behind adds one however many
  // files it holds. The prefix test yields a bool, which adds 0 or 1 to the count.
  std::size_t n = 0;
  for (auto& e : stdfs::directory_iterator(dir)) n += e.path().filename().string().starts_with("onboard-gh");
  return n;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Standard base64 with padding, used to build README contents. Three bytes form a 24-bit number
// that is cut into four 6-bit digits, highest first; the one or two bytes left at the end are
// handled after the loop.
std::string b64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap round for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts, a byte above 0x7F would be sign-extended where char is signed, and its
    // high bits would spoil the digits of the bytes before it.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  // One byte left over holds 8 bits: the first digit takes 6, the second takes 2 followed by four
  // zero bits, and "==" fills the group of four.
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    // Two bytes left over hold 16 bits, so three digits carry them (6, 6 and 4 bits) and one "="
    // completes the group.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Every test: a TMPDIR of its own (to see that no config file stays) and no
// proxy between curl and the loopback stand-in.
class GithubFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TMPDIR", tmp.path().string());
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      env.unset(v);
    // The token tests count on both variables being absent unless a row sets them; a token in the
    // developer's own environment would otherwise win over the expected source.
    env.unset("GITHUB_TOKEN");
    env.unset("GH_TOKEN");
  }
  TempDir tmp;
  ScopedEnv env;
};

TEST(HarrowellGithubKeys, SplitKey) {
  struct Row {
    const char* key;
    const char* owner;  // nullptr: refused
    const char* name;
  };
  // An accepted key has exactly one slash with text on both sides. The quote matters because owner
  // and name are placed between quotes in the GraphQL query, as the expected request body further
  // down shows.
  const Row rows[] = {
      {"a.b-c_d/e", "a.b-c_d", "e"}, {"O9/R-9", "O9", "R-9"}, {"noslash", nullptr, nullptr},
      {"/name", nullptr, nullptr},  {"owner/", nullptr, nullptr}, {"a/b/c", nullptr, nullptr},
      {"a b/c", nullptr, nullptr},  {"a/\"c", nullptr, nullptr},  {"a/c\u00E9", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& r : rows) {
    auto p = split_key(r.key);
    // The row ends here for refused keys: `p` is empty and `r.owner` is null, so neither may be
    // used by the comparisons below.
    if (!r.owner) {
      EXPECT_FALSE(p) << r.key;
      continue;
    }
    ASSERT_TRUE(p) << r.key;
    EXPECT_EQ(p->first, r.owner);
    EXPECT_EQ(p->second, r.name);
  }
}

TEST(HarrowellGithubKeys, ApiBase) {
  struct Row {
    const char* base;
    const char* taken;  // nullptr: refused
  };
  const Row rows[] = {
      {"https://api.github.com", "https://api.github.com"},
      {"https://ghe.example/api/v3/", "https://ghe.example/api/v3"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:9/x", "http://[::1]:9/x"},
      {"http://api.github.com", nullptr},
      {"http://127.0.0.1.evil.example", nullptr},
      {"http://127.0.0.1@evil.example", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"https://", nullptr},
      {"https://a b", nullptr},
      {"api.github.com", nullptr},
  };
  for (const auto& r : rows) {
    auto b = check_api_base(r.base);
    if (!r.taken) {
      ASSERT_FALSE(b) << r.base;
      // The message quotes the base exactly as it was given.
      EXPECT_EQ(b.error(), std::string("github api base must be https (or http on loopback): ") + r.base);
    } else {
      ASSERT_TRUE(b) << r.base;
      EXPECT_EQ(*b, r.taken);
    }
  }
}

TEST(HarrowellGithubB64, Table) {
  struct Row {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Space, tab, CR and LF are skipped, but a vertical tab is an error. Decoding ends at the first
  // "=", so "aGVs=bG8" gives "hel" and the "!!!" in "aG=!!!" is not looked at. In "aG" the digits
  // 26 and 6 make 12 bits: eight give "h" and the other four are dropped. "+/+/" is 62, 63, 62,
  // 63, which regroups into fb ff bf.
  const Row rows[] = {
      {"aGVsbG8=", "hello"},
      {"aGVs\nbG8=", "hello"},
      {" aG\tVs\r\nbG8 ", "hello"},
      {"aGVsbA==", "hell"},
      {"aGVsbA", "hell"},
      {"aGVs=bG8", "hel"},
      {"aG=!!!", "h"},
      {"", ""},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"aGV*", std::nullopt},
      {"aGVs\vbG8=", std::nullopt},
      {"a-_b", std::nullopt},
  };
  // The optional keeps an empty result apart from a refusal: the empty text decodes to an empty
  // string, a bad character to nothing.
  for (const auto& r : rows) EXPECT_EQ(b64_decode(r.text), r.bytes) << r.text;
}

TEST_F(GithubFetch, TokenSources) {
  FakeBin bin;
  struct Row {
    std::optional<std::string> configured;
    std::optional<std::string> github_token;
    std::optional<std::string> gh_token;
    std::optional<FakeReply> gh;  // absent: no gh on PATH
    std::optional<std::string> want;
  };
  // The order of the sources is the configured value, GITHUB_TOKEN, GH_TOKEN, then the output of
  // `gh auth token`. Values are trimmed, and one that is blank counts as absent. Output from gh is
  // dropped when gh exits with a failure, even if it printed a token.
  const Row rows[] = {
      {" tokA ", "tokB", "tokC", {}, "tokA"},
      {"  \t ", std::nullopt, "tokD\n", {}, "tokD"},
      {std::nullopt, "tokE", "tokF", {}, "tokE"},
      {std::nullopt, " ", "tokF", {}, "tokF"},
      {std::nullopt, std::nullopt, std::nullopt, FakeReply().prints("tokG\n"), "tokG"},
      {std::nullopt, std::nullopt, std::nullopt, FakeReply().prints("tokH\n").exits(1), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, FakeReply().prints(""), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt},
      // Refused tokens are skipped for the next source.
      {"ab\"c", std::nullopt, std::nullopt, {}, std::nullopt},
      {"ab\nheader = x", "tokI", std::nullopt, {}, "tokI"},
      {std::nullopt, "t\\k", std::nullopt, FakeReply().prints("tok\"J\n"), std::nullopt},
      {"t\xC3\xA9k", std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const auto& r : rows) {
    // A fresh environment scope for the row: the first rows set GITHUB_TOKEN and GH_TOKEN, and the
    // later ones expect to find neither.
    ScopedEnv e;
    TempDir empty;
    if (r.gh) {
      // PATH holds nothing but the fake directory, or an empty one in the other branch, so a gh
      // installed on the machine cannot answer.
      bin.add("gh", FakeProgram().on({"auth", "token"}, *r.gh));
      e.set("PATH", bin.dir().string());
    } else {
      e.set("PATH", empty.path().string());
    }
    if (r.github_token) e.set("GITHUB_TOKEN", *r.github_token);
    if (r.gh_token) e.set("GH_TOKEN", *r.gh_token);
    ::testing::internal::CaptureStderr();
    // The view points into the row's own string, which outlives the call.
    auto t = token(r.configured ? std::optional<std::string_view>(*r.configured) : std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(t, r.want) << r.configured.value_or("-");
    // Nothing of a refused token is shown.
    EXPECT_EQ(err.find("ab"), std::string::npos) << err;
    EXPECT_EQ(err.find("t\\k"), std::string::npos) << err;
    EXPECT_EQ(err.find("tok\""), std::string::npos) << err;
  }
}

// The value holds both a quote and a line break. Comparing the whole of stderr shows that the
// warning names the source but repeats no part of the value, and that the line break in it does
// not split the message.
TEST_F(GithubFetch, RefusedTokenWritesOneLine) {
  TempDir empty;
  env.set("PATH", empty.path().string());
  env.set("GH_TOKEN", "secret\"\n-K /etc/x");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(token(std::nullopt), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "harrowell: ignoring the GitHub token from GH_TOKEN: it holds characters other than visible ASCII "
            "(or a quote or backslash)\n");
}

TEST_F(GithubFetch, GhPastItsDeadlineGivesNoToken) {
  FakeBin bin;
  // The fake answers after 20 seconds. A return in under 19 shows that `token` did not wait for
  // it, and at least 9 seconds shows that it did give gh time before giving up.
  bin.add("gh", FakeProgram().on({"auth", "token"}, FakeReply().sleeps(std::chrono::seconds(20)).prints("late\n")));
  env.set("PATH", bin.dir().string());
  // The steady clock is used because a change of the system time during the wait would distort the
  // measured span.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(token(std::nullopt), std::nullopt);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(19));
}

TEST_F(GithubFetch, RealCurlSendsTheHeadersAndTheBatch) {
  GithubStandin hub;
  // Aliases carry the key's index in the batch, so the answer has a0 and a2 but no a1: the key at
  // index 1 is malformed and is not asked for. The a2 object leaves out fields and has nulls, to
  // show that they become the defaults.
  hub.answer("/graphql", Answer{200, R"({"data":{"a0":{"nameWithOwner":"o/a","stargazerCount":5,"forkCount":2,)"
                                     R"("pushedAt":"2026-01-02T03:04:05Z","isArchived":true,"diskUsage":77,)"
                                     R"("primaryLanguage":{"name":"Go"},"description":"d"},)"
                                     R"("a2":{"stargazerCount":0,"primaryLanguage":null,"description":null},)"
                                     R"("rateLimit":{"cost":1,"remaining":4999,"resetAt":"x"}}})"});
  // The fixed clock value 1234 comes back as `fetched` in both records.
  Api api{hub.root(), [] { return std::int64_t{1234}; }};
  auto r = run_batch(api, "tok_1", {"o/a", "bad key", "o/c"});
  ASSERT_TRUE(r) << r.error();
  auto seen = hub.requests();
  // The assertion stops the test before `seen[0]` is read from an empty list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/graphql");
  EXPECT_EQ(seen[0].authorization, "bearer tok_1");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].user_agent, "harrowell");
  // The body is compared byte for byte, so even a change of spacing in the query shows up here.
  // The quotes around owner and name are escaped because the query is itself a JSON string.
  EXPECT_EQ(seen[0].body,
            R"({"query":"query{ a0: repository(owner:\"o\", name:\"a\"){nameWithOwner stargazerCount forkCount )"
            R"(pushedAt isArchived diskUsage primaryLanguage{name} description} a2: repository(owner:\"o\", )"
            R"(name:\"c\"){nameWithOwner stargazerCount forkCount pushedAt isArchived diskUsage )"
            R"(primaryLanguage{name} description}  rateLimit{cost remaining resetAt} }"})");
  EXPECT_EQ(r->rate_remaining, 4999u);
  ASSERT_EQ(r->found.size(), 2u);
  EXPECT_EQ(r->found[0].first, "o/a");
  Gh a;
  a.stars = 5;
  a.forks = 2;
  a.pushed = "2026-01-02T03:04:05Z";
  a.archived = true;
  a.language = "Go";
  a.size_kb = 77;
  a.description = "d";
  a.fetched = 1234;
  EXPECT_EQ(r->found[0].second, a);
  EXPECT_EQ(r->found[1].first, "o/c");
  Gh c;
  c.fetched = 1234;
  EXPECT_EQ(r->found[1].second, c);
  // The malformed key is reported as gone although GitHub was not asked about it, so the caller
  // gets an outcome for all three keys.
  EXPECT_EQ(r->gone, std::vector<std::string>{"bad key"});
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST_F(GithubFetch, RealCurlAnswers) {
  GithubStandin hub;
  Api api{hub.root(), {}};
  // Two bytes per character: the expected 403 message keeps 160 characters (320 bytes) and the 500
  // message 200, which a cut counted in bytes would not give.
  const std::string e300 = repeat("\u00E9", 300);
  struct Row {
    Answer answer;
    std::optional<std::string> error;  // else: gone {"o/b"}, allowance 0
  };
  // The first row's answer has no rateLimit, which is read as an allowance of 0, and its null
  // alias makes "o/b" gone. An answer with status 200 can still be an error when its body has no
  // usable data.
  const Row rows[] = {
      {Answer{200, R"({"data":{"a0":{"stargazerCount":1},"a1":null}})"}, std::nullopt},
      {Answer{401, "{}"}, "GitHub rejected the token (401)"},
      {Answer{403, e300}, "rate limited (HTTP 403): " + repeat("\u00E9", 160)},
      {Answer{429, "slow"}, "rate limited (HTTP 429): slow"},
      {Answer{500, e300}, "HTTP 500: " + repeat("\u00E9", 200)},
      {Answer{200, R"({"data":null})"}, R"(GraphQL: no data ({"data":null}))"},
      {Answer{200, "[" + repeat("\u00E9", 250) + "]"}, ""},
      {Answer{200, repeat("[", 1000) + repeat("]", 1000)}, ""},
  };
  for (const auto& r : rows) {
    hub.replace("/graphql", r.answer);
    auto b = run_batch(api, "t", {"o/a", "o/b"});
    if (!r.error) {
      ASSERT_TRUE(b) << b.error();
      EXPECT_EQ(b->rate_remaining, 0u);
      EXPECT_EQ(b->gone, std::vector<std::string>{"o/b"});
      ASSERT_EQ(b->found.size(), 1u);
    } else if (r.error->empty()) {
      // For these rows only the prefix is checked; the rest of the message is left open, except
      // that it must differ from the "no data" case.
      ASSERT_FALSE(b);
      EXPECT_TRUE(b.error().starts_with("GraphQL: ")) << b.error();
      EXPECT_FALSE(b.error().starts_with("GraphQL: no data")) << b.error();
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error(), *r.error);
    }
  }
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST_F(GithubFetch, FakeCurlOutputs) {
  FakeBin bin;
  env.set("PATH", bin.dir().string());
  struct Row {
    FakeReply reply;
    std::optional<std::uint16_t> status;  // else the error
    std::string text;                     // body, or the error
  };
  // The status is whatever follows the last line break, since curl is told to write
  // "\n%{http_code}" after the body. So "a\nb\n 204 " gives body "a\nb" and 204, while one more
  // line break at the end leaves an empty status. "304" alone means an empty body. 65536 does not
  // fit in 16 bits. A failing exit or a signal is reported with curl's trimmed stderr.
  const Row rows[] = {
      {FakeReply().prints("body\n+200"), 200, "body"},
      {FakeReply().prints("a\nb\n 204 \n"), std::nullopt, "no status from curl"},
      {FakeReply().prints("a\nb\n 204 "), 204, "a\nb"},
      {FakeReply().prints("body\n"), std::nullopt, "no status from curl"},
      {FakeReply().prints("-"), std::nullopt, "no status from curl"},
      {FakeReply().prints("304"), 304, ""},
      {FakeReply().prints("x\n65536"), std::nullopt, "no status from curl"},
      {FakeReply().prints("x\n401"), std::nullopt, "GitHub rejected the token (401)"},
      {FakeReply().prints_err("  curl: (7) Failed to connect \n").exits(7), std::nullopt,
       "curl failed (exit status: 7): curl: (7) Failed to connect"},
      {FakeReply().prints_err("cut").kills_itself(9), std::nullopt, "curl failed (signal: 9): cut"},
  };
  for (const auto& r : rows) {
    bin.add("curl", FakeProgram(r.reply));
    auto got = curl("tok", "http://127.0.0.1:9/graphql", "application/json", std::string_view("{\"q\":1}"));
    if (r.status) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, *r.status);
      EXPECT_EQ(got->body, r.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), r.text);
    }
    EXPECT_EQ(entries(tmp.path()), 0u);
  }
  auto calls = bin.calls("curl");
  ASSERT_FALSE(calls.empty());
  auto args = calls[0].args();
  // The exact count is asserted first because `args[4]` is read next.
  ASSERT_EQ(args.size(), 10u);
  // The config file sits in a directory with six random characters and has the process id and a
  // number in its own name.
  const std::regex cfg(tmp.path().string() + "/onboard-gh\\.[A-Za-z0-9]{6}/onboard-gh-" +
                       std::to_string(::getpid()) + "-[0-9]+\\.cfg");
  EXPECT_TRUE(std::regex_match(args[4], cfg)) << args[4];
  // The one argument that changes between calls is replaced by a fixed word, so the rest can be
  // compared exactly.
  args[4] = "CFG";
  // The token is absent from the arguments, which other processes may be able to list; it travels
  // in the file given to -K. The body goes through stdin, as "@-" says.
  EXPECT_EQ(args, (std::vector<std::string>{"-sS", "--max-time", "45", "-K", "CFG", "-w", "\n%{http_code}",
                                            "--data-binary", "@-", "http://127.0.0.1:9/graphql"}));
  EXPECT_EQ(calls[0].stdin_bytes, "{\"q\":1}");
  // Two calls in a row must not share a config path.
  EXPECT_NE(calls[0].args()[4], calls[1].args()[4]);
}

// A curl that looks at its config file while it runs.
TEST_F(GithubFetch, ConfigFileIsPrivateAndGoneAfterwards) {
  TempDir bin, out;
  const auto script = bin.path() / "curl";
  // `$5` is the path after -K, following -sS, --max-time, 45 and -K. The script has to copy the
  // file and its modes while it runs, because nothing is left to look at once `curl` returns. The
  // final printf supplies a body and a status in the form the caller parses.
  qy::testing::put(script,
                   "#!/bin/sh\nstat -c %a \"$5\" > \"$OUT/mode\"\nstat -c %a \"$(dirname \"$5\")\" > \"$OUT/dirmode\"\n"
                   "cp \"$5\" \"$OUT/cfg\"\necho \"$5\" > \"$OUT/path\"\nprintf 'x\\n200'\n");
  ::chmod(script.c_str(), 0755);
  // The script's directory comes first so that its curl is found before a real one; the system
  // directories are there for stat, cp and dirname.
  env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  env.set("OUT", out.path().string());
  auto got = curl("t0k", "http://127.0.0.1:9/repos/o/r/readme", "application/vnd.github+json", std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  // Owner access only, for the file as well as its directory, since the file holds the token in
  // clear.
  EXPECT_EQ(qy::testing::slurp(out.path() / "mode"), "600\n");
  EXPECT_EQ(qy::testing::slurp(out.path() / "dirmode"), "700\n");
  // Values stand between double quotes in curl's config syntax, which is why a token with a quote,
  // a backslash or a line break is refused. Content-Type is sent even though this request has no
  // body.
  EXPECT_EQ(qy::testing::slurp(out.path() / "cfg"),
            "header = \"Authorization: bearer t0k\"\nheader = \"Accept: application/vnd.github+json\"\n"
            "header = \"Content-Type: application/json\"\nheader = \"User-Agent: harrowell\"\n");
  std::string path = qy::testing::slurp(out.path() / "path");
  // `echo` ended the path with a line break. Left in place, it would name a file that never
  // existed, and the check below would pass without testing anything.
  path.pop_back();
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST_F(GithubFetch, NoCurlOnPath) {
  TempDir empty;
  env.set("PATH", empty.path().string());
  auto got = curl("tok", "http://127.0.0.1:9/graphql", "application/json", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("could not run curl: ")) << got.error();
  // The cleanup must also happen when the program could not be started.
  EXPECT_EQ(entries(tmp.path()), 0u);
  // A token curl's config could not carry never reaches a file.
  auto bad = curl("a\"\nb", "http://127.0.0.1:9/graphql", "application/json", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(HarrowellGithubReadme, FromJson) {
  // 262143 bytes plus a two-byte character make 262145, so a cut at 262144 bytes falls in the
  // middle of the character.
  const std::string big = repeat("a", 262143) + "\u00E9";
  struct Row {
    std::string json;
    std::optional<ApiReadme> want;
  };
  // A missing or zero size is replaced by the length of the decoded content. An encoding of
  // "utf-8" means the content is taken as it stands. In the oversized row the half character left
  // by the cut becomes U+FFFD, while the size still gives the full 262145 bytes.
  const Row rows[] = {
      {R"({"name":"README.md","content":")" + b64("# Hi\n") + R"(","size":5})", ApiReadme{"README.md", "# Hi\n", 5}},
      {R"({"name":"R","content":"IyBI\naQo="})", ApiReadme{"R", "# Hi\n", 5}},
      {R"({"name":"R","content":"# raw","encoding":"utf-8","size":0})", ApiReadme{"R", "# raw", 5}},
      {R"({"name":"R","content":"IyB*","encoding":"base64"})", std::nullopt},
      {R"({"name":7,"content":""})", std::nullopt},
      {R"({"name":"R"})", ApiReadme{"R", "", 0}},
      {R"({"name":"R","content":")" + b64(big) + R"("})",
       ApiReadme{"R", repeat("a", 262143) + "\uFFFD", 262145}},
      {"not json", std::nullopt},
  };
  // The failure message is cut to 60 characters because the oversized row runs to several hundred
  // thousand.
  for (const auto& r : rows) EXPECT_EQ(readme_from_json(r.json), r.want) << r.json.substr(0, 60);
}

TEST_F(GithubFetch, ReadmesKeepAnswersSixHours) {
  GithubStandin hub;
  hub.answer("/repos/o/r/readme", Answer{200, R"({"name":"README.md","content":"aGk=","size":2})"});
  std::atomic<std::int64_t> secs{100};
  // Time moves only when the test stores a new value in `secs`, so six hours pass without waiting.
  // The lambda refers to `secs`, which is declared before the cache and therefore outlives it.
  auto mono = [&] { return harrowell::store_kit::Instant{} + std::chrono::seconds(secs.load()); };
  Readmes cache("tok", Api{hub.root(), {}}, mono);
  const ApiReadme want{"README.md", "hi", 2};
  EXPECT_EQ(cache.get("o/r"), want);
  EXPECT_EQ(cache.get("o/none"), std::nullopt);  // 404
  EXPECT_EQ(cache.get("bad key"), std::nullopt);  // no request
  // Three lookups but two requests: the malformed key is answered without one. It still takes an
  // entry, so the length is 3.
  EXPECT_EQ(hub.requests().size(), 2u);
  EXPECT_EQ(cache.len(), 3u);
  // An answer taken at 100 is still used 21599 seconds later and is fetched again at 21600. The
  // 404 is kept for just as long as the README.
  secs = 100 + 21599;
  EXPECT_EQ(cache.get("o/r"), want);
  EXPECT_EQ(cache.get("o/none"), std::nullopt);
  EXPECT_EQ(hub.requests().size(), 2u);
  secs = 100 + 21600;
  EXPECT_EQ(cache.get("o/r"), want);
  EXPECT_EQ(cache.get("o/none"), std::nullopt);
  // Both expired keys were asked for again, which makes four requests, and their entries were
  // replaced rather than added.
  EXPECT_EQ(hub.requests().size(), 4u);
  EXPECT_EQ(hub.requests()[0].accept, "application/vnd.github+json");
  EXPECT_EQ(hub.requests()[0].method, "GET");
  EXPECT_EQ(cache.len(), 3u);
  // Without a token the lookup gives nothing and sends no request, so the count stays at four.
  Readmes none(std::nullopt, Api{hub.root(), {}});
  EXPECT_EQ(none.get("o/r"), std::nullopt);
  EXPECT_EQ(hub.requests().size(), 4u);
  EXPECT_EQ(entries(tmp.path()), 0u);
}

}  // namespace
