/*
 * Tests the parts of a capture that can be checked without a real Chromium: the choice of the
 * browser binary, the escaping of the token, the filled page script and the cleanup after a failed
 * launch. The choice is tried on candidate paths below a temporary root with a made-up environment
 * lookup, so browsers installed on the machine play no part. The escaping is checked alone first
 * and then inside the script. The last test puts a shell script in the browser's place and judges
 * the launch by its log lines, its process group and what is left in the directory.
 */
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
      // A trailing slash in the table asks for a directory; any other entry becomes an empty file,
      // as the lookup is given nothing to run.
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
    // Answers for the one variable only, and also when the path it names was never made, which is
    // how the "nowhere" case reaches the fixed paths.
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
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(cand.fixed.size(), 4u);
  EXPECT_EQ(cand.fixed[0], "/usr/bin/google-chrome");
  EXPECT_EQ(cand.fixed[1], "/usr/bin/chromium");
  EXPECT_EQ(cand.fixed[2], "/snap/bin/chromium");
  EXPECT_EQ(cand.fixed[3], "/nix/store/232k53fgzh0k70n6y1r6lrcx57kfv3m8-chromium-155.0.7771.69/bin/chromium");
  EXPECT_EQ(cand.store, "/nix/store");
}

TEST(CaptureScript, TokenEscaping) {
  // Each character is escaped once, in one pass over the input: a backslash and a quote, two
  // characters, become four. The string with a NUL needs its length, 13, or it would end at that
  // byte. Its literal is split after \x07 because the "de" that follows would be read as more hex
  // digits.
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
  // The search starts one past the first match, so a second placeholder anywhere later would be
  // found.
  EXPECT_EQ(kCaptureScript.find("__LAUNCH_TOKEN__", first + 1), std::string_view::npos);
  std::string filled = marrowcap::browser::capture_script("o'k");
  EXPECT_NE(filled.find("var token='o\\'k';"), std::string::npos);
  // The placeholder's 16 characters give way to the 4 of the escaped token, so 595 becomes 583;
  // nothing else in the script may change.
  EXPECT_EQ(filled.size(), 595u - 16u + 4u);
  EXPECT_EQ(marrowcap::browser::chrome_log_path("/srv/t"), "/srv/t/data/lirrow-chrome.log");
}

// A "browser" that never answers DevTools, writes three bad messages and
// leaves a helper of its group behind: the launch fails within its bound,
// the group is killed, the profile removed.
TEST(HydratedDomCapture, SilentBrowserIsKilledWithItsGroup) {
  qy::testing::TempDir dir;
  const std::string browser = (dir.path() / "browser").string();
  // Descriptor 4 is the one a browser answers on. The shell's exec keeps its process id, so the
  // number written to the .group file is that of the started browser and its group. The sleep in
  // the background is the helper that must die with it.
  qy::testing::put(browser,
                   "#!/bin/sh\n"
                   "printf 'one\\000two\\000three\\000four\\000' >&4\n"
                   "echo $$ >\"$0.group\"\n"
                   "sleep 60 &\n"
                   "exec sleep 60\n");
  fs::permissions(browser, fs::perms::owner_all);
  std::vector<std::string> log;
  marrowcap::browser::CaptureOptions o;
  o.log_file = dir.path() / "data" / "lirrow-chrome.log";
  o.profile_parent = dir.path();
  // The expected log line below quotes this bound, so both change together.
  o.launch = std::chrono::milliseconds(1500);
  o.log = [&](std::string_view l) { log.emplace_back(l); };
  pid_t pid = 0;
  o.launched = [&](pid_t p) { pid = p; };
  auto started = std::chrono::steady_clock::now();
  auto html = marrowcap::browser::fetch_hydrated_dom("http://127.0.0.1:9", "t", browser, o);
  // Far less than the script's 60 s sleeps, so a pass means the browser was killed and not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(html, std::nullopt);
  EXPECT_EQ(pid, 0);  // never up
  // The script sends four messages but only the first three get a line. The stream's end is logged
  // before the failed launch, and the order is checked.
  std::vector<std::string> expected = {
      "hydrated-dom: handler message skipped (1): not a JSON object: one\n",
      "hydrated-dom: handler message skipped (2): not a JSON object: two\n",
      "hydrated-dom: handler message skipped (3): not a JSON object: three\n",
      "hydrated-dom: handler stream ended\n",
      "hydrated-dom: browser launch failed: no answer within 1500 ms (browser signal 9 (Killed))\n",
  };
  EXPECT_EQ(log, expected);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("lirrow-profile-")) << e.path();
  int group = std::atoi(qy::testing::slurp(browser + ".group").c_str());
  // A missing or empty file gives 0, which is no group of the browser's, and the count below would
  // then prove nothing.
  ASSERT_GT(group, 0);
  EXPECT_EQ(qy::testing::live_group_members(group), 0);
}
