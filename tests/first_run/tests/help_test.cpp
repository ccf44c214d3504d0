// Every built program answers -h and --help with its usage: status 0, the
// text on standard output, nothing on standard error, and nothing created
// or changed in the folder it ran in or in its home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> programs() {
  std::vector<std::string> out;
  std::string_view all = QL_PROGRAMS;
  while (!all.empty()) {
    auto colon = all.find(':');
    out.emplace_back(all.substr(0, colon));
    all = colon == std::string_view::npos ? std::string_view() : all.substr(colon + 1);
  }
  return out;
}

// Every entry below root with its kind, size and modification time.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[fs::relative(it->path(), root).string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
                                                   " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                                   std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

TEST(FirstRun, HelpAnswersWithTheUsageAndTouchesNothing) {
  const auto list = programs();
  ASSERT_EQ(list.size(), 20u);
  for (const auto& program : list) {
    // Alone, and after the words a start command would carry.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--port", "1", "--help"}}) {
      SCOPED_TRACE(fs::path(program).filename().string() + " " + qy::text::join(args, " "));
      qy::testing::TempDir dir("first-run-help");
      fs::create_directories(dir.path() / "home");
      qy::testing::put(dir.path() / "home" / "keep", "x");
      const auto before = tree_of(dir.path());
      qy::proc::Command cmd(program, args);
      cmd.cwd = dir.path();
      cmd.env.set("HOME", (dir.path() / "home").string());
      qy::proc::RunOptions opts;
      opts.timeout = std::chrono::seconds(20);
      auto r = qy::proc::run(cmd, opts);
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->timed_out);
      EXPECT_EQ(r->status.code, std::optional<int>(0)) << r->err.bytes;
      EXPECT_EQ(r->err.bytes, "");
      // The usage names its program.
      EXPECT_NE(r->out.bytes.find(fs::path(program).filename().string()), std::string::npos) << r->out.bytes;
      EXPECT_EQ(tree_of(dir.path()), before);
    }
  }
}

}  // namespace
