// Every command of the README's paste and satellite sections, as written,
// run by one shell per section from a fresh folder (build/ and tools/ of
// this checkout linked in, var/ as `make run` leaves it) with a home of its
// own, stand-ins for the outside programs this machine lacks, and free ports
// in place of the fixed ones. A command that ends with another status than
// the README allows fails the section; so does a server that never answers,
// a file the section makes that is missing, and anything left in the folder
// outside var/ (the checkout's own files).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the README ---------------------------------------------------------------

struct Section {
  std::string heading;                // "## The tile service (tessoran)"
  std::vector<std::string> commands;  // each whole, continuation lines joined
};

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The commands of one code block: comment lines dropped, a comment after
// two blanks cut, lines ending in "\" joined with the next. A block that
// is a document (JSON) holds none.
std::vector<std::string> commands_of(const std::vector<std::string>& block) {
  std::vector<std::string> out;
  std::string first;
  for (const auto& l : block)
    if (!qy::text::trim(l).empty()) {
      first = std::string(qy::text::trim(l));
      break;
    }
  if (first.starts_with("{") || first.starts_with("[")) return out;
  std::string cmd;
  for (const auto& raw : block) {
    std::string line(qy::text::trim(raw));
    if (line.empty() || line.starts_with("#")) continue;
    if (auto c = line.find("  #"); c != std::string::npos) line.erase(c);
    line = std::string(qy::text::trim(line));
    const bool more = line.ends_with('\\');
    if (more) line.pop_back();
    cmd += std::string(qy::text::trim(line));
    if (more) {
      cmd += " ";
      continue;
    }
    out.push_back(cmd);
    cmd.clear();
  }
  if (!cmd.empty()) out.push_back(cmd);
  return out;
}

// Each "## " section with its fenced and indented code blocks.
std::vector<Section> readme_sections() {
  const std::string readme = qy::testing::slurp(fs::path(QL_SOURCE_DIR) / "README.md");
  std::vector<Section> out;
  bool fenced = false;
  std::vector<std::string> block;
  auto flush = [&] {
    if (!out.empty())
      for (auto& c : commands_of(block)) out.back().commands.push_back(std::move(c));
    block.clear();
  };
  std::string_view before;
  for (std::string_view line : lines_of(readme)) {
    if (fenced) {
      if (line.starts_with("```")) {
        fenced = false;
        flush();
      } else {
        block.emplace_back(line);
      }
      continue;
    }
    if (line.starts_with("```")) {
      fenced = true;
      continue;
    }
    // An indented block begins after a blank line and goes on through blank
    // lines while indented lines follow.
    if (line.starts_with("    ") && (!block.empty() || qy::text::trim(before).empty())) {
      block.emplace_back(line);
    } else if (!block.empty() && !qy::text::trim(line).empty()) {
      flush();
    }
    if (line.starts_with("## ")) {
      flush();
      out.push_back({std::string(line), {}});
    }
    before = line;
  }
  flush();
  return out;
}

// ---- what each section needs ------------------------------------------------------

struct Spec {
  std::string heading = {};  // how the section's heading begins
  // README text and what the test puts there ({dir}: the folder, {bin}:
  // the stand-ins' folder), in every command of the section.
  std::vector<std::pair<std::string, std::string>> placeholders = {};
  std::vector<std::string> env = {};  // NAME=VALUE, {dir} and {bin} as above
  // Commands that serve until stopped, by how they begin: each gets a free
  // port (its "--port N" replaced, or "--port P" added) and must answer on
  // it. A README port here is that port in the section's other commands.
  std::vector<std::string> servers = {};
  std::string readme_port = {};
  // Commands that run until stopped without a port: alive after a second.
  std::vector<std::string> daemons = {};
  // Statuses the README allows, by how a command begins; 0 otherwise.
  std::vector<std::pair<std::string, std::set<int>>> statuses = {};
  // Text a command prints, by how it begins.
  std::vector<std::pair<std::string, std::string>> prints = {};
  std::vector<std::string> files = {};  // made by the section ({dir}, {home})
  bool paste_server = false;       // `make run`'s server, 127.0.0.1:8090 its port
  bool private_link = false;       // in a network namespace of its own
  std::vector<std::string> needs = {};  // programs the section's commands run
  std::function<void(const fs::path& dir)> setup = {};
};

void PrintTo(const Spec& s, std::ostream* os) { *os << s.heading; }

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool begins(const std::string& cmd, const std::string& prefix) { return cmd.starts_with(prefix); }

// A command with its "--port N" set to port, or "--port port" added.
std::string on_port(std::string cmd, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (auto at = cmd.find("--port "); at != std::string::npos) {
    std::size_t end = cmd.find(' ', at + 7);
    cmd.replace(at + 7, (end == std::string::npos ? cmd.size() : end) - (at + 7), p);
    return cmd;
  }
  return cmd + " --port " + p;
}

// The state `make run` starts the server with, under the folder's var/.
std::vector<std::string> make_run_env(const fs::path& var, std::uint16_t port) {
  std::vector<std::string> env = {"BIND_ADDR=127.0.0.1:" + std::to_string(port), "PASTE_BLOCK_POOL=off",
                                  "QUILLORY_LOG=warn", "TILES_DIR="};
  for (const char* sub : {"spool", "home", "ipfs", "textdex"}) fs::create_directories(var / sub);
  const std::pair<const char*, const char*> dirs[] = {
      {"UUCP_SPOOL", "spool"}, {"QUILLORY_STATE_DIR", ""}, {"MESH_DATA_DIR", "home"}, {"IPFS_PATH", "ipfs"},
      {"TEXTDEX_INDEX_DIR", "textdex"}, {"QR_STATE_DIR", "qr"}, {"IPFS_DOWNLOAD_DIR", "ipfs-downloads"},
      {"PRIORITY_DIR", "priority"}, {"JOLV_TASKS_DIR", "tasks"}, {"HARBORD_REGISTRY", "ports/ports.json"},
      {"HARBORD_ASSIGNMENTS", "ports/assignments.json"}};
  for (const auto& [name, sub] : dirs) env.push_back(std::string(name) + "=" + (var / sub).string());
  return env;
}

class ReadmeLive : public ::testing::TestWithParam<Spec> {};

TEST_P(ReadmeLive, EveryCommandOfTheSectionRunsAsWritten) {
  const Spec& spec = GetParam();
  for (const auto& n : spec.needs)
    if (!qy::testing::on_path(n)) GTEST_SKIP() << "needs " << n << " on PATH";
  const Section* section = nullptr;
  const auto sections = readme_sections();
  for (const auto& s : sections)
    if (s.heading.starts_with(spec.heading)) section = &s;
  ASSERT_TRUE(section) << spec.heading << " is not in README.md";
  ASSERT_FALSE(section->commands.empty()) << spec.heading << " holds no command";

  qy::testing::TempDir dir("first-run-readme");
  const fs::path home = dir.path() / "home";
  const fs::path logs = home / "ql";
  fs::create_directories(logs);
  fs::create_directories(home / "tmp");
  fs::create_directories(dir.path() / "var");
  fs::create_directory_symlink(QL_BINARY_DIR, dir.path() / "build");
  fs::create_directory_symlink(fs::path(QL_SOURCE_DIR) / "tools", dir.path() / "tools");
  qy::testing::FakeBin bin;
  using qy::testing::FakeProgram;
  using qy::testing::FakeReply;
  bin.add("pipelight", FakeProgram().otherwise(FakeReply().prints("[]\n")));
  bin.add("tarquel-planner", FakeProgram().otherwise(FakeReply().prints("{}\n")));
  bin.add("tmux", FakeProgram().otherwise(FakeReply()));
  bin.add("xdg-open", FakeProgram().otherwise(FakeReply()));
  bin.add("cargo", FakeProgram().otherwise(FakeReply().writes_file("target/release/hello", "#!/bin/sh\n")));
  if (spec.setup) spec.setup(dir.path());
  auto fill = [&](std::string text) {
    text = replaced(std::move(text), "{dir}", dir.path().string());
    text = replaced(std::move(text), "{home}", home.string());
    return replaced(std::move(text), "{bin}", bin.dir().string());
  };

  std::optional<qy::testing::Child> paste;
  std::vector<std::pair<std::string, std::string>> ports;  // README address, the test's
  if (spec.paste_server) {
    const std::uint16_t port = qy::testing::free_port();
    qy::testing::SpawnOptions opts;
    opts.env = make_run_env(dir.path() / "var", port);
    opts.env.push_back("HOME=" + home.string());
    opts.working_dir = dir.path() / "var";
    opts.output_file = logs / "quillory.log";
    auto started = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
    ASSERT_TRUE(started) << started.error() << qy::testing::slurp(logs / "quillory.log");
    paste = std::move(*started);
    ports.emplace_back("127.0.0.1:8090", "127.0.0.1:" + std::to_string(port));
  }

  // One script: the servers in the background, each other command in turn,
  // each status on a line of its own.
  std::ostringstream script;
  script << "ql_status=" << qy::text::shell_quote((logs / "status").string()) << "\n"
         << "ql_up() { n=0; until curl --noproxy '*' -s -o /dev/null \"http://127.0.0.1:$1/\"; do n=$((n + 1)); "
            "[ $n -gt 150 ] && return 1; sleep 0.1; done; }\n";
  std::vector<std::string> shown;  // each command as run
  std::map<std::size_t, std::uint16_t> served;
  std::string readme_to;
  for (std::size_t k = 0; k < section->commands.size(); ++k) {
    const std::string& written = section->commands[k];
    std::string cmd = written;
    for (const auto& [from, to] : spec.placeholders) cmd = replaced(cmd, from, fill(to));
    const std::string log = qy::text::shell_quote((logs / (std::to_string(k) + ".log")).string());
    bool server = false, daemon = false;
    for (const auto& s : spec.servers) server = server || begins(written, s);
    for (const auto& s : spec.daemons) daemon = daemon || begins(written, s);
    if (server) {
      const std::uint16_t port = qy::testing::free_port();
      served[k] = port;
      cmd = on_port(cmd, port);
      if (!spec.readme_port.empty()) readme_to = "127.0.0.1:" + std::to_string(port);
      script << cmd << " >" << log << " 2>&1 </dev/null &\n"
             << "if ql_up " << port << "; then echo '" << k << " up' >>\"$ql_status\"; else echo '" << k
             << " down' >>\"$ql_status\"; fi\n";
    } else if (daemon) {
      script << cmd << " >" << log << " 2>&1 </dev/null &\n"
             << "ql_pid=$!; sleep 1; if kill -0 $ql_pid 2>/dev/null; then echo '" << k
             << " up' >>\"$ql_status\"; else echo '" << k << " down' >>\"$ql_status\"; fi\n";
    } else {
      script << "{ " << cmd << "\n} >" << log << " 2>&1 </dev/null; echo \"" << k << " $?\" >>\"$ql_status\"\n";
    }
    shown.push_back(cmd);
  }
  std::string text = script.str();
  for (const auto& [from, to] : ports) text = replaced(text, from, to);
  if (!spec.readme_port.empty()) text = replaced(text, "127.0.0.1:" + spec.readme_port, readme_to);
  qy::testing::put(logs / "script.sh", text);

  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(dir.path())) before.insert(e.path().filename().string());

  std::optional<qy::testing::NetNamespace> ns;
  if (spec.private_link) {
    auto made = qy::testing::NetNamespace::create({.hostname = "box", .veths = {{}}});
    QY_SKIP_UNLESS_NETNS(made);
    ns = std::move(*made);
  }
  qy::proc::Command cmd = ns ? ns->command("/bin/sh", {(logs / "script.sh").string()})
                             : qy::proc::Command("/bin/sh", {(logs / "script.sh").string()});
  cmd.cwd = dir.path();
  cmd.env.set("HOME", home.string()).set("TMPDIR", (home / "tmp").string()).set("PATH", bin.path_env().substr(5));
  cmd.env.unset("XDG_STATE_HOME").unset("XDG_CONFIG_HOME").unset("TMUX");
  for (const auto& e : spec.env) {
    const std::string kv = fill(e);
    cmd.env.set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
  }
  qy::proc::RunOptions opts;
  opts.timeout = 180s;
  auto ran = qy::proc::run(cmd, opts);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(ran->timed_out) << "the section ran past 180 s";
  if (paste) paste->stop();

  std::map<std::size_t, std::string> outcome;
  std::istringstream status(qy::testing::slurp(logs / "status"));
  for (std::string line; std::getline(status, line);) {
    auto blank = line.find(' ');
    outcome[std::stoul(line.substr(0, blank))] = line.substr(blank + 1);
  }
  for (std::size_t k = 0; k < section->commands.size(); ++k) {
    const std::string& written = section->commands[k];
    SCOPED_TRACE(shown[k]);
    const std::string log = qy::testing::slurp(logs / (std::to_string(k) + ".log"));
    ASSERT_TRUE(outcome.count(k)) << "did not run";
    if (served.count(k) || outcome[k] == "up" || outcome[k] == "down") {
      EXPECT_EQ(outcome[k], "up") << log;
      continue;
    }
    std::set<int> allowed = {0};
    for (const auto& [prefix, set] : spec.statuses)
      if (begins(written, prefix)) allowed = set;
    const int code = std::stoi(outcome[k]);
    EXPECT_TRUE(allowed.count(code)) << "status " << code << "\n" << log;
    for (const auto& [prefix, want] : spec.prints)
      if (begins(written, prefix)) {
        EXPECT_NE(log.find(want), std::string::npos) << log;
      }
  }
  for (const auto& f : spec.files) EXPECT_TRUE(fs::exists(fill(f))) << fill(f) << " was not made";
  // The checkout's own folder keeps nothing new but what var/ holds.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(before.count(e.path().filename().string())) << e.path().filename() << " was left in the checkout";
}

// A pack in the folder's own .git, as in a checkout.
void git_checkout(const fs::path& dir) {
  auto git = [&](std::vector<std::string> args) {
    qy::proc::Command c("git", std::move(args));
    c.search_path = true;
    c.cwd = dir;
    c.env.set("GIT_CONFIG_GLOBAL", "/dev/null").set("GIT_CONFIG_NOSYSTEM", "1");
    auto r = qy::proc::run(c);
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err.bytes : r.error());
  };
  qy::testing::put(dir / "notes.md", "a needle in the notes\n");
  git({"init", "-q"});
  git({"add", "notes.md"});
  git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "notes"});
  git({"gc", "-q"});
  fs::remove(dir / "notes.md");
}

const Spec kSpecs[] = {
    {.heading = "## First paste in a minute",
     .prints = {{"curl -s http://127.0.0.1:8090/raw/", "my first paste"}},
     .paste_server = true,
     .needs = {"curl", "jq"}},
    {.heading = "## Reading a git pack with bundlor",
     .prints = {{"build/tools/bundlor/bundlor verify", "ok        every object hashes to its id"},
                {"build/tools/bundlor/bundlor grep needle", "1 objects contain \"needle\""}},
     .needs = {"git"},
     .setup = git_checkout},
    {.heading = "## Build tools: forgewen and hoardel",
     .prints = {{"build/tools/forgewen/forgewen", "flurn build complete: 1 crate built"}},
     .files = {"{dir}/var/hoardel/blobs", "{dir}/var/forgewen/build-events.jsonl", "{dir}/var/forgewen/crate-states.json"},
     .setup =
         [](const fs::path& dir) {
           fs::create_directories(dir / "path/to/workspace/hello/src");
           qy::testing::put(dir / "path/to/workspace/hello/Cargo.toml", "[package]\nname = \"hello\"\n");
           qy::testing::put(dir / "path/to/workspace/hello/src/main.rs", "fn main() {}\n");
         }},
    // probewatch counts only with kprobes and the rights to load them: 3
    // when the kernel has none, 1 when the rights are missing.
    {.heading = "## Process watchers: snapwell and probewatch",
     .statuses = {{"build/tools/probewatch/probewatch", {0, 1, 3}}},
     .files = {"{dir}/var/out.jsonl"}},
    {.heading = "## Running the launch dashboard brightwick", .servers = {"build/brightwick/brightwick"}},
    {.heading = "## Task operations manager (drovemark)", .servers = {"build/drovemark/drovemark"}},
    {.heading = "## The onboarding service harrowell",
     .placeholders = {{"GITHUB_TOKEN=…", "GITHUB_TOKEN="}},
     .servers = {"GITHUB_TOKEN=… build/harrowell/harrowell serve", "ONBOARD_PASTE_TOKEN_FILE="},
     .prints = {{"build/harrowell/harrowell status", "\"status\": \"up\""}},
     .files = {"{home}/.config/harrowell/paste-token"},
     .paste_server = true,
     .needs = {"curl", "jq"}},
    {.heading = "## The tile service (tessoran)", .servers = {"build/tessoran/tessoran serve"}},
    {.heading = "## The QR chunk chain worker",
     .servers = {"build/catenox/catenox serve"},
     .prints = {{"jq", "\"ok\": true"}},
     .files = {"{dir}/var/split.json", "{dir}/var/qr/events.jsonl"},
     .needs = {"curl", "jq"}},
    {.heading = "## The pipeline front lumbrel",
     .placeholders = {{"/path/to/pipelight", "{bin}/pipelight"}},
     .env = {"JOLV_TILE_PUBLISH_TOKEN=deploy-token"},
     .servers = {"build/lumbrel/lumbrel"},
     .readme_port = "8091",
     .needs = {"curl"},
     .setup =
         [](const fs::path& dir) {
           fs::create_directories(dir / "path/to/repo");
           qy::testing::put(dir / "path/to/repo/pipelight.toml", "[[pipelines]]\nname = \"build\"\n");
         }},
    {.heading = "## The planner board aimwright",
     .placeholders = {{"/path/to/tarquel-planner", "{bin}/tarquel-planner"}},
     .servers = {"build/aimwright/aimwright"}},
    {.heading = "## The proof service marrowcap", .servers = {"LAUNCH_DIALOG_TOKEN="}},
    {.heading = "## Proof build worker (provenor)", .servers = {"build/provenor/provenor"}},
    {.heading = "## The findings dashboard scrutel", .servers = {"build/scrutel/scrutel"}},
    {.heading = "## Announcing the port registry over mDNS",
     .placeholders = {{"/etc/harbord/ports.json", "{dir}/home/ports.json"}},
     .daemons = {"build/plugins/beaconet/beaconet announce"},
     .prints = {{"build/plugins/beaconet/beaconet browse", "found 1 instance(s) of _ipfs-gw._tcp"}},
     .private_link = true,
     .setup =
         [](const fs::path& dir) {
           qy::testing::put(dir / "home/ports.json",
                            R"({"allocations":[{"name":"gw","port":8080,"mdns":{"type":"_ipfs-gw._tcp"}}]})");
         }},
};

INSTANTIATE_TEST_SUITE_P(Sections, ReadmeLive, ::testing::ValuesIn(kSpecs),
                         [](const ::testing::TestParamInfo<Spec>& info) {
                           std::string name;
                           for (char c : info.param.heading.substr(3))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Every section from the first paste on whose code blocks hold commands is
// one of the rows above, so a new command is run too.
TEST(ReadmeLiveSections, EverySectionWithCommandsIsRun) {
  bool counted = false;
  for (const auto& s : readme_sections()) {
    if (s.heading.starts_with("## First paste")) counted = true;
    if (s.heading.starts_with("## What it does not do yet")) counted = false;
    if (!counted || s.commands.empty()) continue;
    bool listed = false;
    for (const auto& spec : kSpecs) listed = listed || s.heading.starts_with(spec.heading);
    EXPECT_TRUE(listed) << s.heading << " has commands but no row: " << qy::text::join(s.commands, "\n");
  }
}

}  // namespace
