// libglebeward.so mounted in the built paste server on a free port, as a
// mount document with op "dolmark_tile" names it. The server's tile host
// initialises the plug-in with "{}", so its built-in paths apply: the
// second test gives them a fake declarer and the fixture emission inside a
// private mount namespace of the server alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::put;

const fs::path kDefaultBinary = "/mnt/data3/kestro-target/release/kestro";

struct Server {
  qy::testing::TestHome home;
  std::uint16_t port = qy::testing::free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::optional<qy::testing::Child> child;
  qy::http::Client client;

  // The built-in repository: under the server's HOME.
  fs::path repo() const { return home.home() / "projects/dazu"; }

  // The server, started as `prefix` followed by the server's path.
  std::string start(std::vector<std::string> prefix = {}) {
    const fs::path mounts = home.root() / "mounts";
    fs::create_directories(mounts);
    put(mounts / "dolmark.json",
        json{{"name", "dolmark"},
             {"title", "dolmark"},
             {"provider", {{"kind", "cdylib"}, {"path", GLEBEWARD_SO}, {"op", "dolmark_tile"}}}}
            .dump());
    qy::testing::SpawnOptions opts;
    opts.env = home.env();
    for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), "JOLV_TILE_MOUNTS=" + mounts.string(),
                          std::string("TILES_DIR="), "IPFS_NODE_API=" + qy::testing::dead_url(),
                          std::string("PASTE_BLOCK_POOL=off"), std::string("QUILLORY_LOG=warn")})
      opts.env.push_back(e);
    opts.output_file = home.root() / "server.log";
    opts.working_dir = home.root();
    std::string program = QL_QUILLORY_BIN;
    std::vector<std::string> args;
    if (!prefix.empty()) {
      program = prefix.front();
      args.assign(prefix.begin() + 1, prefix.end());
      args.push_back(QL_QUILLORY_BIN);
    }
    auto started = qy::testing::Child::start(program, args, port, opts);
    if (!started) return started.error() + "\n" + qy::testing::slurp(home.root() / "server.log");
    child.emplace(std::move(*started));
    return "";
  }

  // A bearer token of a new account: a login session for the tile route.
  std::string token() {
    qy::http::ClientRequest r;
    r.method = "POST";
    r.url = base + "/api/account";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"name":"declarer","password":"declarer-password"})";
    auto made = client.send(r);
    EXPECT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message);
    return made && made->status == 200 ? json::parse(made->body)["token"].get<std::string>() : "";
  }

  qy::http::ClientResponse post(const std::string& body, const std::string& token) {
    qy::http::ClientRequest r;
    r.method = "POST";
    // POST reaches a mount only through "/tile/{mount}/{tail}" (the
    // server has no POST route without the tail); the page's form posts
    // to the URL it was served from.
    r.url = base + "/tile/dolmark/";
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = body;
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    auto res = client.send(r);
    EXPECT_TRUE(res) << res.error().message;
    return res ? *res : qy::http::ClientResponse{};
  }
};

// The <pre> of a page's output section.
std::string output_of(const std::string& page) {
  const std::string open = R"(<h2>output</h2><pre class="out">)";
  auto at = page.find(open);
  if (at == std::string::npos) return "";
  auto start = at + open.size();
  return page.substr(start, page.find("</pre>", start) - start);
}

TEST(GlebewardLive, PageRefusalsAndTheSessionRule) {
  Server s;
  ASSERT_EQ(s.start(), "");
  auto page = s.client.get(s.base + "/tile/dolmark");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_EQ(page->header("content-type").value_or(""), "text/html; charset=utf-8");
  for (std::string line : {std::string("<h1>dolmark — the declarer</h1>"),
                           "<tr><th>path</th><td><code>" + kDefaultBinary.string() + "</code></td></tr>",
                           "<tr><th>declaration</th><td>" + (s.repo() / "declaration/declaration.json").string() +
                               "</td></tr>",
                           std::string(R"(<form method="post">)")})
    EXPECT_NE(page->body.find(line), std::string::npos) << line;

  // The URL whose form posts back to a route that takes POST.
  auto slash = s.client.get(s.base + "/tile/dolmark/");
  ASSERT_TRUE(slash) << slash.error().message;
  EXPECT_EQ(slash->status, 200);
  EXPECT_NE(slash->body.find("<h1>dolmark — the declarer</h1>"), std::string::npos);

  // Without a login session a POST never reaches the plug-in.
  auto refused = s.post("subcommand=plan", "");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("x-tile-auth").value_or(""), "required");

  // With one, a writing subcommand is refused, whatever the body says of
  // "write": the tile request carries no top-level "write".
  const std::string token = s.token();
  for (std::string body : {"subcommand=emit", R"({"subcommand":"emit","write":true})"}) {
    auto emit = s.post(body, token);
    EXPECT_EQ(emit.status, 403) << body;
    EXPECT_EQ(output_of(emit.body),
              "'emit' writes the declaration, so the page will not run it.\n\n"
              "  yeb invoke dolmark dolmark_run '{&quot;subcommand&quot;:&quot;emit&quot;,&quot;write&quot;:true}'")
        << body;
  }
}

// The deepest existing directory at or above p.
fs::path existing_ancestor(fs::path p) {
  while (!fs::exists(p) && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  return p;
}

bool within(const fs::path& p, const fs::path& dir) {
  auto rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(dir));
  return !rel.empty() && *rel.begin() != "..";
}

TEST(GlebewardLive, ThePageRunsPlanThroughTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for the server needs root";
  {
    qy::proc::Command probe("unshare", {"-m", "--propagation", "private", "true"});
    probe.search_path = true;
    qy::proc::RunOptions o;
    o.timeout = std::chrono::seconds(10);
    auto r = qy::proc::run(probe, o);
    if (!r || !r->success()) GTEST_SKIP() << "this host permits no private mount namespace";
  }
  FakeBin bin;
  FakeProgram kestro;
  kestro.on({"plan"}, FakeReply().prints("plan: 6 resources, no changes\n\n").prints_err("read 2 files\n"));
  bin.add("kestro", kestro);
  qy::testing::TempDir covers;

  // Each built-in path is made inside the server's namespace by a directory
  // of ours bound over its deepest existing ancestor.
  struct Cover {
    fs::path over, with;
  };
  std::vector<Cover> binds;
  Server s;
  std::vector<fs::path> needed = {QL_QUILLORY_BIN, GLEBEWARD_SO, bin.dir(), covers.path(), s.home.root(),
                                  "/usr/bin", "/bin", "/lib"};
  auto cover = [&](const fs::path& target) -> fs::path {
    fs::path over = existing_ancestor(target);
    if (over == over.root_path()) return {};
    for (const auto& n : needed)
      if (within(n, over)) return {};
    fs::path with = covers.path() / ("cover" + std::to_string(binds.size()));
    fs::path made = with / target.lexically_relative(over);
    fs::create_directories(made);
    binds.push_back({over, with});
    return made;
  };
  const fs::path bin_dir = cover(kDefaultBinary.parent_path());
  if (bin_dir.empty()) GTEST_SKIP() << "the built-in binary path shares a directory with what the server needs";
  fs::create_symlink(bin.program("kestro"), bin_dir / "kestro");
  fs::create_directories(s.repo() / "declaration");
  for (const char* f : {"declaration.json", "stack.tf.json"})
    fs::copy_file(fs::path(QL_SOURCE_DIR) / "plugins/glebeward/tests/fixtures/declaration" / f,
                  s.repo() / "declaration" / f);

  ASSERT_EQ(s.start({"unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                     R"(mount --bind "$1" "$2" && shift 2 && exec "$@")", "sh", binds[0].with.string(),
                     binds[0].over.string()}),
            "");

  auto page = s.client.get(s.base + "/tile/dolmark");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  for (std::string line : {R"(<tr><th>state</th><td class="">built</td></tr>)",
                           "<tr><th>resources</th><td>6</td></tr>",
                           R"(<tr><td><code>cloudflare_worker_route</code></td><td class="n">3</td></tr>)"})
    EXPECT_NE(page->body.find(line), std::string::npos) << line << "\n" << page->body;
  EXPECT_EQ(output_of(page->body), "");
  EXPECT_TRUE(bin.calls("kestro").empty());

  // The page's own plan button.
  auto plan = s.post("subcommand=plan", s.token());
  EXPECT_EQ(plan.status, 200) << plan.body;
  EXPECT_TRUE(std::regex_match(output_of(plan.body),
                               std::regex("kestro plan — exit 0, [0-9]+ ms\n\nplan: 6 resources, no changes\nread 2 files")))
      << output_of(plan.body);
  auto calls = bin.calls("kestro");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), std::vector<std::string>{"plan"});
  EXPECT_EQ(fs::path(calls[0].cwd), s.repo());
}

}  // namespace
