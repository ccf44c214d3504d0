// The Host check: the decision over Host field values, and the server
// applying it over the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/allowed_hosts.hpp"
#include "lib/http/server.hpp"
#include "lib/http/tests/wire.hpp"
#include "tests/support/support.hpp"

using namespace qy::http;

namespace {

// A port is cut off only when the field is clearly a host and a port. "a:b" has no digits after
// the colon and "::1" has several colons without brackets, so both stay whole. Brackets are kept,
// and malformed bracket forms come back unchanged.
TEST(AllowedHosts, HostWithoutPort) {
  struct {
    const char* field;
    const char* host;
  } cases[] = {
      {"evil.example:8090", "evil.example"}, {"evil.example", "evil.example"}, {"evil.example:", "evil.example"},
      {"[::1]:8090", "[::1]"},               {"[::1]", "[::1]"},               {"a:b", "a:b"},
      {"::1", "::1"},                        {"[::1]x", "[::1]x"},             {"[::1", "[::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host_without_port(c.field), c.host) << c.field;
}

// Checks allows() against three sources of permitted hosts: loopback names, the configured list
// and the bound address. The refused rows matter as much: a subdomain, a trailing dot and a
// loopback address used as a prefix must all fail, which rules out prefix or suffix matching.
TEST(AllowedHosts, WhichHostsPass) {
  // The setting is untidy on purpose: spaces, an empty item, capitals, a port and a bracketed IPv6
  // address must all be coped with.
  const auto listed = AllowedHosts::from_setting("DEMO_ALLOWED_HOSTS", " Paste.Example.org , ,dash.example:9000,[fd00::5]");
  const std::vector<std::string> bound = {"192.0.2.7"};
  const std::vector<std::string> wildcard = {"0.0.0.0"};
  struct {
    const char* host;
    const std::vector<std::string>* bound;
    const char* local;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8090", nullptr, "", true},
      {"127.9.8.7", nullptr, "", true},
      {"LOCALHOST:1", nullptr, "", true},
      {"[::1]:8090", nullptr, "", true},
      {"paste.example.org", nullptr, "", true},
      {"PASTE.EXAMPLE.ORG:443", nullptr, "", true},
      {"dash.example:1234", nullptr, "", true},  // ports are not compared
      {"[FD00::5]:80", nullptr, "", true},
      {"192.0.2.7:8090", &bound, "", true},
      {"192.0.2.7:8090", nullptr, "", false},
      {"10.1.2.3", &wildcard, "10.1.2.3:8090", true},  // the address a wildcard bind was reached on
      {"10.1.2.4", &wildcard, "10.1.2.3:8090", false},
      {"evil.example", nullptr, "", false},
      {"evil.example:8090", &bound, "", false},
      {"www.paste.example.org", nullptr, "", false},
      {"paste.example.org.", nullptr, "", false},
      {"127.0.0.1.evil.example", nullptr, "", false},
      {"128.0.0.1", nullptr, "", false},
      {"127.0.0", nullptr, "", false},
      {"[127.0.0.1]", nullptr, "", false},
      {"localhost.evil.example", nullptr, "", false},
      {"", nullptr, "", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> none;
    EXPECT_EQ(listed.allows(c.host, c.bound ? *c.bound : none, c.local), c.allowed) << c.host;
  }
  EXPECT_TRUE(listed.listed());

  // Unlisted: loopback names only; an added base-URL host passes without
  // counting as a list.
  AllowedHosts bare = AllowedHosts::from_setting("QUILLORY_ALLOWED_HOSTS", " , ");
  // A setting of only commas and spaces holds no name, so it counts as unset.
  EXPECT_FALSE(bare.listed());
  EXPECT_TRUE(bare.allows("localhost:8090"));
  EXPECT_FALSE(bare.allows("paste.example.org"));
  bare.add("Paste.Example.org:8443");
  EXPECT_FALSE(bare.listed());
  EXPECT_TRUE(bare.allows("paste.example.org"));

  // Five inputs leave three names. User, port, path, brackets and surrounding spaces are dropped,
  // while "paste.example.net" has no scheme and the last one is empty, so neither adds anything.
  AllowedHosts based("QUILLORY_ALLOWED_HOSTS");
  for (const char* url : {"https://user:pw@Paste.Example.org:8443/pastebin?x#y", "http://[fd00::7]:8090", "  http://plain.example  ",
                          "paste.example.net", ""})
    based.add_url(url);
  EXPECT_EQ(based.names(), (std::vector<std::string>{"paste.example.org", "fd00::7", "plain.example"}));
  EXPECT_FALSE(based.listed());

  // The refusal shows the host without its port and names the setting to change, but does not
  // reveal the names on the list.
  auto no = listed.refusal("evil.example:8090");
  EXPECT_EQ(no.status, 403);
  EXPECT_EQ(no.body, "host not allowed: evil.example (allowed hosts: DEMO_ALLOWED_HOSTS)");
  EXPECT_EQ(no.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
}

TEST(AllowedHosts, ReadFromTheEnvironment) {
  qy::testing::ScopedEnv env;
  env.set("DEMO_ALLOWED_HOSTS", "a.example,b.example");
  auto a = AllowedHosts::from_environment("DEMO_ALLOWED_HOSTS");
  EXPECT_TRUE(a.listed());
  EXPECT_EQ(a.names(), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(a.setting(), "DEMO_ALLOWED_HOSTS");
  // Once the variable is gone, a fresh read must give an unlisted value again.
  env.unset("DEMO_ALLOWED_HOSTS");
  EXPECT_FALSE(AllowedHosts::from_environment("DEMO_ALLOWED_HOSTS").listed());
}

// Offers a plain route, one that reads a body and a static directory, so the Host check can be
// tried on each kind.
App demo_app() {
  Router r(RouterOptions::satellite());
  r.get("/health", [](Request&) { return Response::text(200, "ok"); });
  r.post("/run", [](Request& req) {
    auto body = req.read_all(1024);
    // The echoed body shows that the handler really read it; a failed read would show as "ran ?".
    return Response::text(200, "ran " + body.value_or("?"));
  });
  r.static_dir("/static", ".");
  return App::satellite(std::move(r));
}

// Writes the request text by hand so that a test controls the Host field fully. An empty host
// leaves the field out altogether, which the 400 case needs.
std::string raw(std::string_view method, std::string_view target, std::string_view host, std::string_view body = "") {
  std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) s += "Host: " + std::string(host) + "\r\n";
  // Without the length the server could not tell where the POST body ends.
  if (method == "POST") s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return s + "\r\n" + std::string(body);
}

TEST(HostCheck, TheServerRefusesHostsItDoesNotAnswerTo) {
  ServerOptions opts;
  opts.hosts = AllowedHosts::from_setting("DEMO_ALLOWED_HOSTS", "dash.example");
  Server s(demo_app(), opts);
  // Port 0 lets the system pick a free port, which is read back below once binding is done.
  ASSERT_TRUE(s.bind_first("127.0.0.1", 0));
  EXPECT_FALSE(s.host_check_warning());
  s.start();
  const std::string port = std::to_string(s.port());
  // Refusal comes before routing: "/nowhere" answers 403 and not 404, and the static path is
  // covered too. The POST row expects the refusal in place of the handler's "ran go".
  struct {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {raw("GET", "/health", "evil.example"), 403, "host not allowed: evil.example (allowed hosts: DEMO_ALLOWED_HOSTS)"},
      {raw("GET", "/health", "Evil.Example:" + port), 403,
       "host not allowed: Evil.Example (allowed hosts: DEMO_ALLOWED_HOSTS)"},
      {raw("GET", "/static/x", "evil.example"), 403, "host not allowed: evil.example (allowed hosts: DEMO_ALLOWED_HOSTS)"},
      {raw("GET", "/nowhere", "evil.example"), 403, "host not allowed: evil.example (allowed hosts: DEMO_ALLOWED_HOSTS)"},
      {raw("POST", "/run", "evil.example:" + port, "go"), 403,
       "host not allowed: evil.example (allowed hosts: DEMO_ALLOWED_HOSTS)"},
      {raw("GET", "/health", "127.0.0.1:" + port), 200, "ok"},
      {raw("GET", "/health", "localhost:" + port), 200, "ok"},
      {raw("GET", "/health", "DASH.example:" + port), 200, "ok"},
      {raw("POST", "/run", "dash.example", "go"), 200, "ran go"},
      {raw("GET", "/health", ""), 400, ""},  // HTTP/1.1 without a Host field
  };
  for (const auto& c : cases) {
    auto r = wire::once(s.port(), c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
  }

  // A refused request leaves the connection usable for the next one.
  wire::Conn conn(s.port());
  auto first = conn.request(raw("GET", "/health", "evil.example"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 403);
  // Sent on the same connection; a 200 shows that the refusal neither closed it nor left bytes
  // behind that spoil the next request.
  auto second = conn.request(raw("GET", "/health", "127.0.0.1"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  s.stop();
  s.wait();
}

// Covers three binds: loopback without a list, wildcard without a list and wildcard with a list.
// Only the second turns the check off, and it must say so through host_check_warning.
TEST(HostCheck, TheBoundAddressPassesAndAWildcardBindWithoutAListWarns) {
  ServerOptions opts;
  opts.hosts = AllowedHosts("DEMO_ALLOWED_HOSTS");
  {
    Server s(demo_app(), opts);
    ASSERT_TRUE(s.bind_first("127.0.0.2", 0));
    EXPECT_FALSE(s.host_check_warning());
  }
  Server open(demo_app(), opts);
  auto bound = open.bind_first("0.0.0.0", 0);
  ASSERT_TRUE(bound) << bound.error();
  auto warning = open.host_check_warning();
  ASSERT_TRUE(warning);
  // Compared in full, since the text must name both the bound address and the setting that brings
  // the check back.
  EXPECT_EQ(*warning,
            "listening on 0.0.0.0, which is not loopback, with no host in DEMO_ALLOWED_HOSTS: the Host check is off, "
            "so a web page under any name that resolves to this machine can reach this program (DNS rebinding); list "
            "the names it is reached under in DEMO_ALLOWED_HOSTS");
  open.start();
  auto r = wire::once(open.port(), raw("GET", "/health", "evil.example"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // as before the check existed
  open.stop();
  open.wait();

  // With a list the check stays on whatever the bind.
  opts.hosts = AllowedHosts::from_setting("DEMO_ALLOWED_HOSTS", "dash.example");
  Server listed(demo_app(), opts);
  ASSERT_TRUE(listed.bind_first("0.0.0.0", 0));
  EXPECT_FALSE(listed.host_check_warning());
  listed.start();
  auto refused = wire::once(listed.port(), raw("GET", "/health", "evil.example"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  listed.stop();
  listed.wait();
}

}  // namespace
