/*
 * Covers the way from an encrypted registry file to token values, and the search for those values
 * in text. The parser is tested on plain documents first; the loader then runs fake sops programs
 * that print such documents, fail or stall, and their recorded calls show the arguments and key
 * file used. The leak search needs neither files nor programs, and its expected descriptions rest
 * on the byte lengths of the two sample tokens.
 */
#include "marrowcap/engine/registry.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

using namespace marrowcap::engine;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;

namespace {

// Both tokens start with the same four bytes, so in a leak description only the length, 24 or 18,
// tells which one was found.
const std::string kTok1 = "tok-one-0123456789abcdef";  // 24 bytes
const std::string kTok2 = "tok-two-ABCDEFGHIJ";        // 18 bytes

}  // namespace

TEST(MarrowcapRegistry, TokensOfTheDecryptedDocument) {
  // The names alpha, mid and zed come out sorted although zed is written first. A member that is
  // present decides even when unusable: "api_token":7 yields no token and the valid "token" beside
  // it is not tried. Fifteen bytes are too short and sixteen are enough, equal values under two
  // names are both kept, and a document of the wrong shape gives an empty list instead of an
  // error.
  struct Case {
    const char* doc;
    std::vector<std::string> tokens;
  } cases[] = {
      // names in byte order, the first present member decides
      {R"({"cloudflare":{"named":{"zed":{"token":"zzzzzzzzzzzzzzzzzz"},"alpha":{"api_token":"aaaaaaaaaaaaaaaa"},
          "mid":{"apiToken":"mmmmmmmmmmmmmmmm","token":"ignored-ignored-ignored"}}}})",
       {"aaaaaaaaaaaaaaaa", "mmmmmmmmmmmmmmmm", "zzzzzzzzzzzzzzzzzz"}},
      {R"({"cloudflare":{"named":{"a":{"api_token":7,"token":"long-enough-token-here"}}}})", {}},
      {R"({"cloudflare":{"named":{"a":{"token":"fifteen-bytes!!"},"b":{"token":"sixteen-bytes!!!"}}}})",
       {"sixteen-bytes!!!"}},
      {R"({"cloudflare":{"named":{"a":{"token":"same-token-value-x"},"b":{"token":"same-token-value-x"}}}})",
       {"same-token-value-x", "same-token-value-x"}},
      {R"({"cloudflare":{"named":{"a":{"name":"no token member"},"b":"not an object"}}})", {}},
      {R"({"cloudflare":{"named":[]}})", {}},
      {R"({"other":1})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(tokens_of_registry(c.doc), c.tokens);
  }
}

TEST(MarrowcapRegistry, LoadRunsSopsWithTheKeyFile) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  auto registry = dir.path() / "credentials.enc.json";
  // The content does not matter, since the fake sops prints its own document; the file only has to
  // exist for sops to be started.
  qy::testing::put(registry, "ENC[...]");
  FakeBin bin;
  std::string doc = R"({"cloudflare":{"named":{"one":{"api_token":")" + kTok1 + R"("},"two":{"token":")" + kTok2 + R"("}}}})";
  bin.add("sops", FakeProgram().on({"--decrypt"}, FakeReply().prints(doc)));
  bin.prepend_to_path(env);
  // A fixed HOME makes the default key path predictable, and the key variable is unset so that the
  // first call really falls back to it.
  env.set("HOME", "/home/op");
  env.unset("SOPS_AGE_KEY_FILE");

  // The three loads take the key file from three sources in turn: the default below HOME, the
  // argument, and the variable. The recorded calls are compared in the same order.
  EXPECT_EQ(load_real_tokens(registry.string(), std::nullopt), (std::vector<std::string>{kTok1, kTok2}));
  EXPECT_EQ(load_real_tokens(registry.string(), "/keys/given.txt").size(), 2u);
  env.set("SOPS_AGE_KEY_FILE", "/keys/own.txt");
  EXPECT_EQ(load_real_tokens(registry.string(), std::nullopt).size(), 2u);
  auto calls = bin.calls("sops");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"--decrypt", registry.string()}));
  EXPECT_EQ(calls[0].getenv("SOPS_AGE_KEY_FILE"), "/home/op/.config/sops/age/keys.txt");
  EXPECT_EQ(calls[1].getenv("SOPS_AGE_KEY_FILE"), "/keys/given.txt");
  EXPECT_EQ(calls[2].getenv("SOPS_AGE_KEY_FILE"), "/keys/own.txt");

  // No registry file: sops is not started.
  EXPECT_TRUE(load_real_tokens((dir.path() / "missing.json").string(), std::nullopt).empty());
  EXPECT_EQ(bin.calls("sops").size(), 3u);
}

TEST(MarrowcapRegistry, LoadFailuresGiveNoTokens) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  auto registry = dir.path() / "r.json";
  qy::testing::put(registry, "x");
  FakeBin bin;
  std::string doc = R"({"cloudflare":{"named":{"one":{"api_token":")" + kTok1 + R"("}}}})";
  // This program prints a complete, valid document before exiting with 1, so an empty result
  // proves that the output of a failed run is discarded.
  std::string failing = bin.add("sops-fails", FakeProgram(FakeReply().prints(doc).prints_err("no key\n").exits(1)));
  std::string garbage = bin.add("sops-garbage", FakeProgram(FakeReply().prints("{not json")));
  // It prints valid output too, but then sleeps for 20 seconds. Finishing in under 10 shows that
  // the 300 ms timeout ended the wait, not the program.
  std::string slow = bin.add("sops-slow", FakeProgram(FakeReply().prints(doc).sleeps(std::chrono::seconds(20))));
  EXPECT_TRUE(load_real_tokens(registry.string(), std::nullopt, {.program = failing}).empty());
  EXPECT_TRUE(load_real_tokens(registry.string(), std::nullopt, {.program = garbage}).empty());
  EXPECT_TRUE(load_real_tokens(registry.string(), std::nullopt, {.program = (dir.path() / "none").string()}).empty());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      load_real_tokens(registry.string(), std::nullopt, {.program = slow, .timeout = std::chrono::milliseconds(300)}).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(MarrowcapRegistry, FindLeak) {
  const std::vector<std::string> tokens = {kTok1, kTok2};
  // A shaped token is the prefix followed by at least 30 token characters, so 30 matches and 29
  // does not, while "-" plus 29 reaches 30 again.
  const std::string shaped30(30, 'A'), shaped29(29, 'A');
  // The prefix must not follow a letter or underscore, but "=" before it is fine, and a rejected
  // occurrence does not stop the search for a later one. A dot ends the run of characters, so 29
  // before it stay too few. The length in a description counts bytes: three two-byte letters plus
  // 16 more give 22, and the part shown is the first four bytes, here two letters.
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
    std::optional<std::string> hit;
  } cases[] = {
      {"x " + kTok2 + " y " + kTok1, tokens, "token(24ch,tok-\u2026) present"},  // list order decides
      {"x " + kTok2, tokens, "token(18ch,tok-\u2026) present"},
      {"nothing here", tokens, std::nullopt},
      {"", {}, std::nullopt},
      {"abc", tokens, std::nullopt},
      {"key=wxyz" + shaped30, {}, "wxyz-shaped token present"},
      {"wxyz" + shaped30, {}, "wxyz-shaped token present"},   // at the start
      {"wxyz-" + shaped29, {}, "wxyz-shaped token present"},  // "-" counts
      {"wxyz" + shaped29, {}, std::nullopt},
      {"awxyz" + shaped30, {}, std::nullopt},  // inside a longer word
      {"_wxyz" + shaped30, {}, std::nullopt},
      {"awxyz" + shaped30 + " wxyz" + shaped30, {}, "wxyz-shaped token present"},
      {"wxyz" + shaped29 + ".AAAA", {}, std::nullopt},
      // the description's prefix never splits a character
      {"\u00e9\u00e9\u00e9-secret-value-xx", {"\u00e9\u00e9\u00e9-secret-value-xx"}, "token(22ch,\u00e9\u00e9\u2026) present"},
      {"a\u20ac-secret-value-xxxxx", {"a\u20ac-secret-value-xxxxx"}, "token(23ch,a\u20ac\u2026) present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_leak(c.text, c.tokens, "wxyz"), c.hit);
  }
  // Without a prefix only the token values count.
  EXPECT_EQ(find_leak("wxyz" + shaped30, {}, ""), std::nullopt);
}
