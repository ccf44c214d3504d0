// halloon's configuration, SECONDS words and method table (nothing here
// listens on the link: every case fails before a responder starts or reads
// only the table).
#include <gtest/gtest.h>

#include <fstream>

#include "plugins/halloon/front.hpp"
#include "tests/support/support.hpp"

namespace {

// Folds the result into one string so that a case table can hold both outcomes: the table path on
// success, or "!" and the error text.
std::string table_of(std::string_view text) {
  auto c = halloon::read_config(text);
  return c ? (*c)->table : "!" + c.error();
}

TEST(HalloonFront, InitTable) {
  // A string under "table" in an object replaces the default. Other JSON keeps the default, while
  // an empty string is a string and is taken as it stands.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/etc/harbord/ports.json"},
      {"  \n\t ", "/etc/harbord/ports.json"},
      {"{}", "/etc/harbord/ports.json"},
      {"[1]", "/etc/harbord/ports.json"},
      {"7", "/etc/harbord/ports.json"},
      {R"({"table":5})", "/etc/harbord/ports.json"},
      {R"({"table":null})", "/etc/harbord/ports.json"},
      {R"( {"table":"/tmp/p.json","other":1} )", "/tmp/p.json"},
      {R"({"table":""})", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(table_of(in), want) << in;
  // Text that is not JSON is an error, unlike blank text. Just the prefix is compared, since the
  // rest is the parser's wording.
  EXPECT_TRUE(table_of("nope").starts_with("!config is not JSON: ")) << table_of("nope");
}

TEST(HalloonFront, SecondsWords) {
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more is refused instead of
  // wrapping to 0. 31 passes here because the 30 second cap belongs to the methods and not to this
  // parser, as MethodErrors shows.
  const std::pair<std::string, std::string> cases[] = {
      {"+5", "5"},
      {"30", "30"},
      {"31", "31"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "!seconds \"18446744073709551616\" is not a number"},
      {"abc", "!seconds \"abc\" is not a number"},
      {"-1", "!seconds \"-1\" is not a number"},
      {"5s", "!seconds \"5s\" is not a number"},
      {"0", "!seconds 0 would listen for nothing"},
      {"+0", "!seconds 0 would listen for nothing"},
  };
  for (const auto& [in, want] : cases) {
    auto s = halloon::read_seconds(in);
    EXPECT_EQ(s ? std::to_string(*s) : "!" + s.error(), want) << in;
  }
}

TEST(HalloonFront, MethodErrors) {
  qy::testing::TempDir dir;
  const std::string plain = (dir.path() / "plain.json").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before run reads it.
  std::ofstream(plain) << R"({"allocations":[{"name":"db","port":5432}]})";
  halloon::Config c{plain};
  struct Case {
    std::string method, args, want;
  };
  // Method names match exactly, so a capital or a leading space makes them unknown. The same
  // number fails with different words under browse and check, and "0 extra" shows that check
  // judges its first word before any trailing one matters.
  const Case cases[] = {
      {"mdns_Status", "", "unknown command: mdns_Status (known: mdns_status, mdns_records, mdns_browse, mdns_check)"},
      {" mdns_status", "", "unknown command:  mdns_status (known: mdns_status, mdns_records, mdns_browse, mdns_check)"},
      {"mdns_browse", "", "mdns_browse needs a service type, e.g. `mdns_browse _ipfs-gw._tcp 3`"},
      {"mdns_browse", "  \t ", "mdns_browse needs a service type, e.g. `mdns_browse _ipfs-gw._tcp 3`"},
      {"mdns_browse", "_x._tcp 0", "seconds 0 would listen for nothing"},
      {"mdns_browse", "_x._tcp 31", "seconds 31 is over the 30s cap: a YEB command is one call, not a watch"},
      {"mdns_browse", "_x._tcp abc", "seconds \"abc\" is not a number"},
      {"mdns_browse", "http", "browse http: service type \"http\" must start with '_' (e.g. _ipfs-gw._tcp)"},
      {"mdns_check", "31", "seconds 31 is over the 30s cap"},
      {"mdns_check", "0 extra", "seconds 0 would listen for nothing"},
  };
  for (const Case& k : cases) {
    auto r = halloon::run(c, k.method, k.args);
    ASSERT_FALSE(r) << k.method << " " << k.args;
    EXPECT_EQ(r.error(), k.want);
  }
  // mdns_records takes no arguments, and stray words are ignored instead of refused.
  auto r = halloon::run(c, "mdns_records", "ignored words");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"count":0,"ok":true,"records":[],"table":")" + plain + R"("})");
  // A table with no mdns rows checks nothing and listens to nothing.
  r = halloon::run(c, "mdns_check", "");
  ASSERT_TRUE(r);
  // Empty arguments to mdns_check mean 2 seconds, and the answer reports that figure even with no
  // record to wait for.
  EXPECT_EQ(r->dump(), R"({"answered":0,"checked":0,"errors":[],"ok":true,"records":[],"seconds":2})");
  // These three methods read the table and must pass its read error on. The message is compared up
  // to the path, because what follows is the system's reason.
  halloon::Config missing{(dir.path() / "none.json").string()};
  for (const char* m : {"mdns_status", "mdns_records", "mdns_check"}) {
    r = halloon::run(missing, m, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("read " + missing.table + ": ")) << r.error();
  }
}

}  // namespace
