// The served OpenAPI document read by tools nobody here wrote (installed into
// the build tree by install-deps): two linters with their recommended rules,
// a response validator over a caller's day, and a client generated from the
// document, compiled and run against the program.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "server/app/tests/program.hpp"
#include "tests/support/support.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kModules = QL_SOURCE_DIR "/build/npm/node_modules";

class OpenApiClients : public ::testing::Test {
 protected:
  // Starts the program (under the base path, if any) and keeps its document.
  void start(const std::string& base_path = "", std::vector<std::string> settings = {}) {
    const auto port = qy::testing::free_port();
    std::vector<std::string> extra{"BASE_URL=http://127.0.0.1:" + std::to_string(port)};
    if (!base_path.empty()) extra.push_back("BASE_PATH=" + base_path);
    for (auto& s : settings) extra.push_back(std::move(s));
    server.reset();
    auto child = quillory::testing::start_program(home, port, std::move(extra),
                                                  home.root() / ("server" + std::to_string(port) + ".log"));
    ASSERT_TRUE(child) << child.error();
    server.emplace(std::move(*child));
    base = server->base_url();
    auto doc = qy::http::Client().get(base + "/openapi.json");
    ASSERT_TRUE(doc && doc->status == 200) << (doc ? doc->body : doc.error().message);
    document = home.root() / "openapi.json";
    std::ofstream(document) << doc->body;
  }

  // One node program from the build tree's packages, run in the test's folder.
  qy::proc::Output node(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), script);
    qy::proc::Command cmd("node", std::move(args));
    cmd.search_path = true;
    cmd.cwd = home.root();
    // Tools write nothing outside the folder, and phone nowhere.
    cmd.env.set("HOME", home.home().string());
    cmd.env.set("REDOCLY_TELEMETRY", "off");
    cmd.env.set("REDOCLY_SUPPRESS_UPDATE_NOTICE", "true");
    cmd.env.set("NO_UPDATE_NOTIFIER", "1");
    auto ran = qy::proc::run(cmd, {.timeout = qy::proc::deadline::check});
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : qy::proc::Output{};
  }

  qy::testing::TestHome home;
  std::optional<qy::testing::Child> server;
  std::string base;
  fs::path document;
};

// Linted as served, with the source tree's redocly.yaml: the recommended
// rules, the one whose advice would lose the home page ("{BASE_PATH}/") and
// the UI's page ("/swagger-ui/") made a warning.
TEST_F(OpenApiClients, RecommendedLintRulesFindNoError) {
  ASSERT_TRUE(fs::exists(kModules + "/@redocly/cli/package.json")) << "run scripts/install-deps";
  struct {
    std::string base_path, rules;
    std::vector<std::string> warned_slashes;  // pointers of the trailing-slash warnings
  } cases[] = {
      {"", "--config=" QL_SOURCE_DIR "/redocly.yaml", {"#/paths/~1swagger-ui~1"}},
      {"/pastebin",
       "--config=" QL_SOURCE_DIR "/redocly.yaml",
       {"#/paths/~1pastebin~1", "#/paths/~1pastebin~1swagger-ui~1"}},
  };
  for (const auto& c : cases) {
    start(c.base_path);
    auto ran = node(kModules + "/@redocly/cli/bin/cli.js",
                    {"lint", c.rules, "--format=json", "--max-problems=10000", document.string()});
    json report = json::parse(ran.out.bytes, nullptr, false);
    ASSERT_TRUE(report.is_object()) << ran.out.bytes << ran.err.bytes;
    std::string errors;
    std::vector<std::string> slashes;
    for (const auto& p : report["problems"]) {
      const std::string rule = p["ruleId"];
      if (p["severity"] == "error") errors += rule + ": " + p["message"].get<std::string>() + "\n";
      if (rule == "no-path-trailing-slash") slashes.push_back(p["location"][0]["pointer"]);
      // Who may call, where the server is and a client error it may
      // answer: said everywhere.
      EXPECT_TRUE(rule != "security-defined" && rule != "no-empty-servers" && rule != "operation-4xx-response")
          << c.base_path << " " << p.dump();
    }
    EXPECT_EQ(report["totals"]["errors"], 0) << c.base_path << "\n" << errors;
    EXPECT_TRUE(ran.success()) << c.base_path << "\n" << ran.err.bytes;
    EXPECT_EQ(slashes, c.warned_slashes) << c.base_path;
  }
}

// Each route family's success and its documented refusals, answer by
// answer through the validator of a validating proxy holding the served
// document: no answer differs from it, and the validator does look (an
// answer checked as if its status were not listed is flagged).
TEST_F(OpenApiClients, EveryAnswerOfACallersDayIsTheDocuments) {
  ASSERT_TRUE(fs::exists(kModules + "/@stoplight/prism-cli/package.json")) << "run scripts/install-deps";
  // Less room for work than one page of the large paste and no wait, one
  // free failed login, three registrations: the day meets 503 and 429.
  start("", {"PASTE_WORK_BUDGET=1M", "PASTE_WORK_WAIT=0", "LOGIN_FREE_FAILURES=1", "REGISTRATION_FREE_ATTEMPTS=3"});
  auto ran = node(QL_SOURCE_DIR "/server/app/tests/validated_sequence.js", {kModules, document.string(), base});
  ASSERT_TRUE(ran.success()) << ran.out.bytes << ran.err.bytes;
  const json steps = json::parse(ran.out.bytes);
  const std::map<std::string, int> want = {
      {"account made", 200},          {"account taken", 400},        {"account unreadable", 400},
      {"account form", 303},          {"account form type", 415},    {"account paced", 429},
      {"account form paced", 429},    {"login form", 303},           {"login", 200},
      {"login wrong", 401},           {"login paced", 429},          {"login form paced", 429},
      {"paste json", 200},            {"paste stale token", 401},    {"paste anonymous", 401},
      {"paste empty", 400},           {"paste unreadable", 400},     {"paste too large", 413},
      {"paste form", 200},            {"paste form empty", 400},     {"paste form type", 415},
      {"paste multipart", 200},       {"paste multipart empty", 400}, {"raw", 200},
      {"raw unknown", 404},           {"page", 200},                 {"page unknown", 404},
      {"feed", 200},                  {"feed clamped", 200},         {"feed not a number", 400},
      {"search", 200},                {"search without q", 400},     {"browse", 200},
      {"mcp initialize", 200},        {"mcp notification", 202},     {"mcp unknown version", 400},
      {"mcp stream", 405},            {"mcp end", 405},
  };
  std::map<std::string, int> seen;
  int pages = 0, busy = 0;
  bool looked = false;
  for (const auto& s : steps) {
    const std::string step = s["step"];
    const int status = s["status"];
    if (step == "raw unknown, its status unlisted") {
      looked = !s["differences"].empty();
      continue;
    }
    EXPECT_EQ(s["differences"], json::array()) << step << " answered " << status;
    if (step.starts_with("page at once")) {
      EXPECT_TRUE(status == 200 || status == 503) << step << " answered " << status;
      ++(status == 200 ? pages : busy);
      continue;
    }
    seen[step] = status;
  }
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(looked) << "the validator found nothing wrong with an answer whose status was not listed";
  EXPECT_GE(pages, 1);
  EXPECT_GE(busy, 1) << "eight pages at once, and none was refused";
  EXPECT_EQ(pages + busy, 8);
}

// Every operation of the document, called once without credentials and
// once with those it names, by a client that knows only the document:
// each answer's status and content type are listed for it, none is a
// server error, and no body built from the document is refused as
// unreadable.
TEST_F(OpenApiClients, EveryOperationAnswersAsItsDocumentSays) {
  ASSERT_TRUE(fs::exists(kModules + "/@stoplight/prism-cli/package.json")) << "run scripts/install-deps";
  const std::string deploy = "deployment-token-of-the-test", ipfs = "ipfs-write-token-of-the-test";
  start("", {"JOLV_TILE_PUBLISH_TOKEN=" + deploy, "IPFS_WRITE_TOKEN=" + ipfs,
             "IPFS_DOWNLOAD_DIR=" + (home.root() / "downloads").string(),
             "PRIORITY_DIR=" + (home.state() / ".priority").string(),
             "JOLV_MICROSITE_DIR=" + (home.root() / "microsites").string()});
  quillory::testing::Caller c(base, std::chrono::seconds(20));
  const std::string token = c.sign_up("everyop");
  ASSERT_FALSE(token.empty());
  const qy::http::HeaderPairs as_agent = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  // A paste and a room of the agent's, for the fields that name them.
  auto posted = c.send("POST", "/paste", R"({"content":"a paste the operations read","title":"every"})", as_agent);
  ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error().message);
  const json paste = json::parse(posted->body);
  auto room = c.send("POST", "/api/rooms", R"({"name":"every operation"})", as_agent);
  ASSERT_TRUE(room && room->status == 200) << (room ? room->body : room.error().message);
  const json fixtures = {
      {"credentials",
       {{"agentBearer", {{"Authorization", "Bearer " + token}}},
        {"agentToken", {{"X-Agent-Token", token}}},
        {"deploymentToken", {{"x-tile-token", deploy}}},
        {"tileSession", {{"x-tile-token", deploy}}},
        {"ipfsWriteToken", {{"x-ipfs-token", ipfs}}}}},
      {"values",
       {{"id", paste["id"]}, {"paste_id", paste["id"]}, {"cid", paste["cid"]}, {"root", paste["cid"]},
        {"room", json::parse(room->body)["room"]}}},
  };
  const fs::path fixtures_file = home.root() / "fixtures.json";
  std::ofstream(fixtures_file) << fixtures.dump();

  auto ran = node(QL_SOURCE_DIR "/server/app/tests/every_operation.js",
                  {kModules, document.string(), base, fixtures_file.string()});
  ASSERT_TRUE(ran.success()) << ran.out.bytes << ran.err.bytes;
  const json calls = json::parse(ran.out.bytes);
  std::size_t operations = 0;
  const json doc = json::parse(std::ifstream(document));
  for (const auto& [path, item] : doc["paths"].items())
    for (const auto& [method, op] : item.items()) operations += method != "parameters";
  EXPECT_GE(operations, 220u);
  std::size_t asked = 0;
  std::set<std::string> left_out;
  std::string problems;
  for (const auto& call : calls) {
    std::string said = call["operation"].get<std::string>() + (call["credentials"] ? " (credentials)" : "");
    if (call.contains("left")) {
      left_out.insert(call["operation"].get<std::string>() + ": " + call["left"].get<std::string>());
      said += ", " + call["left"].get<std::string>();
    } else {
      ++asked;
    }
    for (const auto& p : call["problems"])
      problems += "\n  " + said + " " + std::to_string(call["status"].get<int>()) + ": " + p.get<std::string>();
  }
  EXPECT_EQ(problems, "");
  EXPECT_EQ(asked, 2 * operations);
  // What the document says a route cannot go without was left out too.
  for (const char* call : {"POST /paste: no required member", "POST /api/account: no required member",
                           "GET /api/search: an empty q", "GET /api/search-doc: an empty path",
                           "GET /api/search: limit=-1", "GET /api/omnisearch: per_source=abc",
                           "GET /api/omnisearch: pages=-1", "GET /thread/{id}: page=abc"})
    EXPECT_TRUE(left_out.contains(call)) << call;
}

// The second linter, with its OpenAPI rules as they come: no error, and
// every operation names a client error it may answer.
TEST_F(OpenApiClients, SecondLintersRulesFindNoErrorAndEveryOperationAClientError) {
  ASSERT_TRUE(fs::exists(kModules + "/@stoplight/spectral-cli/package.json")) << "run scripts/install-deps";
  start();
  const fs::path rules = home.root() / ".spectral.yaml";
  std::ofstream(rules) << "extends: [\"spectral:oas\"]\n";
  auto ran = node(kModules + "/@stoplight/spectral-cli/dist/index.js",
                  {"lint", "--ruleset", rules.string(), "--format", "json", "--quiet", document.string()});
  json report = json::parse(ran.out.bytes, nullptr, false);
  ASSERT_TRUE(report.is_array()) << ran.out.bytes << ran.err.bytes;
  std::string errors, without_4xx;
  for (const auto& p : report) {
    const std::string where = p["path"].dump();
    if (p["severity"] == 0) errors += p["code"].get<std::string>() + " " + where + ": " + p["message"].get<std::string>() + "\n";
    if (p["code"] == "operation-4xx-response") without_4xx += where + "\n";
  }
  EXPECT_EQ(errors, "");
  EXPECT_EQ(without_4xx, "");
}

TEST_F(OpenApiClients, TypedClientSendsAccountBodyAndFeedLimit) {
  for (const char* pkg : {"openapi-typescript", "openapi-fetch", "typescript"})
    ASSERT_TRUE(fs::exists(kModules + "/" + pkg + "/package.json")) << pkg << ": run scripts/install-deps";
  start();
  const fs::path dir = home.root();
  fs::create_symlink(kModules, dir / "node_modules");
  for (const char* f : {"client.mts", "wrong.mts"})
    fs::copy_file(QL_SOURCE_DIR "/server/app/tests/typed_client/" + std::string(f), dir / f);

  auto generated = node(kModules + "/openapi-typescript/bin/cli.js", {document.string(), "-o", (dir / "schema.d.ts").string()});
  ASSERT_TRUE(generated.success()) << generated.out.bytes << generated.err.bytes;

  // Strict, for node's modules, and no ambient types beyond the file's own.
  auto compile = [&](const char* file, bool emit) {
    json options = {{"strict", true},   {"target", "es2022"}, {"module", "nodenext"},
                    {"moduleResolution", "nodenext"}, {"types", json::array()}};
    if (emit) options["outDir"] = "out";
    else options["noEmit"] = true;
    const fs::path config = dir / (std::string(file) + ".tsconfig.json");
    std::ofstream(config) << json{{"compilerOptions", options}, {"files", {file}}}.dump();
    return node(kModules + "/typescript/bin/tsc", {"-p", config.string()});
  };
  auto built = compile("client.mts", true);
  ASSERT_TRUE(built.success()) << built.out.bytes << built.err.bytes;

  auto ran = node((dir / "out" / "client.mjs").string(), {base, "typedagent", "typed-agent-password"});
  ASSERT_TRUE(ran.success()) << ran.out.bytes << ran.err.bytes;
  auto got = json::parse(ran.out.bytes);
  EXPECT_EQ(got["agent"], "typedagent");
  // Two pastes posted, one listed: the limit reached the route.
  ASSERT_EQ(got["rows"].size(), 1u) << got.dump();
  EXPECT_TRUE(got["rows"][0] == "one" || got["rows"][0] == "two") << got.dump();

  // The types hold: a misspelt body member and a count given as text do
  // not compile.
  auto refused = compile("wrong.mts", false);
  EXPECT_FALSE(refused.success());
  const std::string said = refused.out.bytes;
  EXPECT_NE(said.find("wrong.mts(7,"), std::string::npos) << said;
  EXPECT_NE(said.find("'nam' does not exist"), std::string::npos) << said;
  EXPECT_NE(said.find("wrong.mts(8,"), std::string::npos) << said;
  EXPECT_NE(said.find("not assignable to type 'number'"), std::string::npos) << said;
}

}  // namespace
