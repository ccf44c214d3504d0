// The built queravel publishing into the built paste server: the tile's
// files in one of its mount folders, the reload through its guard with the
// deployment token, then the page and the data served under /tile/queravel/.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"

namespace queravel {
namespace {

namespace fs = std::filesystem;

TEST(TileLive, PublishesIntoARunningServer) {
  qy::testing::TestHome home;
  qy::testing::TempDir dir;
  // Server and program meet in this folder: the server gets it through JOLV_TILE_MOUNTS, the
  // program through --mounts.
  const fs::path mounts = dir.path() / "mounts";
  ASSERT_TRUE(qy::fs::make_dirs(mounts));
  // The program takes its root from a copy, so whatever it writes there does not touch the
  // fixtures.
  fs::copy(QUERAVEL_TILE_FIXTURES "/root", dir.path() / "root", fs::copy_options::recursive);

  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions so;
  // Starts from the test home's environment and adds the settings below. The publish token has to
  // equal the one handed to the program, or the reload is refused as in the second test.
  so.env = home.env();
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), "JOLV_TILE_MOUNTS=" + mounts.string(),
                        std::string("JOLV_TILE_PUBLISH_TOKEN=live-token"), std::string("IPFS_GATEWAYS=,"),
                        std::string("PASTE_BLOCK_POOL=off"), std::string("TILES_DIR=")})
    so.env.push_back(e);
  // The server's output goes to a file in the temporary folder, apart from the program's output
  // that is parsed below.
  so.output_file = dir.path() / "server.log";
  auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, so);
  ASSERT_TRUE(server) << server.error();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  qy::proc::Command cmd(QUERAVEL_PROGRAM, {"tile", "--mounts", mounts.string(), "--base", base, "--reload",
                                           "--date", "2026-11-24"});
  // The token travels in the environment and not among the arguments.
  cmd.env = qy::proc::Environment::only({{"QUERAVEL_ROOT", (dir.path() / "root").string()},
                                         {"JOLV_TILE_PUBLISH_TOKEN", "live-token"},
                                         {"HOME", home.root().string()}});
  qy::proc::RunOptions ro;
  ro.timeout = std::chrono::seconds(30);
  auto r = qy::proc::run(cmd, ro);
  ASSERT_TRUE(r) << r.error();
  // Both this and the check before it must stop the test, since the output is parsed as JSON next.
  ASSERT_EQ(r->status.code.value_or(-1), 0) << r->err.bytes;
  auto answer = nlohmann::json::parse(r->out.bytes);
  EXPECT_EQ(answer["reload"]["status"], 200) << r->out.bytes;
  EXPECT_EQ(answer["tile"], base + "/tile/queravel/");
  // The answer quotes the server's reply, so this makes sure that the token does not appear in
  // what the user sees.
  EXPECT_EQ(r->out.bytes.find("live-token"), std::string::npos);
  // The reply's body is a string that itself holds JSON and needs a second parse. The last
  // argument turns exceptions off, so bad text gives a discarded value instead of a throw from the
  // parser.
  auto body = nlohmann::json::parse(answer["reload"]["body"].get<std::string>(), nullptr, false);
  EXPECT_EQ(body.value("protocol", ""), "jolv-tile/1") << answer["reload"]["body"];

  qy::http::Client client;
  auto page = client.get(base + "/tile/queravel/");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  // The page is compared with the file the program wrote into the mount, which tests the serving
  // alone. The "?" keeps an unreadable file from matching an empty page.
  EXPECT_EQ(page->body, qy::fs::read_file(mounts / "queravel/index.html").value_or("?"));
  auto data = client.get(base + "/tile/queravel/queue.json");
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(data->status, 200);
  // The data is compared with the stored fixture and not with the mounted copy, so an error in
  // either the rendering or the serving is caught.
  EXPECT_EQ(data->body, qy::fs::read_file(QUERAVEL_TILE_FIXTURES "/queue.json").value_or("?"));
  EXPECT_EQ(server->stop(), 0);
}

TEST(TileLive, WithoutTheTokenTheGuardRefuses) {
  qy::testing::TestHome home;
  qy::testing::TempDir dir;
  const fs::path mounts = dir.path() / "mounts";
  ASSERT_TRUE(qy::fs::make_dirs(mounts));
  fs::copy(QUERAVEL_TILE_FIXTURES "/root", dir.path() / "root", fs::copy_options::recursive);
  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions so;
  so.env = home.env();
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), "JOLV_TILE_MOUNTS=" + mounts.string(),
                        std::string("JOLV_TILE_PUBLISH_TOKEN=live-token"), std::string("IPFS_GATEWAYS=,"),
                        std::string("PASTE_BLOCK_POOL=off"), std::string("TILES_DIR=")})
    so.env.push_back(e);
  so.output_file = dir.path() / "server.log";
  auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, so);
  ASSERT_TRUE(server) << server.error();
  // The server knows the token but this command's environment leaves it out, so the reload request
  // must be turned away.
  qy::proc::Command cmd(QUERAVEL_PROGRAM, {"tile", "--mounts", mounts.string(), "--base",
                                           "http://127.0.0.1:" + std::to_string(port), "--reload"});
  cmd.env = qy::proc::Environment::only({{"QUERAVEL_ROOT", (dir.path() / "root").string()},
                                         {"HOME", home.root().string()}});
  qy::proc::RunOptions ro;
  ro.timeout = std::chrono::seconds(30);
  auto r = qy::proc::run(cmd, ro);
  ASSERT_TRUE(r) << r.error();
  // The refusal becomes the program's own failure: status 1 and a single line that names the HTTP
  // status.
  EXPECT_EQ(r->status.code.value_or(-1), 1);
  EXPECT_EQ(r->err.bytes, "queravel tile: reload answered HTTP 401\n");
  // The tile's files are written before the reload is asked for, so a refused reload leaves them
  // in the mount folder.
  EXPECT_TRUE(fs::exists(mounts / "queravel.json"));
}

}  // namespace
}  // namespace queravel
