// The capture with the real chromium against the stand-in dialog. Each
// capture runs in marrowcap_capture_probe; as root the probe (and so the
// browser, whose sandbox stays on) runs as the unprivileged user nobody, in
// a directory that user owns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/proc/proc.hpp"
#include "marrowcap/tests/support/standin_dialog.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

// The setpriv arguments in run_probe spell out 65534 again as text, so a change to either constant
// must be made there too.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A directory the probe's user owns: its HOME, TMPDIR and files, and a
// copy of the probe with the keeper beside it, since that user may not
// reach the build tree (a checkout in a private folder).
// With `private_tree` the two sit in a build folder inside it instead,
// and the directory stays 0700: a build tree in its user's home folder.
struct ProbeDir {
  // Declared before probe, since the constructor fills probe from its path. As root the directory
  // is handed over at once, so that the probe's user can later create its own files in it. Without
  // root that user is the one running the tests and nothing needs a new owner.
  qy::testing::TempDir dir{"marrowcap-capture"};
  fs::path probe;
  explicit ProbeDir(bool private_tree = false) {
    if (::geteuid() == 0) EXPECT_EQ(::chown(dir.path().c_str(), kNobody, kNogroup), 0);
    // A missing keeper is only recorded as a failure and the constructor goes on with an empty
    // path, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    auto keeper = qy::proc::keeper_program_path();
    EXPECT_TRUE(keeper.has_value()) << keeper.error();
    const fs::path programs[] = {MARROWCAP_CAPTURE_PROBE, keeper.value_or("")};
    if (!private_tree) {
      probe = qy::testing::programs_for_others(dir.path(), {programs[0], programs[1]}) / programs[0].filename();
      return;
    }
    // What root creates here belongs to root, and so do the copies. The folder and both programs
    // are therefore handed over one by one below; the chown of the outer directory does not reach
    // them.
    const fs::path build = dir.path() / "build";
    fs::create_directory(build);
    for (const auto& p : programs) fs::copy_file(p, build / p.filename());
    if (::geteuid() == 0)
      for (const fs::path& p : {build, build / programs[0].filename(), build / programs[1].filename()})
        EXPECT_EQ(::chown(p.c_str(), kNobody, kNogroup), 0) << p;
    probe = build / programs[0].filename();
  }
  const fs::path& path() const { return dir.path(); }
  // Writes an input file for the probe and returns its full path. The new owner matters when the
  // tests run as root, since the probe must be able to read the file whatever mode it was written
  // with.
  fs::path file(const std::string& name, const std::string& bytes) const {
    fs::path p = path() / name;
    qy::testing::put(p, bytes);
    if (::geteuid() == 0) EXPECT_EQ(::chown(p.c_str(), kNobody, kNogroup), 0);
    return p;
  }
};

struct ProbeRun {
  nlohmann::json doc;  // the probe's answer, null when it gave none
  std::string err;
};

// Runs the probe to its end and parses its standard output as one JSON text. Failures are recorded
// without stopping the test, as ASSERT cannot be used in a function that returns a value. Callers
// must therefore check that doc is an object before they read from it, and can print err to say
// why it is not.
ProbeRun run_probe(const ProbeDir& dir, std::vector<std::string> args, const std::string& bearer,
                   bool as_root = false) {
  qy::proc::Command cmd(dir.probe.string(), std::move(args));
  if (::geteuid() == 0 && !as_root) {
    // The probe's own path becomes an argument after "--", followed by the arguments it already
    // had, and only then is the program replaced. A capture thus runs as: setpriv --reuid=65534
    // --regid=65534 --clear-groups -- PROBE capture BASE and so on.
    cmd.args.insert(cmd.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", dir.probe.string()});
    cmd.program = "/usr/bin/setpriv";
  }
  // TMPDIR lies in the run's directory, so the profile folder that eval mode makes has that
  // directory in its path, which is the text expect_no_browser_left looks for in command lines.
  cmd.env = qy::proc::Environment::only({{"PATH", "/usr/bin:/bin"},
                                         {"HOME", dir.path().string()},
                                         {"TMPDIR", dir.path().string()},
                                         {"LAUNCH_DIALOG_TOKEN", bearer}});
  cmd.cwd = dir.path();
  qy::proc::RunOptions o;
  // Bounds the whole process, well above the 35 s of polling that the longest capture here asks
  // for.
  o.timeout = std::chrono::seconds(150);
  auto out = qy::proc::run(cmd, o);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_FALSE(out->timed_out);
  EXPECT_TRUE(out->status.success()) << out->status.describe() << "\n" << out->err.bytes;
  auto doc = qy::json::parse(out->out.bytes);
  EXPECT_TRUE(doc.has_value()) << out->out.bytes << out->err.bytes;
  return {doc ? *doc : nlohmann::json(), out->err.bytes};
}

// No process of the run is left: not in the browser's group, and none
// whose command line names the run's directory.
void expect_no_browser_left(const nlohmann::json& doc, const fs::path& dir) {
  // A capture prints pid 0 when its launched callback was not called, and eval prints no pid at
  // all. In both cases only the scan of command lines below can find a leftover. The contains test
  // must come first, since reading a missing key of a const JSON object is undefined.
  if (doc.contains("pid") && doc["pid"].get<long long>() > 0)
    EXPECT_EQ(qy::testing::live_group_members(static_cast<int>(doc["pid"].get<long long>())), 0);
  for (const auto& e : fs::directory_iterator("/proc")) {
    // The arguments in a cmdline file are separated by NUL bytes. The directory's path lies within
    // one argument, so a plain search of the bytes finds it.
    std::string cmdline = qy::testing::slurp(e.path() / "cmdline");
    EXPECT_EQ(cmdline.find(dir.string()), std::string::npos) << e.path() << ": " << cmdline;
  }
  // Looks at the direct entries of the run's directory only, which is where a capture's profile
  // folder would remain.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("lirrow-profile-")) << e.path();
}

std::vector<std::string> lines_of(const nlohmann::json& doc) {
  std::vector<std::string> v;
  for (const auto& l : doc["log"]) v.push_back(l.get<std::string>());
  return v;
}

// Counts from the start of the dialog, not of the run: two captures against the same dialog give 1
// and then 2. Each comparison adds 0 or 1.
std::size_t dom_posts(const marrowcap::testing::StandinDialog& dialog) {
  std::size_t n = 0;
  for (const auto& r : dialog.requests()) n += r.method == "POST" && r.path == "/api/dom-capture";
  return n;
}

}  // namespace

// Two captures against one dialog: the first checks the HTML, the log lines and the log file, the
// second that an older capture already held by the dialog is not mistaken for the new one.
TEST(HydratedDomCapture, CapturesTheRenderedPage) {
  const auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  // fetch normalises a trailing line feed away from a header value, so the
  // dialog knows the token without it; the page still has to receive the
  // quote and the backslash exactly to authenticate.
  const std::string bearer = "tok'en\\with\"quotes";
  marrowcap::testing::DialogConfig config;
  config.token = bearer;
  config.credential_names = {"alpha-cred", "beta-cred"};
  marrowcap::testing::StandinDialog dialog(config);
  ProbeDir dir;
  fs::path token = dir.file("token", bearer + "\n");
  // The test does not make the data folder, so the capture has to create it along with the file.
  fs::path log_file = dir.path() / "data" / "lirrow-chrome.log";
  auto started = std::chrono::steady_clock::now();
  auto first = run_probe(dir, {"capture", dialog.base(), token.string(), *chromium, log_file.string(), "35000"}, bearer);
  ASSERT_TRUE(first.doc.is_object()) << first.err;
  // Must hold before the conversion to a string below, which throws when html is null.
  ASSERT_TRUE(first.doc["html"].is_string()) << qy::json::dump(first.doc["log"]);
  std::string html = first.doc["html"];
  EXPECT_NE(html.find("alpha-cred"), std::string::npos);
  EXPECT_NE(html.find("beta-cred"), std::string::npos);
  EXPECT_NE(html.find("credrow"), std::string::npos);
  EXPECT_NE(html.find(dialog.worker_base()), std::string::npos);
  EXPECT_EQ(dom_posts(dialog), 1u);

  auto log = lines_of(first.doc);
  // The first entry is only a prefix, because the version text differs between installed browsers.
  // The others are compared whole, including the line feed and the byte count of the HTML that was
  // returned.
  std::vector<std::string> expected = {
      "hydrated-dom: browser version ok: ",
      "hydrated-dom: about:blank page ok, navigating to " + dialog.base() + "/\n",
      "hydrated-dom: capture script registered\n",
      "hydrated-dom: goto ok\n",
      "hydrated-dom: polling dom-capture endpoint\n",
      "hydrated-dom: capture received " + std::to_string(html.size()) + " bytes\n",
  };
  // The line about the stream's end is told when the browser's connection closes, so its place
  // among the other lines is not relied on. It is taken out and only its presence is checked; the
  // rest must match in number and order.
  std::vector<std::string> ordered;
  bool stream_ended = false;
  for (const auto& l : log) {
    if (l == "hydrated-dom: handler stream ended\n")
      stream_ended = true;
    else
      ordered.push_back(l);
  }
  EXPECT_TRUE(stream_ended);
  ASSERT_EQ(ordered.size(), expected.size()) << qy::json::dump(first.doc["log"]);
  EXPECT_TRUE(ordered[0].starts_with(expected[0])) << ordered[0];
  EXPECT_NE(ordered[0].find("Chrome/"), std::string::npos) << ordered[0];
  for (std::size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(ordered[i], expected[i]);
  // Searches for the first six characters of the token, so a line holding only its beginning fails
  // too.
  for (const auto& l : log) EXPECT_EQ(l.find("tok'en"), std::string::npos);

  struct stat st;
  ASSERT_EQ(::stat(log_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  expect_no_browser_left(first.doc, dir.path());

  // The capture of the first run is there before navigation: its "ts" is
  // not taken; the page's new POST of the same HTML is.
  auto second = run_probe(dir, {"capture", dialog.base(), token.string(), *chromium, log_file.string(), "35000"}, bearer);
  ASSERT_TRUE(second.doc.is_object()) << second.err;
  EXPECT_EQ(second.doc["html"], html);
  EXPECT_EQ(dom_posts(dialog), 2u);
  auto now = qy::testing::call(dialog.base(), "GET", "/api/dom-capture", {}, {{"Authorization", "Bearer " + bearer}});
  // The dialog's "ts" is compared as a string. If the body does not parse, the lookup on a null
  // value gives null, and the check fails without throwing.
  EXPECT_EQ(qy::json::parse(now.body).value_or(nlohmann::json())["ts"], "2");
  expect_no_browser_left(second.doc, dir.path());
  std::printf("two captures took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
}

TEST(HydratedDomCapture, HttpsBaseGivesNothing) {
  const auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  marrowcap::testing::StandinDialog dialog;
  ProbeDir dir;
  const std::string bearer = dialog.config().token;
  fs::path token = dir.file("token", bearer);
  // The dialog's own port with the scheme changed to https, so that the page cannot be loaded from
  // it.
  std::string https = "https://127.0.0.1:" + std::to_string(dialog.port());
  // With no capture to come, polling could use up its whole time, so it gets 3 s instead of 35 s.
  auto run = run_probe(dir, {"capture", https, token.string(), *chromium, (dir.path() / "chrome.log").string(), "3000"},
                       bearer);
  ASSERT_TRUE(run.doc.is_object()) << run.err;
  EXPECT_TRUE(run.doc["html"].is_null());
  EXPECT_EQ(dom_posts(dialog), 0u);
  auto log = lines_of(run.doc);
  // Navigation may fail at once or the polling may run out, so either line will do. All lines are
  // searched, as the one about the stream's end may come after it.
  bool ended = false;
  for (const auto& l : log)
    ended = ended || l.starts_with("hydrated-dom: goto failed: ") || l == "hydrated-dom: no capture within deadline\n";
  EXPECT_TRUE(ended) << qy::json::dump(run.doc["log"]);
  expect_no_browser_left(run.doc, dir.path());
}

TEST(HydratedDomCapture, EscapedTokensRunInThePage) {
  const auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  marrowcap::testing::StandinDialog dialog;
  ProbeDir dir;
  nlohmann::json tokens = {"plain-token_0123", "it's", "back\\slash", "say \"hi\"", "two\nlines", "sep\u2028arated",
                           "\\'\"\r\t\u2029"};
  fs::path list = dir.file("tokens.json", qy::json::dump(tokens));
  auto run = run_probe(dir, {"eval", dialog.base(), list.string(), *chromium}, dialog.config().token);
  ASSERT_TRUE(run.doc.is_object()) << run.err;
  // For each token the probe clears the storage entry, runs the filled script and reads the entry
  // back. Equality shows that the page's parser undoes the escaping exactly, and a value left by
  // the token before cannot pass for the next.
  EXPECT_EQ(run.doc["values"], tokens);
  expect_no_browser_left(run.doc, dir.path());
}

TEST(HydratedDomCapture, RunsFromABuildTreeInAPrivateFolder) {
  const auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  marrowcap::testing::StandinDialog dialog;
  ProbeDir dir(/*private_tree=*/true);
  struct stat st {};
  // Guards the test's premise: in a directory open to others, a pass would say nothing about a
  // private one.
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0777, 0700u);
  // Braces around a single string make a JSON array of one element, which eval mode requires; it
  // exits with 2 for anything that is not an array.
  fs::path list = dir.file("tokens.json", qy::json::dump(nlohmann::json{"plain-token_0123"}));
  auto run = run_probe(dir, {"eval", dialog.base(), list.string(), *chromium}, dialog.config().token);
  ASSERT_TRUE(run.doc.is_object()) << run.err;
  EXPECT_EQ(run.doc["values"], nlohmann::json{"plain-token_0123"});
  expect_no_browser_left(run.doc, dir.path());
}

TEST(HydratedDomCapture, RootLaunchFailsWithTheSandboxOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root is refused by the sandbox";
  const auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  marrowcap::testing::StandinDialog dialog;
  ProbeDir dir;
  fs::path token = dir.file("token", dialog.config().token);
  auto run = run_probe(dir, {"capture", dialog.base(), token.string(), *chromium, (dir.path() / "chrome.log").string(), "3000"},
                       dialog.config().token, /*as_root=*/true);
  ASSERT_TRUE(run.doc.is_object()) << run.err;
  EXPECT_TRUE(run.doc["html"].is_null());
  auto log = lines_of(run.doc);
  // Needed before log.back(), which is undefined on an empty vector.
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("hydrated-dom: browser launch failed: ")) << qy::json::dump(run.doc["log"]);
  expect_no_browser_left(run.doc, dir.path());
}
