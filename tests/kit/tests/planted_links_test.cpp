// A link planted at each file a program writes, for every HTTP program as
// built: the program's action that writes the file is taken, and the file
// the link points at is left as it was. A file written in place refuses the
// link (it stays a link); one written through a temporary and a rename
// replaces it (a regular file takes its name). Then the links go and the
// same action runs again, which must write every one of the files: the row
// names the action that really writes them.
//
// The programs that write no file of their own are not rows: aimwright and
// tessoran (they only read), lumbrel (it keeps its runs in memory). The
// paste server has tests of its own for its spool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/client.hpp"
#include "lib/http/router.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::Path;

enum class Fate {
  refused,   // written in place: the link stays, nothing goes through it
  replaced,  // written through a rename: a regular file takes the name
};

struct Planted {
  const char* file;  // relative to the row's folder
  Fate fate;
  // The link points at nothing: opening it to create would make the file
  // there (a lock file, which is never written, shows only so).
  bool dangling = false;
};

struct Launch {
  std::vector<std::string> args;
  std::vector<std::string> env = {};
};

// What a row needs while its program runs (a stand-in it talks to).
struct Extras {
  std::optional<qy::testing::LoopbackServer> dialog;
};

struct Request {
  std::string method, path, body = {};
};

struct Row {
  const char* name;  // the test's name
  const char* program;
  std::function<Launch(const Path& dir, FakeBin& bin, std::uint16_t port, Extras& extras)> launch;
  Request action;
  int status;  // of the action's answer, links planted or not
  std::vector<Planted> files;
  bool at_start = false;  // the files are written at start, the action only waits
};

std::string port_text(std::uint16_t port) { return std::to_string(port); }

// The launch dialog marrowcap proves: it names one credential, and answers
// everything else 404, so that every check runs and fails and the run ends.
qy::http::App dialog_standin() {
  qy::http::Router r;
  r.get("/api/credentials", [](qy::http::Request&) {
    return qy::http::Response::bytes(200, R"([{"name":"alpha"}])", "application/json");
  });
  r.fallback([](qy::http::Request&) { return qy::http::Response::text(404, "no"); });
  return qy::http::App(std::move(r), qy::http::CrossOrigin::none());
}

Launch drovemark(const Path& dir, FakeBin& bin, std::uint16_t port, Extras&) {
  std::filesystem::create_directories(dir / "tasks/t2");
  qy::testing::put(dir / "tasks/t2/TASK.md", "# t2\n");
  return {{"--port", port_text(port), "--tasks-dir", (dir / "tasks").string(), "--runs-dir", (dir / "runs").string(),
           "--tmux-logs", (dir / "logs").string(), "--task-runner", bin.add("task-runner"), "--task-enricher",
           bin.add("task-enricher"), "--shmem-client", bin.add("shmem")},
          {"HOME=" + dir.string()}};
}

Launch harrowell(const Path& dir, FakeBin& bin, std::uint16_t port, Extras&) {
  std::filesystem::create_directories(dir / "tools");
  qy::testing::put(dir / "master-list.tsv", "");
  FakeBin tools;  // not kept: the script is copied into the tools folder
  std::filesystem::copy_file(tools.add("check-onboarded.sh", FakeReply().ignores_stdin().prints("fine\n")),
                             dir / "tools/check-onboarded.sh");
  return {{"serve", "--bind", "127.0.0.1", "--port", port_text(port), "--home", dir.string(), "--master-list",
           (dir / "master-list.tsv").string(), "--tools", (dir / "tools").string(), "--cache-dir",
           (dir / "cache").string(), "--time-root-prefix", (dir / "time-").string(), "--path", bin.dir().string()},
          {"GITHUB_TOKEN=", "GH_TOKEN=", "PATH=" + bin.dir().string()}};
}

// One working copy in the list: the start's scan writes what it learnt.
Launch harrowell_scan(const Path& dir, FakeBin& bin, std::uint16_t port, Extras& extras) {
  Launch l = harrowell(dir, bin, port, extras);
  std::filesystem::create_directories(dir / "repo");
  qy::testing::put(dir / "repo/README.md", "# r\n");
  qy::testing::put(dir / "master-list.tsv", "checkout\to\tr\t" + (dir / "repo").string() + "\n");
  return l;
}

Launch catenox(const Path& dir, FakeBin&, std::uint16_t port, Extras&) {
  return {{"serve", "--port", port_text(port), "--telemetry", (dir / "t.jsonl").string()}};
}

Launch brightwick(const Path& dir, FakeBin&, std::uint16_t port, Extras&) {
  return {{"--port", port_text(port), "--context-index", (dir / "index.json").string(), "--last-build",
           (dir / "last-build").string(), "--daemon-log", (dir / "daemon.log").string()}};
}

Launch scrutel(const Path& dir, FakeBin& bin, std::uint16_t port, Extras&) {
  qy::testing::put(dir / "findings.json", R"({"findings": [{"id": "f1", "title": "t"}]})");
  // The fix windows' tmux is a stand-in: no server of the host's is touched.
  bin.add("tmux");
  return {{"--findings", (dir / "findings.json").string(), "--state", (dir / "state").string(), "--repo",
           dir.string(), "--port", port_text(port)},
          {"HOME=" + dir.string(), bin.path_env(), "TMUX_TMPDIR=" + dir.string()}};
}

Launch provenor(const Path& dir, FakeBin& bin, std::uint16_t port, Extras&) {
  return {{"--port", port_text(port), "--work", (dir / "work").string(), "--lean",
           bin.add("lean", FakeReply().prints("Lean (version 4.0.0)\n"))}};
}

Launch marrowcap(const Path& dir, FakeBin& bin, std::uint16_t port, Extras& extras) {
  const std::string token(40, 'k');
  bin.add("sops", FakeReply().prints(R"({"cloudflare":{"named":{"alpha":{"api_token":")" + token + R"("}}}})"));
  bin.add("lean");
  qy::testing::put(dir / "registry.json", "ENC");
  extras.dialog.emplace(dialog_standin());
  return {{"--port", port_text(port), "--bind", "127.0.0.1"},
          {"HOME=" + dir.string(), "TMPDIR=" + dir.string(), bin.path_env(), "ZANTOR_BASE=" + extras.dialog->base_url(),
           "LAUNCH_DIALOG_TOKEN=" + token, "LIRROW_REGISTRY=" + (dir / "registry.json").string(),
           "SOPS_AGE_KEY_FILE=" + (dir / "none").string(), "MOCK_CONTROL_TOKEN_FILE=" + (dir / "none").string(),
           "VESPRIL_BROWSER=" + (dir / "no-browser").string(), "VESPRIL_LEAN=lean", "LIRROW_ALLOW_LIVE_DEPLOY="}};
}

const char* program_path(std::string_view name) {
  if (name == "drovemark") return KIT_DROVEMARK;
  if (name == "harrowell") return KIT_HARROWELL;
  if (name == "catenox") return KIT_CATENOX;
  if (name == "brightwick") return KIT_BRIGHTWICK;
  if (name == "scrutel") return KIT_SCRUTEL;
  if (name == "provenor") return KIT_PROVENOR;
  if (name == "marrowcap") return KIT_MARROWCAP;
  return "";
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // A claim rewrites TASK.md and summary.json, then appends its event.
      {"drovemark_claim", "drovemark", drovemark, {"POST", "/api/claim", R"({"name":"t2"})"}, 200,
       {{"runs/t2/events.jsonl", Fate::refused}, {"tasks/t2/summary.json", Fate::replaced}}},
      {"drovemark_task_text", "drovemark", drovemark, {"POST", "/api/claim", R"({"name":"t2"})"}, 500,
       {{"tasks/t2/TASK.md", Fate::refused}}},
      {"drovemark_release", "drovemark", drovemark, {"POST", "/api/release", R"({"name":"t2"})"}, 200,
       {{"runs/t2/events.jsonl", Fate::refused}}},
      // Every action whose child ran appends a line to the telemetry log.
      {"harrowell_check", "harrowell", harrowell, {"GET", "/check?repo=o/r"}, 200,
       {{"cache/telemetry.jsonl", Fate::refused}}},
      // Its knowledge files are saved after the start's scan.
      {"harrowell_scan", "harrowell", harrowell_scan, {"GET", "/health"}, 200,
       {{"cache/meta.json", Fate::replaced}, {"cache/readmes.json", Fate::replaced}}, true},
      {"catenox_verify_log", "catenox", catenox, {"POST", "/verify", R"({"chunks":[],"root":""})"}, 200,
       {{"t.jsonl", Fate::refused}}},
      {"catenox_verify_lock", "catenox", catenox, {"POST", "/verify", R"({"chunks":[],"root":""})"}, 200,
       {{"t.jsonl.lock", Fate::refused, true}}},
      // No daemon answers: the command goes to the daemon log.
      {"brightwick_start", "brightwick", brightwick, {"POST", "/flurn/zantor/api/start"}, 200,
       {{"daemon.log", Fate::refused}}},
      {"scrutel_fix", "scrutel", scrutel, {"POST", "/fix", R"({"id":"f1"})"}, 200,
       {{"state/state.json", Fate::replaced}, {"state/tasks/fix-f1/SKILL.md", Fate::refused}}},
      {"scrutel_fix_system", "scrutel", scrutel, {"POST", "/fix", R"({"id":"f1"})"}, 200,
       {{"state/tasks/fix-f1/SYSTEM.md", Fate::refused}}},
      // The inspection program is written at start.
      {"provenor_start", "provenor", provenor, {"GET", "/health"}, 200, {{"work/inspect.lean", Fate::replaced}}, true},
      // A proof run writes the evidence and the Lean module, and opens the
      // browser's log for the capture.
      {"marrowcap_proof", "marrowcap", marrowcap, {"GET", "/api/proof"}, 200,
       {{".local/state/marrowcap/data/lirrow-zantor.json", Fate::replaced},
        {".local/state/marrowcap/lean/RequestProject/Tracker/LirrowZantor.lean", Fate::replaced},
        {".local/state/marrowcap/data/lirrow-chrome.log", Fate::refused}}},
  };
  return table;
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

bool is_link(const Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular(const Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file written right after an answer (catenox appends its event once the
// answer is out) is waited for a moment.
bool becomes_regular(const Path& p) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!is_regular(p) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return is_regular(p);
}

qy::http::ClientResponse take(const Request& action, std::uint16_t port) {
  qy::http::ClientRequest req;
  req.method = action.method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + action.path;
  req.body = action.body;
  if (!action.body.empty()) req.headers = {{"Content-Type", "application/json"}};
  req.timeout = std::chrono::seconds(120);
  auto r = qy::http::Client().send(req);
  EXPECT_TRUE(r) << action.path << ": " << (r ? "" : r.error().message);
  return r ? *r : qy::http::ClientResponse{};
}

class PlantedLinks : public ::testing::TestWithParam<Row> {};

TEST_P(PlantedLinks, AreRefusedOrReplacedAndTheOutsideFileStays) {
  const Row& row = GetParam();
  qy::testing::TempDir dir("kit-links");
  FakeBin bin;
  Extras extras;
  const std::uint16_t port = qy::testing::free_port();
  Launch launch = row.launch(dir.path(), bin, port, extras);

  // Each link points at a file of its own outside the program's folders.
  const Path outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < row.files.size(); ++i) {
    const Path at = dir.path() / row.files[i].file;
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::remove(at);  // the link takes the place of what the set-up made
    kept.push_back(row.files[i].dangling ? "" : "outside file " + std::to_string(i) + "\n");
    if (!row.files[i].dangling) qy::testing::put(outside / std::to_string(i), kept.back());
    std::filesystem::create_symlink(outside / std::to_string(i), at);
  }
  const auto outside_count = std::distance(std::filesystem::directory_iterator(outside), {});

  qy::testing::SpawnOptions opts;
  opts.env = launch.env;
  opts.output_file = dir.path() / "output.txt";
  auto child = qy::testing::Child::start(program_path(row.program), launch.args, port, opts);
  ASSERT_TRUE(child) << child.error();

  auto answer = take(row.action, port);
  EXPECT_EQ(answer.status, row.status) << answer.body;
  for (std::size_t i = 0; i < row.files.size(); ++i) {
    const Path at = dir.path() / row.files[i].file;
    if (row.files[i].fate == Fate::replaced) {
      EXPECT_TRUE(becomes_regular(at)) << row.files[i].file << ": not replaced";
    } else {
      EXPECT_TRUE(is_link(at)) << row.files[i].file << ": not left as the link";
    }
  }
  // Give an append after the answer its time before the outside is read.
  std::this_thread::sleep_for(200ms);
  for (std::size_t i = 0; i < row.files.size(); ++i)
    EXPECT_EQ(qy::testing::slurp(outside / std::to_string(i)), kept[i]) << row.files[i].file << " wrote through";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), outside_count)
      << "a file was created where a link points";

  // Without the links the same action writes every file.
  for (const auto& f : row.files) std::filesystem::remove(dir.path() / f.file);
  if (row.at_start) {
    child->stop();
    auto again = qy::testing::Child::start(program_path(row.program), launch.args, port, opts);
    ASSERT_TRUE(again) << again.error();
    child = std::move(*again);
  }
  take(row.action, port);
  for (const auto& f : row.files) EXPECT_TRUE(becomes_regular(dir.path() / f.file)) << f.file << ": never written";
  EXPECT_TRUE(child->running()) << qy::testing::slurp(dir.path() / "output.txt");
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, PlantedLinks, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
