// The record side: service-type and TXT rules, host qualification, table rows.
#include <gtest/gtest.h>

#include <fstream>

#include "plugins/beaconet/records.hpp"
#include "tests/support/support.hpp"

namespace {

using beaconet::Announcement;

TEST(BeaconetRecords, NormalizeTypeTable) {
  struct Case {
    // A want that begins with '!' marks an expected refusal, and the text after the mark must
    // equal the error exactly.
    std::string raw, want;
  };
  // Accepted types come out trimmed, in lower case and with one closing ".local.". A type that
  // already ends in ".local" skips the ._tcp or ._udp check, so "_foo.local" passes while "_http"
  // is refused. Errors quote the raw input with its blanks kept and its quotes escaped, as the "
  // h\"t " row shows.
  const Case cases[] = {
      {"_HTTP._TCP", "_http._tcp.local."},
      {" _ipfs-gw._tcp. ", "_ipfs-gw._tcp.local."},
      {"_ipp._udp", "_ipp._udp.local."},
      {"_x._tcp.local", "_x._tcp.local."},
      {"_x._tcp.local.", "_x._tcp.local."},
      {"_foo.local", "_foo.local."},
      {"_x._tcp.local..", "!service type \"_x._tcp.local..\" names a domain but no service (expected _name._tcp)"},
      {".", "!service type is empty"},
      {"   ", "!service type is empty"},
      {"", "!service type is empty"},
      {"http._tcp", "!service type \"http._tcp\" must start with '_' (e.g. _ipfs-gw._tcp)"},
      {"_http", "!service type \"_http\" must end in ._tcp or ._udp (e.g. _ipfs-gw._tcp)"},
      {" h\"t ", "!service type \" h\\\"t \" must start with '_' (e.g. _ipfs-gw._tcp)"},
  };
  for (const Case& c : cases) {
    auto r = beaconet::normalize_type(c.raw);
    // The mark is cut off with substr(1) before comparing, so a row such as "!service type is
    // empty" expects "service type is empty".
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error(), c.want.substr(1)) << c.raw;
    } else {
      ASSERT_TRUE(r) << c.raw << ": " << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(BeaconetRecords, ParseTxtTable) {
  using Txt = beaconet::Txt;
  // An empty error means the parse must succeed and equal want; refused rows leave want empty
  // because it is not compared.
  struct Case {
    std::vector<std::string> in;
    Txt want;
    std::string error;
  };
  // The 255-byte limit counts key, '=' and value together: "k=" with 253 bytes makes 255 and
  // passes, with 254 it makes 256 and is refused.
  const std::string v253(253, 'v'), v254(254, 'v');
  // An entry splits at its first '=', so "a=b=c" gives key "a" and value "b=c". Blanks around the
  // key go, an empty value is kept, and the later of two equal keys wins. One bad entry fails the
  // whole list, even after a good "ok=1".
  const Case cases[] = {
      {{"path=/ipfs-gw/"}, {{"path", "/ipfs-gw/"}}, ""},
      {{" key =v"}, {{"key", "v"}}, ""},
      {{"k="}, {{"k", ""}}, ""},
      {{"a=b=c"}, {{"a", "b=c"}}, ""},
      {{"k=1", "k=2"}, {{"k", "2"}}, ""},
      {{"k=" + v253}, {{"k", v253}}, ""},
      {{"=v"}, {}, "--txt \"=v\" has an empty key"},
      {{"flag"}, {}, "--txt \"flag\" is not key=value"},
      {{"ok=1", "k=" + v254}, {}, "--txt \"k\" is 256 bytes; a TXT entry may be at most 255"},
      {{"\xc3\xa9=1"}, {}, "--txt key \"\xc3\xa9\" is not ASCII"},
  };
  for (const Case& c : cases) {
    auto r = beaconet::parse_txt(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(BeaconetRecords, AnnouncementHostsInstancesAndPorts) {
  // A host that ends in ".local." stays as it is. Otherwise a single final dot is dropped and
  // ".local." is added, so "box.local" without its dot becomes "box.local.local.". Blanks are
  // trimmed but case is kept, unlike in a service type.
  const std::pair<std::string, std::string> hosts[] = {
      {"box.local.", "box.local."}, {"box", "box.local."}, {"box.", "box.local."},
      {"box.local", "box.local.local."}, {" Box ", "Box.local."}};
  for (const auto& [in, want] : hosts) {
    auto a = Announcement::create("_x._tcp", "gw", in, 80, {});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->host(), want);
  }
  // Blanks are trimmed only at the ends of an instance name; the inner space of "my gw" survives
  // into the full name.
  auto a = Announcement::create("_x._tcp", "  my gw ", "box", 80, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->fullname(), "my gw._x._tcp.local.");
  EXPECT_EQ(Announcement::create("_x._tcp", "   ", "box", 80, {}).error(), "instance name is empty");
  EXPECT_EQ(Announcement::create("_x._tcp", "gw", "box", 0, {}).error(),
            "port 0 is not a service; SRV needs a real port");
  // The type error passes through create unchanged, with the same text that normalize_type gives
  // for a missing underscore.
  EXPECT_EQ(Announcement::create("bad", "gw", "box", 1, {}).error(),
            "service type \"bad\" must start with '_' (e.g. _ipfs-gw._tcp)");
}

TEST(BeaconetRecords, ServiceInfo) {
  auto a = Announcement::create("_x._tcp", "gw", "box", 80, {{"k", "v"}});
  ASSERT_TRUE(a);
  // An announcement can exist without an address; the lack of one is refused only when the service
  // info is built.
  EXPECT_EQ(a->service_info({}).error(), "no non-loopback IPv4 address to advertise");
  auto s = a->service_info({{10, 9, 0, 1}, {10, 9, 0, 2}});
  ASSERT_TRUE(s);
  // Addresses are joined by commas in the order given.
  EXPECT_EQ(s->addresses, "10.9.0.1,10.9.0.2");
  EXPECT_EQ(s->fullname(), "gw._x._tcp.local.");
  // A DNS label holds at most 63 bytes. A 64-byte instance still gets through create, and
  // service_info is the step that refuses it.
  auto long_instance = Announcement::create("_x._tcp", std::string(64, 'i'), "box", 80, {});
  ASSERT_TRUE(long_instance);
  EXPECT_EQ(long_instance->service_info({{10, 9, 0, 1}}).error(),
            "cannot build service info: instance name is longer than 63 bytes");
}

TEST(BeaconetRecords, TableRows) {
  struct Case {
    std::string table, want;  // want: "alloc|fullname|host|port|k=v;…" per record, joined by "\n", or "!error"
  };
  // Entries without an mdns block are skipped, even the bare 7, but a null block counts as present
  // and fails. An mdns.port of "9" or -1 falls back to the allocation's 8080, while 70000 is an
  // error; an allocation port of 70000 counts as none. One bad allocation fails the whole table,
  // though the "ok" one before it is valid.
  const Case cases[] = {
      {R"({"allocations":[{"name":"gw","port":8080,"mdns":{"type":"_ipfs-gw._tcp"}}]})",
       "gw|gw._ipfs-gw._tcp.local.|box.local.|8080|"},
      {R"({"allocations":[]})", ""},
      {R"({"allocations":[{"name":"a","port":1},7,{"name":"b"}]})", ""},
      {R"([])", "!table has no `allocations` array"},
      {R"({"allocations":{}})", "!table has no `allocations` array"},
      {R"({"allocations":[{"name":7,"mdns":{"type":"_a._tcp"}}]})", "!an allocation with an `mdns` block has no `name`"},
      {R"({"allocations":[{"name":"gw","mdns":null}]})", "!allocation gw: mdns.type is missing"},
      {R"({"allocations":[{"name":"gw","port":1,"mdns":{"type":"_a._tcp","port":70000}}]})",
       "!allocation gw: mdns.port 70000 is not a port"},
      {R"({"allocations":[{"name":"gw","port":8080,"mdns":{"type":"_a._tcp","port":"9"}}]})",
       "gw|gw._a._tcp.local.|box.local.|8080|"},
      {R"({"allocations":[{"name":"gw","port":8080,"mdns":{"type":"_a._tcp","port":-1}}]})",
       "gw|gw._a._tcp.local.|box.local.|8080|"},
      {R"({"allocations":[{"name":"gw","mdns":{"type":"_a._tcp"}}]})", "!allocation gw: no mdns.port and no allocation port"},
      {R"({"allocations":[{"name":"gw","port":70000,"mdns":{"type":"_a._tcp"}}]})",
       "!allocation gw: no mdns.port and no allocation port"},
      {R"({"allocations":[{"name":"gw","mdns":{"type":"_a._tcp","port":0}}]})",
       "!allocation gw: port 0 is not a service; SRV needs a real port"},
      {R"({"allocations":[{"name":"gw","port":1,"mdns":{"type":"_a._tcp","txt":{"v":1}}}]})",
       "!allocation gw: mdns.txt.v is not a string"},
      {R"({"allocations":[{"name":"gw","port":1,"mdns":{"type":"_a._tcp","txt":[]}}]})",
       "!allocation gw: mdns.txt is not an object"},
      {R"({"allocations":[{"name":"gw","port":1,"mdns":{"type":"_a._tcp","instance":"  "}}]})",
       "!allocation gw: instance name is empty"},
      {R"({"allocations":[{"name":"ok","port":1,"mdns":{"type":"_a._tcp"}},{"name":"bad","port":1,"mdns":{"type":"a"}}]})",
       "!allocation bad: service type \"a\" must start with '_' (e.g. _ipfs-gw._tcp)"},
      {R"({"allocations":[{"name":"gw","port":1,"mdns":{"type":"_A._TCP","instance":"Web One","host":"h.local","port":443,
          "txt":{"z":"1","a":"x=y"}}},{"name":"n","port":2,"mdns":{"type":"_b._udp","host":"box.local."}}]})",
       "gw|Web One._a._tcp.local.|h.local.local.|443|a=x=y;z=1;\nn|n._b._udp.local.|box.local.|2|"},
  };
  for (const Case& c : cases) {
    // "box" is the host for blocks that name none, which is why most rows expect "box.local."; the
    // instance likewise defaults to the allocation's name.
    auto r = beaconet::records_from_table(nlohmann::json::parse(c.table), "box");
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.table;
      EXPECT_EQ(r.error(), c.want.substr(1));
      continue;
    }
    ASSERT_TRUE(r) << c.table << ": " << r.error();
    std::string got;
    for (const auto& rec : *r) {
      const Announcement& a = rec.announcement;
      // The line feed goes in front of every record but the first, so an empty result stays "" and
      // matches the rows that expect no records.
      got += (got.empty() ? "" : "\n") + rec.allocation + "|" + a.fullname() + "|" + a.host() + "|" +
             std::to_string(a.port()) + "|";
      // TXT pairs come out in key order, not table order: the row that writes "z" before "a"
      // expects "a=x=y;z=1;".
      for (const auto& [k, v] : a.txt()) got += k + "=" + v + ";";
    }
    EXPECT_EQ(got, c.want) << c.table;
  }
}

TEST(BeaconetRecords, ReadTableErrors) {
  qy::testing::TempDir dir;
  const std::string missing = (dir.path() / "nope.json").string();
  auto r = beaconet::read_table(missing);
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest of the message is left open here.
  EXPECT_TRUE(r.error().starts_with("read " + missing + ": ")) << r.error();
  const std::string bad = (dir.path() / "bad.json").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // read_table opens the file.
  std::ofstream(bad) << "{nope";
  r = beaconet::read_table(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(bad + " is not JSON: ")) << r.error();
  const std::string deep = (dir.path() / "deep.json").string();
  // The brackets balance, so depth is the only reason to refuse this text: 257 levels, one above
  // the kMaxDepth of 256 in front_a.hpp.
  std::ofstream(deep) << std::string(257, '[') << std::string(257, ']');
  r = beaconet::read_table(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(deep + " is not JSON: ")) << r.error();
  const std::string big = (dir.path() / "big.json").string();
  // One byte over 16 MiB, 16777217 in all. The "read" error, not the "is not JSON" one, shows that
  // the size is judged before the text is parsed.
  std::ofstream(big) << std::string((16u << 20) + 1, ' ');
  r = beaconet::read_table(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read " + big + ": file is larger than 16777216 bytes");
}

TEST(BeaconetRecords, HostnameFallsBackToTheEnvironmentOnlyWhenTheKernelHasNone) {
  // The kernel's name is always readable here, so HOSTNAME does not win.
  qy::testing::ScopedEnv env;
  env.set("HOSTNAME", "from-env-zz");
  EXPECT_NE(beaconet::hostname(), "from-env-zz");
  // An empty name would satisfy the check above, so it is ruled out separately.
  EXPECT_FALSE(beaconet::hostname().empty());
}

}  // namespace
