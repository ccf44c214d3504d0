// The fronts page against a stand-in of the outside fronts service on a
// loopback port: up with an inventory and graphs, with missing graphs, with
// an answer that is not JSON, and not listening at all.
#include <mutex>

#include "lib/text/text.hpp"
#include "server/reading/fronts.hpp"
#include "server/reading/tests/thread_fixture.hpp"
#include "tests/support/loopback.hpp"

namespace h = quillory::handlers;
using reading_test::get;

namespace {

// Serves "/fronts.json", "/fronts.svg" and "/health.svg"; an empty
// document answers 404.
class FrontsStandIn {
 public:
  // The routes are fixed here, but each document is looked up when a request arrives, so a test
  // can change what is served while the server is running. Note that the document named "topology"
  // is served as /fronts.svg.
  FrontsStandIn() {
    qy::http::Router r;
    // The returned handler outlives this call, so it holds its own copy of the name. It also keeps
    // a pointer to the fixture, which therefore must stay in place while the server runs.
    auto doc = [this](std::string name) {
      return [this, name](qy::http::Request&) {
        // Handlers run on server threads while the test thread calls set and hits, so one mutex
        // guards both the documents and the counter.
        std::lock_guard lock(mu_);
        // Counting comes before the empty check, so requests answered with 404 are counted too.
        ++hits_;
        // Indexing a name that was never set inserts an empty string, which then takes the 404
        // path below.
        const std::string& body = docs_[name];
        if (body.empty()) return qy::http::Response::text(404, "no");
        return qy::http::Response::bytes(200, body, name == "json" ? "application/json"
                                                                   : "image/svg+xml");
      };
    };
    r.get("/fronts.json", doc("json"));
    r.get("/fronts.svg", doc("topology"));
    r.get("/health.svg", doc("health"));
    // Started last, once the routes are complete and the members the handlers use have been
    // constructed.
    server_ = std::make_unique<qy::testing::LoopbackServer>(
        qy::http::App(std::move(r)), qy::http::ServerOptions{.io_threads = 1, .handler_threads = 2});
  }
  // Replaces the document for later requests; an empty body makes it answer 404 again.
  void set(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    docs_[name] = std::move(body);
  }
  int hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }
  std::string url() const { return server_->base_url(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> docs_;
  int hits_ = 0;
  // Members are destroyed in reverse order of declaration, so this one has to stay last: the
  // handlers use the mutex, the map and the counter above.
  std::unique_ptr<qy::testing::LoopbackServer> server_;  // stops first
};

constexpr std::string_view kNotReachable = "nginx-fronts service not reachable";

// The numbers add up to what the page test expects: 13 + 12 + ... + 1 = 91 down fronts, plus two
// for "a b&c.conf" and one without a file, makes 94. The "up" and "Down" entries bring the list to
// 96.
std::string inventory_with_down_groups() {
  // Thirteen files with down fronts: f01 has 13, f02 12, ... f13 1; "a b&c.conf"
  // ties f12 (2 each) and sorts first; one down front has no file.
  std::string fronts;
  // An empty file name leaves the config_file member out altogether instead of writing an empty
  // string.
  auto add = [&](const std::string& state, const std::string& file) {
    if (!fronts.empty()) fronts += ',';
    fronts += "{\"state\":\"" + state + "\"" +
              (file.empty() ? "" : ",\"config_file\":\"/etc/nginx/sites/" + file + "\"") + "}";
  };
  for (int f = 1; f <= 13; ++f)
    for (int n = 0; n < 14 - f; ++n) add("down", fmt::format("f{:02}.conf", f));
  add("down", "a b&c.conf");
  add("down", "a b&c.conf");
  add("down", "");
  add("up", "f01.conf");
  // The capital letter is deliberate test data: f01.conf must still show 13, so the state is
  // matched case-sensitively.
  add("Down", "f01.conf");
  // The up count is a string on purpose, to show that a value of the wrong type is displayed as 0.
  return "{\"fronts\":[" + fronts +
         "],\"meta\":{\"scanned_at\":\"2025-01-01T00:00:00Z\",\"upstreams\":7,\"triples\":420,"
         "\"health\":{\"up\":\"3\",\"tcp\":2,\"down\":94}}}";
}

}  // namespace

// Covers the default address and an override; all three trailing slashes go, while the path /x
// stays.
TEST(ReadingFronts, BaseUrlDropsTrailingSlashes) {
  qy::testing::ScopedEnv env;
  env.unset("NGINX_FRONTS_URL");
  EXPECT_EQ(h::nginx_fronts_base(), "http://127.0.0.1:18161");
  env.set("NGINX_FRONTS_URL", "http://127.0.0.1:9/x///");
  EXPECT_EQ(h::nginx_fronts_base(), "http://127.0.0.1:9/x");
}

TEST(ReadingFronts, ServiceUpShowsCountsGroupsAndGraphs) {
  FrontsStandIn svc;
  svc.set("json", inventory_with_down_groups());
  svc.set("topology", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
  qy::testing::ScopedEnv env;
  // The extra slashes must not reach the output: the footer checked below ends with the bare
  // address.
  env.set("NGINX_FRONTS_URL", svc.url() + "///");
  env.set("BASE_PATH", "/pb");

  auto res = get("/tile/nginx-fronts");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type"), "text/html; charset=utf-8");
  const std::string& b = res.body;
  EXPECT_EQ(b.find(kNotReachable), std::string::npos);
  // BASE_PATH prefixes the home link but not the inventory link, which stays at the site root.
  EXPECT_NE(b.find("<a href=\"/pb/\">🏠 Home</a> <a href=\"/nginx-fronts/\">inventory index</a>"),
            std::string::npos);
  // The total is the length of the fronts list, as the metadata holds no such figure.
  EXPECT_NE(b.find("<div class=\"stat total\"><b>96</b>fronts</div>"), std::string::npos);
  EXPECT_NE(b.find("<div class=\"stat up\"><b>0</b>up</div>"), std::string::npos);  // text, not a number
  EXPECT_NE(b.find("<div class=\"stat tcp\"><b>2</b>tcp only</div>"), std::string::npos);
  EXPECT_NE(b.find("<div class=\"stat down\"><b>94</b>down</div>"), std::string::npos);
  EXPECT_NE(b.find("<b>7</b>upstreams"), std::string::npos);
  EXPECT_NE(b.find("scanned 2025-01-01T00:00:00Z · 420 triples · model: " + svc.url() + "</p>"),
            std::string::npos);

  // Twelve groups, most down fronts first, ties by name: of the two files
  // with 2, "a b&c.conf" is kept and f12 falls off with f13 and "?".
  EXPECT_NE(b.find("<tr><td>f01.conf</td><td>13</td>"), std::string::npos);
  // The eleventh file has 14 - 11 = 3 down fronts and takes the eleventh of the twelve places.
  EXPECT_NE(b.find("<tr><td>f11.conf</td><td>3</td>"), std::string::npos);
  EXPECT_NE(b.find("<td>a b&amp;c.conf</td><td>2</td>"), std::string::npos);
  EXPECT_EQ(b.find("f12.conf"), std::string::npos);
  EXPECT_EQ(b.find("f13.conf"), std::string::npos);
  EXPECT_EQ(b.find("<td>?</td>"), std::string::npos);
  // The same name needs two encodings: HTML escaping in the table cell, and percent-encoding in
  // the query, where a bare ampersand would end the config value.
  EXPECT_NE(b.find("href=\"/nginx-fronts/fronts.svg?config=a%20b%26c.conf\">graph</a>"),
            std::string::npos);

  // The graph is an image, never inline markup; the missing one says so.
  EXPECT_EQ(b.find("<svg"), std::string::npos);
  EXPECT_EQ(b.find("<script>"), std::string::npos);
  EXPECT_NE(b.find("<img alt=\"topology graph\" src=\"data:image/svg+xml;base64,PHN2Zy"),
            std::string::npos);
  EXPECT_NE(b.find("health graph unavailable"), std::string::npos);
  // One request each for the inventory and the two graphs, the failed one included, so nothing is
  // fetched twice or retried.
  EXPECT_EQ(svc.hits(), 3);
}

TEST(ReadingFronts, InventoryCases) {
  FrontsStandIn svc;
  qy::testing::ScopedEnv env;
  env.set("NGINX_FRONTS_URL", svc.url());
  // The cases cover no down fronts, files that are missing or not strings (both grouped under "?",
  // hence 2), containers of the wrong type, and a body that is not JSON. In the third, the scan
  // time is empty, which leaves the two spaces in the expected text.
  struct Case {
    std::string json;
    std::vector<std::string> want;
  } cases[] = {
      {"{\"fronts\":[{\"state\":\"up\"},{\"state\":\"tcp\"}]}",
       {"<b>2</b>fronts", "every upstream answered", "topology graph unavailable"}},
      {"{\"fronts\":[{\"state\":\"down\"},{\"state\":\"down\",\"config_file\":7},"
       "{\"state\":\"down\",\"config_file\":\"plain.conf\"}]}",
       {"<tr><td>?</td><td>2</td>", "<tr><td>plain.conf</td><td>1</td>", "config=%3F\""}},
      {"{\"fronts\":{},\"meta\":[]}", {"<b>0</b>fronts", "scanned  · 0 triples"}},
      {"not json", {std::string(kNotReachable)}},
  };
  // A single server serves all the cases; only the inventory changes, and the graphs stay missing
  // throughout.
  for (const auto& c : cases) {
    svc.set("json", c.json);
    auto b = get("/tile/nginx-fronts").body;
    for (const auto& w : c.want) EXPECT_NE(b.find(w), std::string::npos) << c.json << " / " << w;
  }
}

TEST(ReadingFronts, ServiceDownStillAnswersThePage) {
  const auto port = qy::testing::free_port();
  qy::testing::ScopedEnv env;
  env.set("NGINX_FRONTS_URL", "http://127.0.0.1:" + std::to_string(port) + "/");
  env.unset("BASE_PATH");
  auto res = get("/tile/nginx-fronts");
  ASSERT_EQ(res.status, 200);
  const std::string& b = res.body;
  EXPECT_NE(b.find("<a href=\"/\">🏠 Home</a>"), std::string::npos);
  EXPECT_NE(b.find(std::string("<h2>") + std::string(kNotReachable) + "</h2>"), std::string::npos);
  // The configured address ends in a slash, yet the message shows just one before fronts.json.
  EXPECT_NE(b.find("Could not read <code>http://127.0.0.1:" + std::to_string(port) +
                   "/fronts.json</code>"),
            std::string::npos);
  EXPECT_NE(b.find("systemctl start nginx-fronts.service"), std::string::npos);
  EXPECT_NE(b.find("<code>NGINX_FRONTS_URL</code>"), std::string::npos);
  // Without an inventory the page leaves out the graph section entirely.
  EXPECT_EQ(b.find("Topology"), std::string::npos);
}

TEST(ReadingFronts, FetchGivesBodiesOfSuccessfulAnswersOnly) {
  FrontsStandIn svc;
  svc.set("json", "{}");
  qy::http::Client client;
  EXPECT_EQ(h::nginx_fronts_get(client, svc.url() + "/fronts.json"), "{}");
  EXPECT_EQ(h::nginx_fronts_get(client, svc.url() + "/health.svg"), std::nullopt);  // 404
  EXPECT_EQ(h::nginx_fronts_get(client, svc.url() + "/nowhere"), std::nullopt);
  svc.set("topology", "\xFF\xFE");
  EXPECT_EQ(h::nginx_fronts_get(client, svc.url() + "/fronts.svg"), std::nullopt);
}
