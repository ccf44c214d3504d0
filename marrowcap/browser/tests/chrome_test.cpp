#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "marrowcap/browser/capture.hpp"
#include "marrowcap/browser/chrome.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using marrowcap::browser::ChromeCandidates;
using marrowcap::browser::resolve_chrome_binary;

TEST(ResolveChromeBinary, CandidatesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> env;     // VESPRIL_BROWSER, relative to the root
    std::vector<std::string> present;   // files and directories made below the root
    std::optional<std::string> expect;  // relative to the root
  } cases[] = {
      {"env names a directory", "picked", {"picked/", "usr/bin/google-chrome"}, "picked"},
      {"env missing falls through", "nowhere", {"usr/bin/google-chrome", "usr/bin/chromium"}, "usr/bin/google-chrome"},
      {"fixed order", std::nullopt, {"usr/bin/chromium", "snap/bin/chromium"}, "usr/bin/chromium"},
      {"pinned store build", std::nullopt, {"pinned/bin/chromium", "store/zz-chromium-1/bin/chromium"}, "pinned/bin/chromium"},
      {"greater whole name wins",
       std::nullopt,
       {"store/aaaa-chromium-200.1/bin/chromium", "store/bbbb-chromium-100.1/bin/chromium"},
       "store/bbbb-chromium-100.1/bin/chromium"},
      {"entries without bin/chromium skipped",
       std::nullopt,
       {"store/zzzz-chromium-9/bin/", "store/cccc-chromium-1/bin/chromium", "store/dddd-firefox-1/bin/chromium"},
       "store/cccc-chromium-1/bin/chromium"},
      {"nothing", std::nullopt, {"store/x-chromium-1/"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qy::testing::TempDir root;
    for (const auto& p : c.present) {
      fs::path full = root.path() / p;
      if (p.ends_with("/")) {
        fs::create_directories(full);
      } else {
        fs::create_directories(full.parent_path());
        qy::testing::put(full, "");
      }
    }
    ChromeCandidates cand;
    cand.fixed = {root.path() / "usr/bin/google-chrome", root.path() / "usr/bin/chromium",
                  root.path() / "snap/bin/chromium", root.path() / "pinned/bin/chromium"};
    cand.store = root.path() / "store";
    auto env = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "VESPRIL_BROWSER" && c.env) return (root.path() / *c.env).string();
      return std::nullopt;
    };
    auto got = resolve_chrome_binary(cand, env);
    if (c.expect)
      EXPECT_EQ(got, (root.path() / *c.expect).string());
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

TEST(ResolveChromeBinary, DefaultCandidates) {
  ChromeCandidates cand;
  ASSERT_EQ(cand.fixed.size(), 4u);
  EXPECT_EQ(cand.fixed[0], "/usr/bin/google-chrome");
  EXPECT_EQ(cand.fixed[1], "/usr/bin/chromium");
  EXPECT_EQ(cand.fixed[2], "/snap/bin/chromium");
  EXPECT_EQ(cand.fixed[3], "/nix/store/232k53fgzh0k70n6y1r6lrcx57kfv3m8-chromium-155.0.7771.69/bin/chromium");
  EXPECT_EQ(cand.store, "/nix/store");
}

TEST(CaptureScript, TokenEscaping) {
  struct Case {
    std::string token, escaped;
  } cases[] = {
      {"dialog-Bearer_0123.abc~", "dialog-Bearer_0123.abc~"},
      {"it's", "it\\'s"},
      {"back\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"\\'", "\\\\\\'"},
      {"line\nfeed\r\t", "line\\nfeed\\r\\t"},
      {std::string("nul\0bell\x07" "del\x7f", 13), "nul\\x00bell\\x07del\\x7f"},
      {"sep\u2028par\u2029", "sep\\u2028par\\u2029"},
      {"caf\u00e9 \u20ac", "caf\u00e9 \u20ac"},
      {"bad\xff", "bad\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(marrowcap::browser::escape_script_string(c.token), c.escaped) << c.token;
}

TEST(CaptureScript, FixedTextWithOnePlaceholder) {
  using marrowcap::browser::kCaptureScript;
  EXPECT_EQ(kCaptureScript.size(), 595u);
  auto first = kCaptureScript.find("__LAUNCH_TOKEN__");
  ASSERT_NE(first, std::string_view::npos);
  EXPECT_EQ(kCaptureScript.find("__LAUNCH_TOKEN__", first + 1), std::string_view::npos);
  std::string filled = marrowcap::browser::capture_script("o'k");
  EXPECT_NE(filled.find("var token='o\\'k';"), std::string::npos);
  EXPECT_EQ(filled.size(), 595u - 16u + 4u);
  EXPECT_EQ(marrowcap::browser::chrome_log_path("/srv/t"), "/srv/t/data/lirrow-chrome.log");
}
