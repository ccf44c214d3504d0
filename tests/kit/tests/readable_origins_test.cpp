// Which web pages may read aimwright's and marrowcap's answers, each started
// as built with its allowed-hosts variable listing one name: the paste
// server's pages at its default address and the listed name's get their
// origin echoed (with Vary: Origin), any other origin, another port of this
// host included, gets no access-control-allow-origin at all.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/client.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::FakeBin;
using qy::testing::FakeReply;
using qy::testing::Path;

struct Program {
  const char* name;
  const char* path;
  const char* setting;  // its allowed-hosts variable
  std::vector<const char*> routes;
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(const Path&, FakeBin&, std::uint16_t)>
      launch;  // arguments and environment
};

const std::vector<Program>& programs() {
  static const std::vector<Program> table = {
      {"aimwright", KIT_AIMWRIGHT, "PLANNER_TILE_ALLOWED_HOSTS", {"/api/health", "/api/state", "/dashboard", "/nothing"},
       [](const Path& dir, FakeBin& bin, std::uint16_t port) {
         return std::pair{std::vector<std::string>{"--port", std::to_string(port), "--planner",
                                                   bin.add("planner", FakeReply().prints("Done:\n")), "--planner-dir",
                                                   dir.string()},
                          std::vector<std::string>{}};
       }},
      {"marrowcap", KIT_MARROWCAP, "MARROWCAP_ALLOWED_HOSTS", {"/api/health", "/api/checks", "/dashboard", "/nothing"},
       [](const Path& dir, FakeBin&, std::uint16_t port) {
         return std::pair{std::vector<std::string>{"--port", std::to_string(port), "--bind", "127.0.0.1"},
                          std::vector<std::string>{"HOME=" + dir.string(),
                                                   "LIRROW_REGISTRY=" + (dir / "registry.json").string(),
                                                   "VESPRIL_BROWSER=" + (dir / "no-browser").string()}};
       }},
  };
  return table;
}

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class ReadableOrigins : public ::testing::TestWithParam<Program> {};

TEST_P(ReadableOrigins, OnlyThePasteServersPagesAndListedOriginsMayRead) {
  const Program& p = GetParam();
  qy::testing::TempDir dir("kit-origins");
  FakeBin bin;
  const std::uint16_t port = qy::testing::free_port();
  auto [args, env] = p.launch(dir.path(), bin, port);
  qy::testing::SpawnOptions opts;
  opts.env = env;
  opts.env.push_back(std::string(p.setting) + "=dash.example");
  opts.output_file = dir.path() / "output.txt";
  auto child = qy::testing::Child::start(p.path, args, port, opts);
  ASSERT_TRUE(child) << child.error();

  struct Case {
    std::string origin;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"http://evil.example", false},
      {"https://dash.example.evil.example", false},
      {"null", false},
      // Another program on this host is a stranger; the paste server's pages,
      // whose cards call these programs, are not.
      {"http://127.0.0.1:5173", false},
      {"http://localhost", false},
      {"http://[::1]:8080", false},
      {"http://127.0.0.1:8090", true},
      {"http://localhost:8090", true},
      {"https://dash.example", true},
      {"http://dash.example:8443", true},
  };
  for (const char* route : p.routes) {
    for (const auto& c : cases) {
      qy::http::ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + route;
      req.headers = {{"Origin", c.origin}};
      auto r = qy::http::Client().send(req);
      ASSERT_TRUE(r) << route << ": " << r.error().message;
      EXPECT_EQ(r->header("access-control-allow-origin").value_or("(none)"), c.readable ? c.origin : "(none)")
          << route << " " << c.origin;
      EXPECT_EQ(r->header("vary").value_or(""), "Origin") << route << " " << c.origin;
    }
    // No Origin, no cross-origin field.
    auto plain = qy::http::Client().get("http://127.0.0.1:" + std::to_string(port) + route);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->header("access-control-allow-origin")) << route;
  }
  EXPECT_TRUE(child->running()) << qy::testing::slurp(dir.path() / "output.txt");
}

INSTANTIATE_TEST_SUITE_P(PlannerAndProof, ReadableOrigins, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

}  // namespace
