// The built program: its verbs, exit statuses and texts, and the start-up
// of serve (settings errors, a port in use, the banner with the bound port).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Compared byte for byte with stdout for the bare call and the help forms, so a change to the
// program's help text has to be made here in the same words and spacing.
const std::string kUsage =
    "tessoran \u2014 pastebin tiles as a YEB plugin and a service\n"
    "\n"
    "  tessoran serve [--bind ADDR] [--port N] [--pastebin URL] [--report PATH]\n"
    "                 [--provenor URL] [--catenox URL] [--rust-worker URL] [--allow-origin LIST]\n"
    "  tessoran list\n"
    "  tessoran render <tile> [--paste-id ID] [--base-path P] [FILE|-]\n"
    "  tessoran status\n"
    "  tessoran compose [--paste-id ID] [--base-path P] [FILE|-]\n"
    "\n"
    "The verbs are the ones ~/yeb-server/src/traits defines, so the same command\n"
    "names work when this plugin is reached through yeb-server's registry.\n";

// Order counts here: the list test joins the tile names in array order before comparing, and the
// unknown-tile message quotes the same sequence. The 18 names also match the count which that test
// expects.
const std::string kNames =
    "approval, composition, forgejo, git, git2pelmor, ipfs, lean, zezezedav, nixstore, pelmor, pipelight, "
    "pipelite, rust-eval, screenshot, task, harbourmaster, ship, wiki";

// Runs the built program to its end with a ten second limit. If the run itself fails, a non-fatal
// failure is recorded and an empty Output comes back, so the caller's own checks still execute and
// fail with their labels.
qy::proc::Output run(std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
  qy::proc::Command cmd(TESSORAN_PROGRAM, std::move(args));
  for (auto& [k, v] : env) cmd.env.set(k, v);
  qy::proc::RunOptions ro;
  ro.stdin_data = std::move(stdin_data);
  ro.timeout = 10s;
  auto r = qy::proc::run(cmd, ro);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : qy::proc::Output{};
}

TEST(Program, VerbTable) {
  qy::testing::TempDir dir;
  const std::string bad = (dir.path() / "bad.lean").string();
  // The byte 0xFF cannot occur anywhere in UTF-8, so the error for this file names one invalid
  // byte at index 0. The stdin row with a lone 0xC3 differs: that byte opens a two-byte sequence
  // which never ends, hence "incomplete".
  qy::testing::put(bad, "\xFF theorem");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> in;
    int code;
    std::string out;  // exact, or empty with a check below
    std::string err;
  };
  // Verbs match by exact case: HELP and LIST end up in this message with status 2, although help
  // and list are verbs the program accepts.
  auto unknown_of = [](const std::string& v) {
    return "tessoran: unknown command: " + v + " (known: serve, list, render, status, compose)\n";
  };
  // In the render rows a word with two dashes is an unknown flag, while -x is taken as a file name
  // and fails on opening. The form --paste-id=7 is refused as well, since render takes the value
  // as a separate word.
  const std::vector<Case> cases = {
      {{}, {}, 0, kUsage, ""},
      {{"help"}, {}, 0, kUsage, ""},
      {{"-h"}, {}, 0, kUsage, ""},
      {{"--help", "x"}, {}, 0, kUsage, ""},
      {{"HELP"}, {}, 2, "", unknown_of("HELP")},
      {{"LIST"}, {}, 2, "", unknown_of("LIST")},
      {{"serve", "--help"}, {}, 0, kUsage, ""},
      {{"render"}, {}, 2, "", "tessoran: usage: render <tile> [--paste-id ID] [--base-path P] [FILE|-]\n"},
      {{"render", "nope"}, {}, 2, "", "tessoran: no tile named nope (known: " + kNames + ")\n"},
      {{"render", "lean", "a", "b"}, {}, 2, "", "tessoran: unexpected argument: b\n"},
      {{"render", "lean", "--x"}, {}, 2, "", "tessoran: unknown flag: --x\n"},
      {{"render", "lean", "--paste-id=7"}, {}, 2, "", "tessoran: unknown flag: --paste-id=7\n"},
      {{"render", "lean", "-x"}, {}, 2, "", "tessoran: -x: No such file or directory (os error 2)\n"},
      {{"render", "lean", bad}, {}, 2, "", "tessoran: " + bad + ": invalid utf-8 sequence of 1 bytes from index 0\n"},
      {{"render", "lean", "-"}, "\xC3", 2, "", "tessoran: stdin: incomplete utf-8 byte sequence from index 0\n"},
      {{"render", "lean"}, "just words", 2, "", "tessoran: lean: this body is not a lean tile\n"},
      {{"compose", "a", "b"}, {}, 2, "", "tessoran: unexpected argument: b\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.in);
    const std::string label = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    // Comparing with an optional makes a run that left no exit code fail the check, where
    // dereferencing an empty one would be undefined.
    EXPECT_EQ(r.status.code, std::optional<int>(c.code)) << label << r.err.bytes;
    EXPECT_EQ(r.out.bytes, c.out) << label;
    EXPECT_EQ(r.err.bytes, c.err) << label;
  }
}

TEST(Program, ListRenderAndCompose) {
  auto list = run({"list"});
  ASSERT_EQ(list.status.code, std::optional<int>(0)) << list.err.bytes;
  auto m = Json::parse(list.out.bytes);
  EXPECT_EQ(m["count"], 18);
  std::string names;
  // Joining in array order lets the one string comparison below check both the set of names and
  // their sequence.
  for (const auto& t : m["tiles"]) names += (names.empty() ? "" : ", ") + t["name"].get<std::string>();
  EXPECT_EQ(names, kNames);
  // The parser drops layout, so the raw text is checked too: two-space indentation, with count
  // placed before tiles.
  EXPECT_TRUE(list.out.bytes.starts_with("{\n  \"count\": 18,\n  \"tiles\": [\n    {\n")) << list.out.bytes;

  // The flag is the last word and has no value. That is no error: the id becomes the empty string,
  // and with no file named the body is read from stdin.
  auto lean = run({"render", "lean", "--paste-id"}, "theorem t : True := trivial\n");
  ASSERT_EQ(lean.status.code, std::optional<int>(0)) << lean.err.bytes;
  auto j = Json::parse(lean.out.bytes);
  EXPECT_EQ(j["paste_id"], "");
  EXPECT_EQ(j["tile"], "lean");
  EXPECT_EQ(j["version"], "0.8.0");
  EXPECT_NE(j["html"].get<std::string>().find("lean-tile"), std::string::npos);

  // Here the dash names stdin outright, where the lean call above left the file out. Just the
  // presence of ok and counts is checked, not the verdict on this one-line composition.
  auto compose = run({"compose", "--paste-id", "4", "-"}, "protocol = \"composition/1\"\n");
  ASSERT_EQ(compose.status.code, std::optional<int>(0)) << compose.err.bytes;
  auto report = Json::parse(compose.out.bytes);
  EXPECT_TRUE(report.contains("ok")) << compose.out.bytes;
  EXPECT_TRUE(report.contains("counts")) << compose.out.bytes;
}

// A name no kind has is answered before any input is read: stdin stays an
// open pipe nobody writes to.
TEST(Program, RenderOfAnUnknownKindReadsNoInput) {
  // Both ends stay open in the test until the child is done. A child that tried to read would see
  // neither data nor end of file and would hang until the two second limit.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  qy::proc::Command cmd(TESSORAN_PROGRAM, {"render", "nope"});
  qy::proc::RunOptions ro;
  ro.stdin_fd = p[0];
  ro.timeout = 2s;
  auto r = qy::proc::run(cmd, ro);
  ::close(p[0]);
  ::close(p[1]);
  // Checked after both ends are closed, because a failed ASSERT leaves the test at once and would
  // leak the descriptors.
  ASSERT_TRUE(r) << r.error();
  // This is the proof that stdin was left alone; the exit status alone could not show it.
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, std::optional<int>(2));
}

TEST(Program, ServeStartUpFailures) {
  // Holds its port for the whole test, so the last row meets an address that is already taken. It
  // must outlive the loop.
  qy::testing::ScriptPeer busy(qy::testing::PeerScript{});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string err_lead;
  };
  // A lead rather than a full message, since the rest of a bind error is the system's own wording.
  // The loop looks for "in use" in that remainder for this row.
  const std::string in_use = "tessoran: bind 127.0.0.1:" + std::to_string(busy.port()) + ": ";
  // The wording differs by verb: serve writes "unexpected argument now" without a colon, while
  // list and status put a colon before the word.
  for (const auto& c : std::vector<Case>{
           {{"serve"}, {{"TESSORAN_PORT", "abc"}},
            "tessoran: TESSORAN_PORT=abc: not a port; accepted: a whole number from 0 to 65535\n"},
           {{"serve", "--port", "70000"}, {}, "tessoran: --port 70000: not a port; accepted: a whole number from 0 to 65535\n"},
           {{"serve", "now"}, {}, "tessoran: unexpected argument now\n"},
           {{"list", "all"}, {}, "tessoran: unexpected argument: all\n"},
           {{"status", "--json"}, {}, "tessoran: unexpected argument: --json\n"},
           {{"serve", "--port", std::to_string(busy.port())}, {}, in_use},
       }) {
    auto r = run(c.args, std::nullopt, c.env);
    EXPECT_EQ(r.status.code, std::optional<int>(2)) << c.err_lead;
    EXPECT_EQ(r.out.bytes, "") << c.err_lead;
    EXPECT_TRUE(r.err.bytes.starts_with(c.err_lead)) << r.err.bytes;
    if (c.err_lead == in_use) {
      EXPECT_NE(r.err.bytes.find("in use"), std::string::npos) << r.err.bytes;
    }
  }
}

TEST(Program, ServePrintsTheBoundPortAndStopsGracefully) {
  qy::testing::TempDir dir;
  qy::testing::SpawnOptions opts;
  opts.watch_stdout = true;
  // An empty variable counts as set, so the Pastebin line of the banner ends after its padding.
  // The report path points into the temporary directory, away from the account's own report.
  opts.env = {"TESSORAN_PASTEBIN=", "TESSORAN_REPORT=" + (dir.path() / "r.json").string()};
  auto child = qy::testing::Child::start(TESSORAN_PROGRAM, {"serve", "--port", "0", "--catenox=http://c/"}, 0, opts);
  ASSERT_TRUE(child) << child.error();
  auto first = child->output()->wait_for("Tessoran");
  ASSERT_TRUE(first) << first.error();
  // The escapes are the UTF-8 bytes of the puzzle piece sign and the em dash. What follows this
  // lead on the first line is the port alone.
  const std::string lead = "\xF0\x9F\xA7\xA9 Tessoran \xE2\x80\x94 http://127.0.0.1:";
  ASSERT_TRUE(first->starts_with(lead)) << *first;
  const std::string port = first->substr(lead.size());
  ASSERT_NE(port, "0");
  // The API line is the last of the eight, so waiting for it makes sure the whole banner has
  // arrived before the lines are counted and indexed.
  ASSERT_TRUE(child->output()->wait_for("API:"));
  auto lines = child->output()->lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], "   Pastebin:  ");
  EXPECT_EQ(lines[3], "   Status:    http://127.0.0.1:" + port + "/status (report " + (dir.path() / "r.json").string() + ")");
  EXPECT_EQ(lines[6], "   Zezezedav: http://c (tile `zezezedav`)");
  // A real request shows that the printed port is the one being served, not merely a number in the
  // banner.
  auto health = qy::http::Client().get("http://127.0.0.1:" + port + "/health");
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(child->stop(), 0);
  // The closing JSON object is printed during shutdown, so the output must have ended before the
  // full text is compared.
  child->output()->wait_end();
  EXPECT_TRUE(child->output()->text().ends_with("{\n  \"port\": " + port + ",\n  \"status\": \"stopped\"\n}\n"))
      << child->output()->text();
}

}  // namespace
