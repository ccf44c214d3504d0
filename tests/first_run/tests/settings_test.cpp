// Every program's options and variables that a new user gets wrong, over
// the built programs: a value it cannot use, an option or word it does not
// take, and a state folder or outside tool it lacks. A refusal ends the
// program before it acts, naming the option or variable and the value; a
// missing folder or tool is a warning at start (the program then serves,
// and is ended here after its first second).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The built program named so (QL_PROGRAMS lists them all).
std::string program(std::string_view name) {
  std::string_view all = QL_PROGRAMS;
  while (!all.empty()) {
    auto colon = all.find(':');
    std::string_view p = all.substr(0, colon);
    if (fs::path(p).filename() == name) return std::string(p);
    all = colon == std::string_view::npos ? std::string_view() : all.substr(colon + 1);
  }
  return {};
}

struct Row {
  std::string program;
  std::vector<std::string> args;  // {dir} is the row's folder
  std::vector<std::pair<std::string, std::string>> env;
  // The exit status; none: the program serves (it is ended after a second).
  std::optional<int> status;
  std::string line;  // a whole line of its standard error
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.program << " " << qy::text::join(row.args, " "); }

std::string with_dir(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
    text.replace(at, 5, dir);
  return text;
}

class FirstRunSettings : public ::testing::TestWithParam<Row> {};

TEST_P(FirstRunSettings, RefusedOrWarnedWithTheNameAndTheValue) {
  const Row& row = GetParam();
  const std::string exe = program(row.program);
  ASSERT_FALSE(exe.empty()) << row.program << " is not built";
  qy::testing::TempDir dir("first-run-settings");
  const std::string d = dir.path().string();
  fs::create_directories(dir.path() / "home");
  qy::testing::put(dir.path() / "file", "not a folder\n");
  // A repository that lumbrel takes, and stand-ins for its tool and tmux.
  fs::create_directories(dir.path() / "repo");
  qy::testing::put(dir.path() / "repo/pipelight.toml", "[[pipelines]]\nname = \"build\"\n");
  qy::testing::FakeBin bin;
  bin.add("pipelight", qy::testing::FakeProgram().otherwise(qy::testing::FakeReply().prints("[]\n")));
  bin.add("tmux", qy::testing::FakeProgram().otherwise(qy::testing::FakeReply().prints_err("no session\n").exits(1)));

  std::vector<std::string> args;
  for (const auto& a : row.args) args.push_back(with_dir(a, d));
  qy::proc::Command cmd(exe, args);
  cmd.cwd = dir.path();
  // Only the stand-ins on PATH: no host's tmux, recorder or sops is found.
  cmd.env.set("HOME", (dir.path() / "home").string()).set("TMPDIR", d).set("PATH", bin.dir().string());
  for (const auto& [k, v] : row.env) cmd.env.set(k, with_dir(v, d));
  qy::proc::RunOptions opts;
  opts.timeout = row.status ? 30s : 1500ms;
  auto r = qy::proc::run(cmd, opts);
  ASSERT_TRUE(r) << r.error();
  if (row.status) {
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.code, row.status) << r->err.bytes;
  } else {
    EXPECT_TRUE(r->timed_out) << "ended with " << r->status.code.value_or(-1) << ": " << r->err.bytes;
  }
  const std::string line = with_dir(row.line, d);
  EXPECT_NE(("\n" + r->err.bytes).find("\n" + line + "\n"), std::string::npos) << r->err.bytes;
}

const std::string kPort = ": not a port; accepted: a whole number from 0 to 65535";
const std::string kUrl = ": not a URL; accepted: an http:// or https:// URL with a host";

const Row kRows[] = {
    // catenox: a stray word, a port of the option or the variable, a value of split.
    {"catenox", {"verify", "-", "It", "speaks", "HTTP/1.1", "only:"}, {}, 2, "catenox: error: unexpected argument It"},
    {"catenox", {"serve", "--port", "abc"}, {}, 2, "catenox: error: --port abc" + kPort},
    {"catenox", {"serve", "--port", "99999"}, {}, 2, "catenox: error: --port 99999" + kPort},
    {"catenox", {"serve"}, {{"ZEZEZEDAV_PORT", "x"}}, 2, "catenox: error: ZEZEZEDAV_PORT=x" + kPort},
    {"catenox", {"split", "--ecc", "x"}, {}, 2, "catenox: error: --ecc x: no such level; accepted: L, M, Q or H, in either case"},
    {"catenox", {"serve", "--port", "0", "--telemetry", "{dir}/file/events.jsonl"}, {}, std::nullopt,
     "catenox: warning: --telemetry {dir}/file/events.jsonl: not a folder; no event is logged"},
    // tessoran
    {"tessoran", {"serve", "--port", "abc"}, {}, 2, "tessoran: --port abc" + kPort},
    {"tessoran", {"serve", "--pastebin", "127.0.0.1:8090"}, {}, 2, "tessoran: --pastebin 127.0.0.1:8090" + kUrl},
    {"tessoran", {"list", "all"}, {}, 2, "tessoran: unexpected argument: all"},
    // harrowell
    {"harrowell", {"serve", "--home", "{dir}", "--index-ttl", "abc"}, {}, 2,
     "harrowell: --index-ttl abc: not a whole number; accepted: a whole number of at least 1"},
    {"harrowell", {"serve", "--home", "{dir}"}, {{"ONBOARD_PORT", "70000"}}, 2, "harrowell: ONBOARD_PORT=70000" + kPort},
    {"harrowell", {"status", "--home", "{dir}", "extra"}, {}, 2, "harrowell: unexpected argument extra"},
    {"harrowell", {"serve", "--home", "{dir}", "--port", "0", "--cache-dir", "{dir}/file/cache"}, {}, std::nullopt,
     "harrowell: warning: --cache-dir {dir}/file/cache: {dir}/file is not a folder; the caches and telemetry.jsonl are "
     "not kept"},
    // drovemark: a port, and the recorder every run needs (only the tmux stand-in on PATH).
    {"drovemark", {"--port", "x"}, {}, 2, "drovemark: error: --port x" + kPort},
    {"drovemark", {"--nagios", "n:1"}, {}, 2, "drovemark: error: --nagios n:1" + kUrl},
    {"drovemark", {"--port", "0", "--tasks-dir", "{dir}"}, {}, std::nullopt,
     "drovemark: warning: asciinema: not found in PATH; no run can start: each records through it"},
    {"drovemark", {"--port", "0", "--tasks-dir", "{dir}", "--runs-dir", "{dir}/file/runs"}, {}, std::nullopt,
     "drovemark: warning: --runs-dir {dir}/file/runs: {dir}/file is not a folder; no run can start and no event is kept"},
    // scrutel: a port, and a session tmux does not have.
    {"scrutel", {"--findings", QL_SOURCE_DIR "/tools/findings/findings.json", "--port", "x"}, {}, 2,
     "scrutel: error: --port x" + kPort},
    {"scrutel", {"--findings", QL_SOURCE_DIR "/tools/findings/findings.json", "--session", "work", "--port", "0"}, {},
     std::nullopt,
     "scrutel: warning: --session work: no such tmux session (start it: tmux new-session -d -s work); Fix writes "
     "the task folder but opens no window"},
    // brightwick, aimwright, marrowcap, lumbrel, provenor
    {"brightwick", {"--port", "x"}, {}, 2, "brightwick: --port x" + kPort},
    {"aimwright", {}, {{"PLANNER_TILE_PORT", "abc"}}, 2, "aimwright: error: PLANNER_TILE_PORT=abc" + kPort},
    {"marrowcap", {"--port", "x"}, {}, 2, "marrowcap: --port x" + kPort},
    {"marrowcap", {}, {{"MARROWCAP_PORT", "letters"}}, 2, "marrowcap: MARROWCAP_PORT=letters" + kPort},
    {"marrowcap", {"serve"}, {}, 2, "marrowcap: unrecognised argument serve"},
    {"marrowcap", {"--port", "0"}, {{"LIRROW_REGISTRY", "{dir}/none.enc.json"}}, std::nullopt,
     "marrowcap: warning: {dir}/none.enc.json: does not exist; every proof aborts: the credential registry cannot "
     "be decrypted"},
    {"lumbrel", {"--root", "{dir}/repo", "--pipelight", "pipelight", "--port", "x"}, {}, 2,
     "lumbrel: error: --port x" + kPort},
    {"lumbrel", {"--root", "{dir}/repo", "--pipelight", "pipelight"}, {{"LUMBREL_RUN_TIMEOUT", "5s"}}, 2,
     "lumbrel: error: LUMBREL_RUN_TIMEOUT=5s: not a positive number of seconds; accepted: a whole number of seconds "
     "from 1 to 999999999999"},
    {"provenor", {"--lean", "lean", "serve"}, {}, 2, "provenor: unexpected argument serve"},
    // The tools.
    {"forgewen", {"{dir}/h", "{dir}/f", "path/to/workspace"}, {}, 1, "Error: read workspace \"path/to/workspace\""},
    {"hoardel", {"{dir}/h", "more"}, {}, 2, "Error: unexpected argument \"more\": takes at most 1"},
    {"bundlor", {"list", "{dir}/x.pack", "--limit", "abc"}, {}, 2,
     "bundlor: --limit abc: not a whole number; accepted: a whole number"},
    {"snapwell", {"--pid", "abc"}, {}, 2, "snapwell: --pid abc: not a process id; accepted: a whole number up to 4294967295"},
    {"probewatch", {"--pid", "12abc", "--out", "{dir}/r.json"}, {}, 2,
     "probewatch: --pid 12abc: not a whole number; accepted: a whole number from 1 to 2147483647"},
    {"queravel", {"queue", "--limit", "abc"}, {{"QUERAVEL_ROOT", "{dir}"}}, 1,
     "queravel queue: --limit abc: not a whole number; accepted: a whole number"},
    {"queravel", {"tile", "--no-spool"}, {{"QUERAVEL_ROOT", "{dir}"}}, 1, "queravel tile: unknown option --no-spool"},
    {"quillory-tile-sandbox", {"--timeout-ms", "abc"}, {}, 2,
     "quillory-tile-sandbox: error: --timeout-ms abc: not a whole number; accepted: a whole number of at least 1"},
    {"beaconet", {"browse", "--type", "_x._tcp", "--seconds", "abc"}, {}, 2,
     "beaconet: error: invalid value 'abc' for '--seconds <SECONDS>': invalid digit found in string"},
};

INSTANTIATE_TEST_SUITE_P(Programs, FirstRunSettings, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name = info.param.program + "_" + std::to_string(info.index);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
