// Git working trees for the git mount tests: real repositories made by the
// git program in a temporary folder, and the settings that point the
// process-wide git mount cache at them (its file, the configuration).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/text/escape.hpp"
#include "server/search/git_mount.hpp"
#include "tests/support/support.hpp"

namespace quillory::search::testing {

class GitWorld {
 public:
  GitWorld() : dir_("quillory-git") {
    env_.set("UUCP_SPOOL", path());
    env_.set("SEARCH_CONFIG", path() + "/search-config.json");
    env_.set("GIT_MOUNT_CACHE", path() + "/git_mount_cache.jsonl");
    env_.set("GIT_MOUNTS", path() + "/none");
    env_.set("SEARCH_DIRS", path() + "/none");
    env_.set("JOLV_CHAT_LOGS", "");
    env_.unset("GIT_MOUNT_MAX_FILES");
    env_.unset("GIT_MOUNT_MAX_DIRS");
    env_.unset("BASE_PATH");
    git_mount::set_clocks_for_tests(nullptr, nullptr);
    git_mount::reset_for_tests();
  }
  ~GitWorld() {
    git_mount::set_clocks_for_tests(nullptr, nullptr);
    git_mount::reset_for_tests();
  }
  std::string path() const { return dir_.path().string(); }
  qy::testing::ScopedEnv& env() { return env_; }

  // A repository with one commit holding the given files.
  std::string repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string r = path() + "/" + name;
    std::filesystem::create_directories(r);
    git(r, "init -q -b main");
    for (const auto& [rel, body] : files) write(r + "/" + rel, body);
    git(r, "add -A");
    git(r, "commit -q -m init");
    return r;
  }
  static void write(const std::string& file, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << body;
  }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs git in dir; aborts the test program on failure.
  static void git(const std::string& dir, const std::string& args) {
    const std::string cmd = "git -C " + qy::text::shell_quote(dir) +
                            " -c user.email=t@example.invalid -c user.name=t -c commit.gpgsign=false " + args +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  static std::string git_out(const std::string& dir, const std::string& args) {
    const std::string out = dir + ".git-out";
    git(dir, args + " > " + qy::text::shell_quote(out) + " 2>/dev/null; true");
    return read(out);
  }
  // Mounts these roots in the process-wide cache (as the configuration
  // would) and forgets the cache so the next get_cache reads them.
  void mount(const std::vector<std::string>& roots) {
    std::string v;
    for (const auto& r : roots) v += (v.empty() ? "" : ":") + r;
    env_.set("GIT_MOUNTS", v);
    git_mount::reset_for_tests();
  }

 private:
  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
};

}  // namespace quillory::search::testing
