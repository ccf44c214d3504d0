/*
 * Pins down the exact bytes of the event JSON, the clock stamps, and the two files a BuildRunner
 * writes. Most tests build events directly with fixed stamps, so the expected text can be spelled
 * out in full; only the clock test uses the stamping factories. The file tests go through emit and
 * the write methods in a temporary directory and start no cargo.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/support/support.hpp"
#include "tools/forgewen/build_runner.hpp"
#include "tools/forgewen/event.hpp"

namespace {

namespace ev = forgewen::event;
using forgewen::build_runner::BuildRunner;
using qy::testing::slurp;
using qy::testing::TempDir;

// Covers each variant at least once, comparing whole lines so that field order, escaping and
// spacing are all fixed.
TEST(forgewen_event, GoldenLines) {
  struct Case {
    ev::FlurnEvent event;
    std::string line;
  };
  // The texts are picked for their escapes: quotes, backslashes and control characters are
  // escaped, while "/", the two-byte é and 0x7F stay as they are. The largest 64-bit stamp shows
  // that numbers are written exactly and not through a double. The Node id is given a length of 3
  // because its last character is a NUL, which would otherwise end the string.
  const std::vector<Case> cases = {
      {{ev::Started{"build-a\"\xC3\xA9", 1}}, R"({"event":"Started","data":{"step":"build-a\"é","at_ns":1}})"},
      {{ev::Progress{"BuildScripts", 3, 2}}, R"({"event":"Progress","data":{"step":"BuildScripts","value":3,"at_ns":2}})"},
      {{ev::Ended{"BuildScripts", std::numeric_limits<std::uint64_t>::max()}},
       R"({"event":"Ended","data":{"step":"BuildScripts","at_ns":18446744073709551615}})"},
      {{ev::Crate{"a\"\xC3\xA9", "Resolving", 4}}, R"({"event":"Crate","data":{"name":"a\"é","state":"Resolving","at_ns":4}})"},
      {{ev::Critical{{"a", "b\\/"}, 2, 5}}, R"({"event":"Critical","data":{"path":["a","b\\/"],"length":2,"at_ns":5}})"},
      {{ev::Critical{{}, 0, 0}}, R"({"event":"Critical","data":{"path":[],"length":0,"at_ns":0}})"},
      {{ev::Rebuilt{"f\n\r", "c\t", 6}}, R"({"event":"Rebuilt","data":{"function":"f\n\r","cause":"c\t","at_ns":6}})"},
      {{ev::Node{std::string("i\x01\0", 3), "k\x1f\x7f", 7}},
       "{\"event\":\"Node\",\"data\":{\"id\":\"i\\u0001\\u0000\",\"kind\":\"k\\u001f\x7f\",\"at_ns\":7}}"},
      {{ev::Moved{"n", "\b", "\f", 8}}, R"({"event":"Moved","data":{"node":"n","from":"\b","to":"\f","at_ns":8}})"},
      {{ev::Cores{3, 15, 9}}, R"({"event":"Cores","data":{"used":3,"total":15,"at_ns":9}})"},
      {{ev::Functions{10, 10}}, R"({"event":"Functions","data":{"count":10,"at_ns":10}})"},
      {{ev::Unlisted{0, 11}}, R"({"event":"Unlisted","data":{"count":0,"at_ns":11}})"},
  };
  for (const auto& c : cases) {
    auto line = ev::event_json(c.event);
    // Stops before the dereference below if serializing failed, and prints the expected line to
    // tell which case it was.
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(*line, c.line);
  }
}

TEST(forgewen_event, InvalidTextIsAnError) {
  // The byte E9 would open a three-byte UTF-8 sequence, but the text ends there, so dump refuses
  // it.
  auto line = ev::event_json({ev::Started{"caf\xE9", 1}});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message, "serialize event");
}

// Checks the conversion at and around the epoch with fixed times, then that the factories use the
// real clock.
TEST(forgewen_event, ClockStamps) {
  using std::chrono::system_clock;
  EXPECT_EQ(ev::at_ns(system_clock::time_point{}), 0u);
  EXPECT_EQ(ev::at_ns(system_clock::time_point{} - std::chrono::seconds(5)), 0u);
  // 2 s is 2000000000 ns, and the 7 ns on top must survive the conversion.
  EXPECT_EQ(ev::at_ns(system_clock::time_point{} + std::chrono::seconds(2) + std::chrono::nanoseconds(7)),
            2000000007u);
  auto a = ev::FlurnEvent::started("s");
  auto b = ev::FlurnEvent::critical({"x", "y"}, 2);
  const auto& sa = std::get<ev::Started>(a.value);
  const auto& cb = std::get<ev::Critical>(b.value);
  EXPECT_GT(sa.at_ns, 1600000000000000000u);  // after 2020
  // Less or equal, because two calls close together can get the same stamp.
  EXPECT_LE(sa.at_ns, cb.at_ns);
  EXPECT_EQ(cb.path, (std::vector<std::string>{"x", "y"}));
}

// Sends one sequence of events through emit and checks both files made from it: the log keeps the
// order of the calls, the state file groups them by crate.
TEST(forgewen_event, EventLogAndCrateStateFiles) {
  TempDir dir;
  auto runner = BuildRunner::create((dir.path() / "c").string(), (dir.path() / "b").string());
  ASSERT_TRUE(runner) << runner.error().message;
  // A Started event goes to the log only; it must not show up among the crate states.
  runner->emit({ev::Started{"BuildScripts", 1}});
  runner->emit({ev::Crate{"zeta", "Resolving", 2}});
  // Recorded after zeta but sorted before it, so the state file shows ordering by name. Its quote
  // and é also test escaping in an object key.
  runner->emit({ev::Crate{"a\"\xC3\xA9", "Resolving", 3}});
  runner->emit({ev::Crate{"zeta", "Resolved", 4}});
  runner->emit({ev::Crate{"zeta", "UpToDate", 5}});
  const std::string events = (dir.path() / "b/build-events.jsonl").string();
  const std::string states = (dir.path() / "b/crate-states.json").string();
  ASSERT_TRUE(runner->write_events(events));
  ASSERT_TRUE(runner->write_crate_states(states));
  // No line feed after the last line.
  EXPECT_EQ(slurp(events),
            "{\"event\":\"Started\",\"data\":{\"step\":\"BuildScripts\",\"at_ns\":1}}\n"
            "{\"event\":\"Crate\",\"data\":{\"name\":\"zeta\",\"state\":\"Resolving\",\"at_ns\":2}}\n"
            "{\"event\":\"Crate\",\"data\":{\"name\":\"a\\\"\xC3\xA9\",\"state\":\"Resolving\",\"at_ns\":3}}\n"
            "{\"event\":\"Crate\",\"data\":{\"name\":\"zeta\",\"state\":\"Resolved\",\"at_ns\":4}}\n"
            "{\"event\":\"Crate\",\"data\":{\"name\":\"zeta\",\"state\":\"UpToDate\",\"at_ns\":5}}");
  // Crates sorted by name, histories in recording order, no final line feed.
  EXPECT_EQ(slurp(states),
            "{\n"
            "  \"a\\\"\xC3\xA9\": [\n"
            "    {\n"
            "      \"at_ns\": 3,\n"
            "      \"state\": \"Resolving\"\n"
            "    }\n"
            "  ],\n"
            "  \"zeta\": [\n"
            "    {\n"
            "      \"at_ns\": 2,\n"
            "      \"state\": \"Resolving\"\n"
            "    },\n"
            "    {\n"
            "      \"at_ns\": 4,\n"
            "      \"state\": \"Resolved\"\n"
            "    },\n"
            "    {\n"
            "      \"at_ns\": 5,\n"
            "      \"state\": \"UpToDate\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Only the two files: their temporaries are gone.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "b")) names.push_back(e.path().filename());
  // directory_iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"build-events.jsonl", "crate-states.json"}));
}

// A runner that has recorded nothing still writes both files. The log is then empty, while the
// state file holds an empty object and so remains valid JSON.
TEST(forgewen_event, EmptyFilesAndWriteFailures) {
  TempDir dir;
  auto runner = BuildRunner::create((dir.path() / "c").string(), (dir.path() / "b").string());
  ASSERT_TRUE(runner);
  ASSERT_TRUE(runner->write_events((dir.path() / "b/e").string()));
  ASSERT_TRUE(runner->write_crate_states((dir.path() / "b/s").string()));
  EXPECT_EQ(slurp(dir.path() / "b/e"), "");
  EXPECT_EQ(slurp(dir.path() / "b/s"), "{}");

  // The parent directory does not exist, and writing does not create it, so both calls must fail.
  const std::string missing = (dir.path() / "nope/e").string();
  auto e = runner->write_events(missing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "write events to \"" + missing + "\"");
  // The message names the operation and the path; the system's reason is kept apart as the single
  // cause.
  EXPECT_EQ(e.error().causes, std::vector<std::string>{"No such file or directory (os error 2)"});
  auto s = runner->write_crate_states(missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "write crate states to \"" + missing + "\"");
}

}  // namespace
