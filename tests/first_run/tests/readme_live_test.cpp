// Each satellite's start command as the README writes it, run by the shell
// from a fresh folder (build/ and tools/ of this checkout linked in) with a
// home of its own, stand-ins for the outside programs this machine lacks,
// and a free port added at the end; the first answer is what a new user
// would see.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/http/client.hpp"
#include "lib/text/text.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;

// The README's command that begins with `start`: its line and the lines it
// continues onto with a trailing backslash, comments dropped.
std::string readme_command(std::string_view start) {
  const std::string readme = qy::testing::slurp(fs::path(QL_SOURCE_DIR) / "README.md");
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= readme.size();) {
    std::size_t end = std::min(readme.find('\n', at), readme.size());
    lines.push_back(std::string_view(readme).substr(at, end - at));
    at = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!qy::text::trim(lines[i]).starts_with(start)) continue;
    std::string cmd;
    for (std::size_t j = i; j < lines.size(); ++j) {
      std::string line(qy::text::trim(lines[j]));
      const bool more = line.ends_with('\\');
      if (more) line.pop_back();
      if (auto hash = line.find(" #"); hash != std::string::npos) line.erase(hash);
      cmd += std::string(qy::text::trim(line)) + " ";
      if (!more) break;
    }
    return std::string(qy::text::trim(cmd));
  }
  return {};
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Row {
  std::string name;
  std::string start;  // how the command begins in the README
  // Placeholders of the README and the stand-in they become ({bin} is the
  // stand-ins' folder).
  std::vector<std::pair<std::string, std::string>> placeholders;
  std::vector<std::string> env;  // NAME=VALUE; {dir} is the run's folder
  std::string probe;             // the first request
  std::string answer;            // a part of its body
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ReadmeLive : public ::testing::TestWithParam<Row> {};

TEST_P(ReadmeLive, TheStartCommandAnswers) {
  const Row& row = GetParam();
  std::string cmd = readme_command(row.start);
  ASSERT_FALSE(cmd.empty()) << row.start << " is not in README.md";

  qy::testing::TempDir dir("first-run-readme");
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  fs::create_directory_symlink(QL_BINARY_DIR, dir.path() / "build");
  fs::create_directory_symlink(fs::path(QL_SOURCE_DIR) / "tools", dir.path() / "tools");
  qy::testing::FakeBin bin;
  bin.add("pipelight", qy::testing::FakeProgram().otherwise(qy::testing::FakeReply().prints("[]\n")));
  bin.add("tarquel-planner", qy::testing::FakeProgram().otherwise(qy::testing::FakeReply().prints("{}\n")));
  // The lumbrel example's repository, relative to where it runs.
  fs::create_directories(dir.path() / "path/to/repo");
  qy::testing::put(dir.path() / "path/to/repo/pipelight.toml", "[[pipelines]]\nname = \"build\"\n");
  for (const auto& [from, to] : row.placeholders) cmd = replaced(cmd, from, replaced(to, "{bin}", bin.dir().string()));

  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.working_dir = dir.path();
  opts.env = {"HOME=" + home.string(), "TMPDIR=" + dir.path().string()};
  for (const auto& e : row.env) opts.env.push_back(replaced(e, "{dir}", dir.path().string()));
  opts.output_file = dir.path() / "output.log";
  SCOPED_TRACE(cmd);
  auto child = qy::testing::Child::start("/bin/sh", {"-c", cmd + " --port " + std::to_string(port)}, port, opts);
  ASSERT_TRUE(child) << child.error() << "\n" << qy::testing::slurp(dir.path() / "output.log");
  auto r = qy::http::Client().get(child->base_url() + row.probe);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200) << r->body;
  // JSON is compared without its blanks, written compact or pretty.
  std::string bare;
  for (char c : r->body)
    if (c != ' ' && c != '\n') bare.push_back(c);
  EXPECT_NE(bare.find(row.answer), std::string::npos) << r->body;
  child->stop();
}

const Row kRows[] = {
    {"brightwick", "build/brightwick/brightwick --context-index", {}, {}, "/flurn/zantor/health", "OK"},
    {"drovemark", "build/drovemark/drovemark --tasks-dir", {}, {}, "/", "<"},
    {"harrowell", "GITHUB_TOKEN=… build/harrowell/harrowell serve", {}, {}, "/health", "\"plugin\":\"harrowell\""},
    {"tessoran", "build/tessoran/tessoran serve", {}, {}, "/health", "\"status\":\"up\""},
    {"catenox", "build/catenox/catenox serve", {}, {"QR_STATE_DIR={dir}/qr"}, "/health", "\"plugin\":\"catenox\""},
    {"lumbrel", "build/lumbrel/lumbrel --root", {{"/path/to/pipelight", "{bin}/pipelight"}},
     {"JOLV_TILE_PUBLISH_TOKEN=tok"}, "/health", "\"pipelines\":1"},
    {"aimwright", "build/aimwright/aimwright --planner", {{"/path/to/tarquel-planner", "{bin}/tarquel-planner"}}, {},
     "/api/health", "\"status\":\"up\""},
    // Its health asks the launch dialog, which is not ours to reach; the page does not.
    {"marrowcap", "LAUNCH_DIALOG_TOKEN=… ZANTOR_BASE=", {}, {}, "/dashboard", "Lirrow"},
    {"provenor", "build/provenor/provenor --lean", {}, {}, "/health", "\"service\":\"provenor\""},
    {"scrutel", "build/scrutel/scrutel --findings", {}, {}, "/health", "\"findings\":2"},
};

INSTANTIATE_TEST_SUITE_P(Satellites, ReadmeLive, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
