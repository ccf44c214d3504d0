// The state report and the inventory reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/herdlet/tests/herdlet_fixture.hpp"

namespace {

using herdlet_test::FakeReply;
using herdlet_test::Herdlet;
namespace kit = qy::plugin::kit;

// 2026-01-02T03:04:05Z
void set_mtime(const std::string& path) {
  // The first entry is the access time and the second the modification time. Whole seconds are
  // enough, since the report prints no fractions.
  struct timespec times[2] = {{1767323045, 0}, {1767323045, 0}};
  // ASSERT_ macros need a function that returns void. On failure only this helper is left, and the
  // test is marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(Herdlet, StateWithNothingInstalled) {
  keys["binary"] = path("absent/wrangler");
  // The fake stands before any real sudo on PATH, so "sudo_ok" does not depend on the rights of
  // the user who runs the tests.
  bin.add("sudo", FakeReply().exits(1));
  const std::string answer = herdlet::json_state(config());
  // The expected text stops right before the value of "bpf_object_exists", which depends on the
  // machine; the end of the answer is compared separately. For an absent binary, "modified" is an
  // empty string while "version" is null.
  const std::string expected =
      R"({"ok":false,"plugin":{"name":"wrangler","version":"0.1.0"},"binary":{"path":)" + kit::q(path("absent/wrangler")) +
      R"(,"exists":false,"bytes":0,"modified":"","version":null},"old_binary":{"path":)" +
      kit::q(path("absent/wrangler-old")) +
      R"(,"exists":false,"bytes":0,"version":null,"source":"upstream 7f900bf"},"repo":)" + kit::q(repo) +
      R"(,"config":{"path":)" + kit::q(repo + "/wrangler.deploy.toml") +
      R"(,"exists":true},"auth":{"env_token":false,"sops_registry":)" + kit::q(path("absent/registry.sops.yaml")) +
      R"(,"sops_available":false,"token_source":"none"},"corpus":{"path":)" + kit::q(path("corpus/inventory.json")) +
      R"(,"exists":false,"bytes":0,"generated_at":null,"counts":null,"mirrors":)" + kit::q(path("corpus/mirrors")) +
      R"(,"mirror_policy":"on-demand","refresh_script":)" + kit::q(path("absent/refresh.py")) +
      R"(,"refresh_script_exists":false,"compare_script":)" + kit::q(path("absent/compare.py")) +
      R"(,"compare_script_exists":false},"vantre":{"probewatch":)" + kit::q(path("absent/probewatch")) +
      R"(,"probewatch_exists":false,"bpf_object":)" + kit::q(herdlet::bpf_object_path()) + R"(,"bpf_object_exists":)";
  // This has to be an ASSERT: a far too short answer would make size() - 17 below wrap around and
  // substr throw. The 17 is the length of the closing text, "sudo_ok":false}} with its quotes.
  ASSERT_EQ(answer.substr(0, expected.size()), expected) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 17), R"("sudo_ok":false}})");
  // The registry is not a file: sops is not asked; the old binary is absent: not run.
  EXPECT_TRUE(bin.calls("sops").empty());
  // With -n sudo fails instead of asking for a password, so the report cannot hang at a prompt.
  EXPECT_EQ(bin.calls("sudo").at(0).args(), (std::vector<std::string>{"-n", "true"}));
  EXPECT_TRUE(bin.calls("wrangler-old").empty());
}

TEST_F(Herdlet, StateWithEverythingInstalled) {
  // The tool was written in SetUp; its time is set afterwards so that "modified" has a known
  // value.
  set_mtime(tool);
  std::string old = bin.add("wrangler-old", qy::testing::fake_workers_tool("wrangler 1.6.0"));
  keys["old_binary"] = old;
  keys["sops_registry"] = path("reg.sops.yaml");
  // Any file will do as the registry, because the report does not decrypt it.
  herdlet_test::touch(path("reg.sops.yaml"));
  keys["corpus"] = std::string(HERDLET_FIXTURES) + "/inventory.json";
  keys["refresh_script"] = std::string(HERDLET_FIXTURES) + "/refresh.py";
  keys["compare_script"] = std::string(HERDLET_FIXTURES) + "/compare.py";
  keys["probewatch"] = tool;
  bin.add("sudo", FakeReply());
  std::string answer = herdlet::json_state(config());
  auto size = [](const std::string& p) { return std::to_string(std::filesystem::file_size(p)); };
  // Sizes are read from the files, as the fakes have no fixed length. Counts keep the spelling
  // they have in the inventory, such as 2.0, and "mirrors" is the directory next to the inventory.
  const std::string expected =
      R"({"ok":true,"plugin":{"name":"wrangler","version":"0.1.0"},"binary":{"path":)" + kit::q(tool) +
      R"(,"exists":true,"bytes":)" + size(tool) +
      R"(,"modified":"2026-01-02T03:04:05Z","version":"wrangler 1.19.13"},"old_binary":{"path":)" + kit::q(old) +
      R"(,"exists":true,"bytes":)" + size(old) + R"(,"version":"wrangler 1.6.0","source":"upstream 7f900bf"},"repo":)" +
      kit::q(repo) + R"(,"config":{"path":)" + kit::q(repo + "/wrangler.deploy.toml") +
      R"(,"exists":true},"auth":{"env_token":false,"sops_registry":)" + kit::q(path("reg.sops.yaml")) +
      R"(,"sops_available":true,"token_source":"sops"},"corpus":{"path":)" + kit::q(keys["corpus"]) +
      R"(,"exists":true,"bytes":)" + size(keys["corpus"]) +
      R"(,"generated_at":"2026-12-30T08:00:00Z","counts":{"forks":5,"fork_branches":null,"upstream_branches":3,"branches":8,"tags":2.0,"archived_forks":1,"fork_errors":null},"mirrors":)" +
      kit::q(std::string(HERDLET_FIXTURES) + "/mirrors") + R"(,"mirror_policy":"on-demand","refresh_script":)" +
      kit::q(keys["refresh_script"]) + R"(,"refresh_script_exists":true,"compare_script":)" +
      kit::q(keys["compare_script"]) + R"(,"compare_script_exists":true},"vantre":{"probewatch":)" + kit::q(tool) +
      R"(,"probewatch_exists":true,"bpf_object":)";
  ASSERT_EQ(answer.substr(0, expected.size()), expected) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 16), R"("sudo_ok":true}})");
  // Asking for the version is enough to call sops available, so the first call is not a
  // decryption.
  EXPECT_EQ(bin.calls("sops").at(0).args(), std::vector<std::string>{"--version"});
  EXPECT_EQ(bin.calls("wrangler-old").at(0).args(), std::vector<std::string>{"--version"});

  // An environment token wins; sops that fails is not available.
  bin.add("sops", qy::testing::fake_sops(false));
  answer = herdlet::json_state(config());
  EXPECT_NE(answer.find(R"("sops_available":false,"token_source":"none")"), std::string::npos) << answer;
  env.set("CF_API_TOKEN", "state-secret");
  answer = herdlet::json_state(config());
  EXPECT_NE(answer.find(R"("auth":{"env_token":true,)"), std::string::npos);
  EXPECT_NE(answer.find(R"("token_source":"environment")"), std::string::npos);
  // The report says where a token would come from but must not contain the token itself.
  EXPECT_EQ(answer.find("state-secret"), std::string::npos);
}

TEST_F(Herdlet, StateOfOddInventories) {
  struct Case {
    std::string file;
    std::string generated, counts;
  };
  // Broken JSON and a bare null give no counts at all, while any other value, even a list, gives
  // the full set of keys with null for what is missing. Numbers keep their spelling (12.0, -0),
  // the string "5" is not taken as a number, and of two equal keys the first wins, hence "t1".
  const Case cases[] = {
      {"{oops", "null", "null"},
      {"null", "null", "null"},
      {"  [1,2]", "null",
       R"({"forks":null,"fork_branches":null,"upstream_branches":null,"branches":null,"tags":null,"archived_forks":null,"fork_errors":null})"},
      {R"({"generated_at":5,"counts":{"forks":"5","branches":12.0,"fork_errors":-0}})", "null",
       R"({"forks":null,"fork_branches":null,"upstream_branches":null,"branches":12.0,"tags":null,"archived_forks":null,"fork_errors":-0})"},
      {R"({"counts":"many","generated_at":"t1","generated_at":"t2"})", R"("t1")",
       R"({"forks":null,"fork_branches":null,"upstream_branches":null,"branches":null,"tags":null,"archived_forks":null,"fork_errors":null})"},
  };
  for (const auto& c : cases) {
    herdlet_test::touch(path("corpus/inventory.json"), c.file);
    std::string answer = herdlet::json_state(config());
    // The size is that of the file on disk, so it is right even when the content cannot be parsed.
    EXPECT_NE(answer.find(R"("exists":true,"bytes":)" + std::to_string(c.file.size()) + R"(,"generated_at":)" +
                          c.generated + R"(,"counts":)" + c.counts + R"(,"mirrors":)"),
              std::string::npos)
        << c.file << "\n"
        << answer;
  }
}

TEST(HerdletState, MirrorRoots) {
  struct Case {
    std::string corpus, mirrors;
  };
  // The last component is replaced by "mirrors": "/a/b/inv.json" gives "/a/b/mirrors". Closing
  // slashes do not count, so "/a/b/" gives "/a/mirrors", and doubled ones are merged. A path with
  // no last component, "/" or "", gives "./mirrors", unlike a bare file name, which gives
  // "mirrors".
  const Case cases[] = {
      {"inventory.json", "mirrors"}, {"/inventory.json", "/mirrors"}, {"/", "./mirrors"},
      {"", "./mirrors"},             {"/a/b/inv.json", "/a/b/mirrors"}, {"a/inv.json", "a/mirrors"},
      {"/a//inv.json", "/a/mirrors"}, {"/a/b/", "/a/mirrors"},
  };
  for (const auto& c : cases) EXPECT_EQ(herdlet::mirror_root(c.corpus), c.mirrors) << c.corpus;
}

TEST_F(Herdlet, InventoryReadErrors) {
  const std::string inv = path("corpus/inventory.json");
  // Each call goes through dispatch again, so it has to see the file as it is at that moment.
  auto forks = [&] { return call("wrangler_forks", "{}"); };
  auto error = [](const std::string& m) { return R"({"ok":false,"error":)" + kit::q(m) + "}"; };
  EXPECT_EQ(forks(), error("corpus unreadable " + inv + ": No such file or directory (os error 2)"));
  // A directory in place of the inventory can be found but not read as a file, so the error
  // differs from that of an absent one.
  std::filesystem::create_directories(inv);
  EXPECT_EQ(forks(), error("corpus unreadable " + inv + ": Is a directory (os error 21)"));
  // The empty directory has to go, or the writes below could not create a file of that name.
  std::filesystem::remove(inv);
  // A bare null is valid JSON but is refused with the same message. The last text has its fault
  // after a complete entry, which shows that an answer is not built from the good part alone.
  for (const char* bad : {"null", " null ", "", "{", "[1,,]", R"({"forks":[{"a":1},]x})"}) {
    herdlet_test::touch(inv, bad);
    EXPECT_EQ(forks(), error("corpus is not valid JSON: " + inv)) << bad;
  }
  // The JSON around the bad byte is well formed, so this message can only come from the check of
  // the encoding.
  herdlet_test::touch(inv, "{\"generated_at\":\"\xff\"}");
  EXPECT_EQ(forks(), error("corpus unreadable " + inv + ": stream did not contain valid UTF-8"));
  // A sparse file one byte over the cap.
  {
    int fd = ::open(inv.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // The cap is 256 << 20 = 268435456 bytes and the file gets 268435457. Setting the length
    // writes no data, so the test needs hardly any disk space.
    ASSERT_EQ(::ftruncate(fd, (256 << 20) + 1), 0);
    ::close(fd);
  }
  EXPECT_EQ(forks(), error("corpus inventory over 256 MiB"));
  // The same oversized file does not stop the state report: only the values read from the
  // inventory become null.
  EXPECT_NE(herdlet::json_state(config()).find(R"("generated_at":null,"counts":null)"), std::string::npos);
}

}  // namespace
