// beaconet on a private link (a namespace named "box", 10.9.0.1/24): the
// program announcing a table and browsing it, the command line's statuses,
// re-announcing on a new address, two announcers of one name, goodbyes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "plugins/beaconet/mdns.hpp"
#include "plugins/beaconet/tests/mdns_link.hpp"

namespace {

using namespace std::chrono_literals;
using beaconet::testing::box_link;
using beaconet::testing::run_in;
using beaconet::testing::start_in;
using beaconet::testing::write_file;

TEST(BeaconetLink, AnnouncedTableIsBrowsed) {
  auto ns = box_link();
  QY_SKIP_UNLESS_NETNS(ns);
  qy::testing::TempDir dir;
  const std::string table = write_file(dir.path() / "t.json", beaconet::testing::kGatewayTable);
  auto ann = start_in(*ns, {"announce", "--table", table, "--type", "bad"}, dir.path() / "ann.log");
  ASSERT_TRUE(ann) << ann.error();
  auto line = ann->output()->wait_for("announcing");
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(ann->output()->lines(),
            (std::vector<std::string>{"gw: gw._ipfs-gw._tcp.local. (from " + table + " http:8080)",
                                      "announcing gw._ipfs-gw._tcp.local. on 10.9.0.1:8080 (host box.local.), addresses 1",
                                      "  txt path=/ipfs-gw/", "  txt scheme=http"}));
  auto out = run_in(*ns, {"browse", "--type", "_ipfs-gw._tcp", "--seconds", "2"});
  EXPECT_EQ(out.out.bytes, "gw._ipfs-gw._tcp.local.\t10.9.0.1:8080\tpath=/ipfs-gw/ scheme=http\n");
  EXPECT_EQ(out.err.bytes, "found 1 instance(s) of _ipfs-gw._tcp\n");
  EXPECT_EQ(out.status.code, 0);
  // Another type finds nothing.
  out = run_in(*ns, {"browse", "--type", "_other._udp", "--seconds", "1"});
  EXPECT_EQ(out.err.bytes, "beaconet: no instance of _other._udp answered in 1s\n");
  EXPECT_EQ(out.status.code, 1);
}

TEST(BeaconetLink, CommandLineStatuses) {
  auto ns = box_link();
  QY_SKIP_UNLESS_NETNS(ns);
  qy::testing::TempDir dir;
  const std::string empty = write_file(dir.path() / "e.json", R"({"allocations":[{"name":"db","port":1}]})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact when not empty
  };
  const Case cases[] = {
      {{}, 2, ""},
      {{"announce", "--port", "70000"}, 2, ""},
      {{"announce", "--bogus"}, 2, ""},
      {{"browse"}, 2, ""},
      {{"browse", "--type", "_x._tcp", "--seconds", "-1"}, 2, ""},
      {{"frob"}, 2, ""},
      {{"--help"}, 0, ""},
      {{"help", "browse"}, 0, ""},
      {{"announce", "--type", "_x._tcp", "--port", "80"}, 1,
       "beaconet: announce needs --type, --instance and --port, or --table <ports.json>\n"},
      {{"announce", "--type", "_x._tcp", "--instance", "a", "--port", "0"}, 1,
       "beaconet: port 0 is not a service; SRV needs a real port\n"},
      {{"announce", "--type", "_x._tcp", "--instance", "a", "--port", "1", "--txt", "flag"}, 1,
       "beaconet: --txt \"flag\" is not key=value\n"},
      {{"announce", "--table", empty}, 1, "beaconet: nothing to announce: no record in the table\n"},
      {{"announce", "--table", (dir.path() / "none.json").string()}, 1, ""},
      {{"browse", "--type", "_x._tcp", "--seconds", "0"}, 1, "beaconet: no instance of _x._tcp answered in 0s\n"},
      {{"browse", "--type", "http", "--seconds", "1"}, 1,
       "beaconet: service type \"http\" must start with '_' (e.g. _ipfs-gw._tcp)\n"},
  };
  for (const Case& c : cases) {
    auto out = run_in(*ns, c.args);
    std::string what = c.args.empty() ? "(none)" : c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(out.status.code, c.status) << what << ": " << out.err.bytes;
    if (!c.err.empty()) {
      EXPECT_EQ(out.err.bytes, c.err) << what;
    }
    if (c.status == 0) {
      EXPECT_NE(out.out.bytes.find("Usage: beaconet"), std::string::npos) << what;
    }
    if (c.status == 2) {
      EXPECT_NE(out.err.bytes.find("Usage: beaconet"), std::string::npos) << what;
    }
  }
}

TEST(BeaconetLink, OnlyLoopbackHasNothingToAdvertise) {
  auto ns = box_link(false);
  QY_SKIP_UNLESS_NETNS(ns);
  qy::testing::TempDir dir;
  const std::string table = write_file(dir.path() / "t.json", beaconet::testing::kGatewayTable);
  auto out = run_in(*ns, {"announce", "--table", table});
  EXPECT_EQ(out.out.bytes, "gw: gw._ipfs-gw._tcp.local. (from " + table + " http:8080)\n");
  EXPECT_EQ(out.err.bytes, "beaconet: no non-loopback IPv4 address to advertise\n");
  EXPECT_EQ(out.status.code, 1);
  out = run_in(*ns, {"announce", "--type", "_x._tcp", "--instance", "a", "--port", "1"});
  EXPECT_EQ(out.err.bytes, "beaconet: no non-loopback IPv4 address to advertise\n");
  EXPECT_EQ(out.status.code, 1);
}

TEST(BeaconetLink, AddedAddressReannouncesWithinTheInterval) {
  auto ns = box_link();
  QY_SKIP_UNLESS_NETNS(ns);
  std::ostringstream out;
  std::string result;
  std::vector<beaconet::Ipv4> before;
  auto joined = ns->run_here([&] {
    before = beaconet::lan_ipv4();
    auto a = beaconet::Announcement::create("_x._tcp", "web", "box", 80, {{"k", "v"}});
    std::atomic<bool> stop{false};
    beaconet::LoopOptions opts;
    opts.check = 200ms;
    opts.unregister_wait = 100ms;
    opts.stop = &stop;
    std::thread loop([&] { result = beaconet::announce_many_forever({*a}, out, opts); });
    std::this_thread::sleep_for(500ms);
    auto ip = qy::proc::run(ns->command("ip", {"addr", "add", "10.9.0.7/24", "dev", "d0"}));
    std::this_thread::sleep_for(1s);
    stop = true;
    loop.join();
    ASSERT_TRUE(ip && ip->success());
  });
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(before, (std::vector<beaconet::Ipv4>{{10, 9, 0, 1}}));
  EXPECT_EQ(result, "stopped");
  EXPECT_EQ(out.str(),
            "announcing web._x._tcp.local. on 10.9.0.1:80 (host box.local.), addresses 1\n  txt k=v\n"
            "announcing web._x._tcp.local. on 10.9.0.1,10.9.0.7:80 (host box.local.), addresses 2\n  txt k=v\n");
}

TEST(BeaconetLink, TwoAnnouncersOfOneNameAreListedOnce) {
  auto ns = box_link();
  QY_SKIP_UNLESS_NETNS(ns);
  qy::testing::TempDir dir;
  const std::vector<std::string> args{"announce", "--type", "_x._tcp", "--instance", "twin", "--port", "9", "--host", "box"};
  auto one = start_in(*ns, args, dir.path() / "1.log");
  auto two = start_in(*ns, args, dir.path() / "2.log");
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(one->output()->wait_for("announcing"));
  ASSERT_TRUE(two->output()->wait_for("announcing"));
  auto out = run_in(*ns, {"browse", "--type", "_x._tcp", "--seconds", "1"});
  EXPECT_EQ(out.out.bytes, "twin._x._tcp.local.\t10.9.0.1:9\n");
  EXPECT_EQ(out.err.bytes, "found 1 instance(s) of _x._tcp\n");
  // Killed, the first sends no goodbye; the second still answers a new browse.
  one->stop(0ms);
  out = run_in(*ns, {"browse", "--type", "_x._tcp", "--seconds", "1"});
  EXPECT_EQ(out.out.bytes, "twin._x._tcp.local.\t10.9.0.1:9\n");
}

TEST(BeaconetLink, GoodbyeRemovesAnInstanceFromABrowse) {
  auto ns = box_link();
  QY_SKIP_UNLESS_NETNS(ns);
  std::vector<beaconet::Found> seen, after;
  auto joined = ns->run_here([&] {
    auto owner = beaconet::Responder::start();
    auto looker = beaconet::Responder::start();
    ASSERT_TRUE(owner && looker);
    auto a = beaconet::Announcement::create("_y._udp", "one", "box", 7, {});
    ASSERT_TRUE((*owner)->register_service(*a->service_info({{10, 9, 0, 1}})));
    ASSERT_TRUE((*looker)->browse("_y._udp.local."));
    std::this_thread::sleep_for(500ms);
    seen = (*looker)->found("_y._udp.local.");
    EXPECT_TRUE((*owner)->unregister("one._y._udp.local."));
    EXPECT_FALSE((*owner)->unregister("one._y._udp.local."));
    std::this_thread::sleep_for(300ms);
    after = (*looker)->found("_y._udp.local.");
  });
  ASSERT_TRUE(joined) << joined.error();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(beaconet::print(seen[0]), "one._y._udp.local.\t10.9.0.1:7");
  EXPECT_TRUE(after.empty());
}

TEST(BeaconetLink, PrintedForms) {
  beaconet::Found f{"a._x._tcp.local.", {}, {}, 1};
  EXPECT_EQ(beaconet::print(f), "a._x._tcp.local.\t-:1");
  f.addresses = {"10.0.0.1", "10.0.0.2"};
  f.txt = {{"b", ""}, {"a", "1"}};
  EXPECT_EQ(beaconet::print(f), "a._x._tcp.local.\t10.0.0.1,10.0.0.2:1\ta=1 b=");
  // What another host sent is printed escaped: no line or field of its own.
  beaconet::Found forged;
  forged.fullname = "evil\n._x._tcp.local.\t6.6.6.6:1\x1b[2J\\\xff é._x._tcp.local.";
  forged.addresses = {"10.0.0.9"};
  forged.port = 2;
  forged.txt = {{"k y", "v\tw\nx"}};
  EXPECT_EQ(beaconet::print(forged),
            "evil\\010._x._tcp.local.\\0096.6.6.6:1\\027[2J\\\\\\255 é._x._tcp.local.\t10.0.0.9:2\t"
            "k\\032y=v\\009w\\010x");
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// One announcement packet of "far._z._tcp.local." sent to the group from
// `source` (bound with IP_FREEBIND and IP_TRANSPARENT, so it need not be ours).
bool send_from(const char* source) {
  auto a = beaconet::Announcement::create("_z._tcp", "far", "far", 5, {});
  beaconet::dns::Message m;
  m.flags = 0x8400;
  m.answers = beaconet::service_records(*a->service_info({{10, 9, 0, 1}}), 120);
  std::string bytes = *beaconet::dns::encode(m);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IP, IP_TRANSPARENT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  in_addr ifa{};
  inet_pton(AF_INET, "10.9.0.1", &ifa);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

TEST(BeaconetLink, PacketsFromOutsideTheConnectedSubnetsAreIgnored) {
  auto ns = box_link();
  QY_SKIP_UNLESS_NETNS(ns);
  std::size_t from_outside = 9, from_inside = 9;
  auto joined = ns->run_here([&] {
    auto looker = beaconet::Responder::start();
    ASSERT_TRUE(looker);
    ASSERT_TRUE((*looker)->browse("_z._tcp.local."));
    ASSERT_TRUE(send_from("192.0.2.9"));
    std::this_thread::sleep_for(300ms);
    from_outside = (*looker)->found("_z._tcp.local.").size();
    ASSERT_TRUE(send_from("10.9.0.200"));
    std::this_thread::sleep_for(300ms);
    from_inside = (*looker)->found("_z._tcp.local.").size();
  });
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(from_outside, 0u);
  EXPECT_EQ(from_inside, 1u);
}

TEST(BeaconetLink, AdvertisedAddresses) {
  // The same address on two interfaces counts once; link-local and
  // loopback never count.
  qy::testing::NetNamespaceOptions o;
  o.hostname = "box";
  o.veths = {{"d0", "d1", "10.9.0.1/24", "169.254.3.4/16"}, {"e0", "e1", "10.9.0.1/24", ""}};
  auto ns = qy::testing::NetNamespace::create(o);
  QY_SKIP_UNLESS_NETNS(ns);
  std::vector<beaconet::Ipv4> got;
  ASSERT_TRUE(ns->run_here([&] { got = beaconet::lan_ipv4(); }));
  EXPECT_EQ(got, (std::vector<beaconet::Ipv4>{{10, 9, 0, 1}}));

  o.veths = {{"d0", "d1", "169.254.3.4/16", ""}};
  auto local_only = qy::testing::NetNamespace::create(o);
  QY_SKIP_UNLESS_NETNS(local_only);
  auto out = beaconet::testing::run_in(*local_only, {"announce", "--type", "_x._tcp", "--instance", "a", "--port", "1"});
  EXPECT_EQ(out.err.bytes, "beaconet: no non-loopback IPv4 address to advertise\n");
  EXPECT_EQ(out.status.code, 1);
}

TEST(BeaconetLink, ListeningTimeSaturates) {
  EXPECT_EQ(beaconet::seconds_saturated(5), std::chrono::seconds(5));
  EXPECT_EQ(beaconet::seconds_saturated(UINT64_MAX), std::chrono::seconds(3153600000));
  EXPECT_EQ(beaconet::seconds_saturated(UINT64_MAX - 1), std::chrono::seconds(3153600000));
}

}  // namespace

namespace {

TEST(BeaconetLink, TwoInstancesPrintInFullNameOrder) {
  auto ns = beaconet::testing::box_link();
  QY_SKIP_UNLESS_NETNS(ns);
  qy::testing::TempDir dir;
  const std::string table = beaconet::testing::write_file(
      dir.path() / "two.json",
      R"({"allocations":[{"name":"zed","port":2,"mdns":{"type":"_x._tcp","txt":{"v":"2"}}},)"
      R"({"name":"abe","port":1,"mdns":{"type":"_x._tcp","host":"other"}}]})");
  auto ann = beaconet::testing::start_in(*ns, {"announce", "--table", table}, dir.path() / "a.log");
  ASSERT_TRUE(ann) << ann.error();
  ASSERT_TRUE(ann->output()->wait_for("announcing zed"));
  auto out = beaconet::testing::run_in(*ns, {"browse", "--type", "_x._tcp", "--seconds", "1"});
  EXPECT_EQ(out.out.bytes, "abe._x._tcp.local.\t10.9.0.1:1\nzed._x._tcp.local.\t10.9.0.1:2\tv=2\n");
  EXPECT_EQ(out.err.bytes, "found 2 instance(s) of _x._tcp\n");
  EXPECT_EQ(out.status.code, 0);
}

}  // namespace
