// The tool server inside the real program, with BASE_URL naming the program
// itself: a paste created through the tool carries the calling agent, and
// reading, browsing and the recent resource find it through the routes.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "server/app/tests/program.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class McpApp : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto port = qy::testing::free_port();
    auto child = quillory::testing::start_program(home, port, {"BASE_URL=http://127.0.0.1:" + std::to_string(port)}, log);
    ASSERT_TRUE(child) << child.error();
    server.emplace(std::move(*child));
    base = server->base_url();
    auto made = send("/api/account", R"({"name":"mcpagent","password":"mcp-agent-password"})");
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message);
    token = json::parse(made->body)["token"];
  }

  qy::http::ClientResult<qy::http::ClientResponse> send(const std::string& path, std::string body,
                                                        qy::http::HeaderPairs headers = {}) {
    qy::http::ClientRequest r;
    r.method = "POST";
    r.url = base + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.headers.emplace_back("Content-Type", "application/json");
    r.timeout = 20s;
    return qy::http::Client().send(r);
  }
  // The result (or error) member of one call.
  json rpc(const std::string& method, const json& params, qy::http::HeaderPairs headers = {}) {
    auto r = send("/mcp", json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump(),
                  std::move(headers));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    if (!r) return {};
    auto v = json::parse(r->body);
    return v.contains("result") ? v["result"] : v["error"];
  }
  json tool(const std::string& name, const json& args, qy::http::HeaderPairs headers = {}) {
    return rpc("tools/call", {{"name", name}, {"arguments", args}}, std::move(headers));
  }

  qy::testing::TestHome home;
  std::filesystem::path log = home.root() / "server.log";
  std::optional<qy::testing::Child> server;
  std::string base, token;
};

TEST_F(McpApp, ToolsWorkThroughTheProgramsOwnRoutes) {
  auto created = tool("create_paste", {{"content", "hello from the tool server\n"}, {"keywords", "alpha, beta,"},
                                       {"title", "via mcp"}},
                      {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(created["isError"], false) << created.dump();
  auto answer = json::parse(created["content"].get<std::string>());
  ASSERT_TRUE(answer.contains("id")) << answer.dump();
  const std::string id = answer["id"];

  auto got = tool("get_paste", {{"paste_id", id}});
  EXPECT_TRUE(got["content"].get<std::string>().starts_with("=== Raw Content ===\nhello from the tool server\n"))
      << got.dump();

  auto listed = json::parse(tool("browse_pastes", json::object())["content"].get<std::string>());
  ASSERT_TRUE(listed.is_array() && !listed.empty()) << listed.dump();
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["author"], "mcpagent");
  EXPECT_EQ(listed[0]["keywords"], json({"alpha", "beta"}));
  EXPECT_EQ(listed[0]["title"], "via mcp");

  auto recent = rpc("resources/read", {{"uri", "pastebin://recent"}});
  EXPECT_NE(recent["contents"][0]["text"].get<std::string>().find("\"id\": \"" + id + "\""), std::string::npos)
      << recent.dump();

  // Without the caller's credentials the paste route's refusal is the text.
  auto anonymous = tool("create_paste", {{"content", "no one"}});
  EXPECT_EQ(anonymous["isError"], true) << anonymous.dump();
  EXPECT_NE(anonymous["content"].get<std::string>().find("login required to post"), std::string::npos)
      << anonymous.dump();
}

// The reference client library (installed into the build tree by
// install-deps), unmodified, against the program: its newest release, and
// two that send no protocol version field and keep the revision through the
// session id. The dated form carries each through connect, the catalogue, a
// paste made and read back, ping and the end of the session.
struct SdkRelease {
  const char* name;
  const char* package;  // the folder under build/npm/node_modules
  const char* version;
  const char* revision;  // the revision the release asks for
};

void PrintTo(const SdkRelease& r, std::ostream* os) { *os << r.package << "@" << r.version; }

class McpSdk : public McpApp, public ::testing::WithParamInterface<SdkRelease> {};

TEST_P(McpSdk, ReferenceClientLibraryConnectsCallsAndPings) {
  const SdkRelease& release = GetParam();
  const std::string modules = QL_SOURCE_DIR "/build/npm/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/" + release.package + "/package.json")) << "run scripts/install-deps";
  qy::proc::Command node("node", {QL_SOURCE_DIR "/server/app/tests/mcp_sdk_client.js", modules, release.package, base, token});
  node.search_path = true;
  auto ran = qy::proc::run(node, {.timeout = qy::proc::deadline::call});
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->success()) << ran->out.bytes << ran->err.bytes;
  auto got = json::parse(ran->out.bytes);
  EXPECT_EQ(got["release"], release.version);
  // Only releases from the revision field on say what was agreed.
  if (got.contains("protocol")) EXPECT_EQ(got["protocol"], release.revision);
  EXPECT_TRUE(got["session"].get<std::string>().starts_with(std::string(release.revision) + ".")) << got.dump();
  EXPECT_EQ(got["server"], json::parse(R"({"name":"quillory-mcp","version":"0.1.0"})"));
  EXPECT_EQ(got["tools"], json::parse(R"(["search_pastes","create_paste","get_paste","browse_pastes","analyze_flake","find_flakes"])"));
  EXPECT_EQ(got["created"]["isError"], false) << got.dump();
  const std::string id = got["created"]["id"];
  EXPECT_EQ(got["read"]["isError"], false);
  EXPECT_TRUE(got["read"]["text"].get<std::string>().starts_with("=== Raw Content ===\nwritten by the reference client"))
      << got.dump();
  EXPECT_EQ(got["ping"], json::object());
  EXPECT_EQ(got["terminated"], json::parse(R"({"ok":true,"session":null})")) << got.dump();
  EXPECT_EQ(got["errors"], json::array()) << got.dump();

  // The paste is there once, posted by the agent whose token the client sent.
  qy::http::ClientRequest r;
  r.url = base + "/api/pastes?limit=5";
  r.timeout = 20s;
  auto listed = qy::http::Client().send(r);
  ASSERT_TRUE(listed && listed->status == 200);
  auto pastes = json::parse(listed->body);
  ASSERT_EQ(pastes.size(), 1u) << pastes.dump();
  EXPECT_EQ(pastes[0]["id"], id);
  EXPECT_EQ(pastes[0]["author"], "mcpagent");
  EXPECT_EQ(pastes[0]["keywords"], json({"sdk", "mcp"}));
}

INSTANTIATE_TEST_SUITE_P(Releases, McpSdk,
                         ::testing::Values(SdkRelease{"newest", "@modelcontextprotocol/sdk", "1.32.3", "2025-11-25"},
                                           SdkRelease{"v1_12", "sdk-1-12", "1.12.3", "2025-03-26"},
                                           SdkRelease{"v1_10", "sdk-1-10", "1.10.2", "2024-11-05"}),
                         [](const ::testing::TestParamInfo<SdkRelease>& info) { return std::string(info.param.name); });

}  // namespace
