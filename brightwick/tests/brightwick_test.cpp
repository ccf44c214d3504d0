// brightwick's modules: the command line, the status and event caches, the
// daemon client against scripted sockets, the page and the routes in-process.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brightwick/config.hpp"
#include "brightwick/daemon.hpp"
#include "brightwick/page.hpp"
#include "brightwick/service.hpp"
#include "brightwick/status.hpp"
#include "lib/json/writer.hpp"
#include "lib/multiformats/cbor.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qy::testing::PeerScript;
using qy::testing::PeerStep;
using qy::testing::TempDir;
using qy::testing::UnixScriptPeer;

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the next line reads it. A second call replaces the content.
void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, which then fails the comparison in the test.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts the length before the payload as four bytes, highest first, the form load_events reads.
// "event at_ns5" has 12 bytes and gets 00 00 00 0c.
std::string frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + payload;
}

// Moves on by one character after a match, so overlapping ones count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// ---- command line ----------------------------------------------------------

TEST(BrightwickArgs, OptionsValuesAndErrors) {
  // The defaults are the values expected without options, so a row names just what its arguments
  // change.
  struct Row {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    std::uint16_t port = 8080;
    std::string bind = "127.0.0.1";
    bool help = false;
  };
  // Beyond plain values, the rows fix the order of evaluation. The later of two ports wins, --bind
  // takes the next argument even when it looks like an option, and parsing ends at the first error
  // or help: "-h" after an unknown argument doesn't rescue it, and "--nonsense" after --help is
  // not looked at.
  const std::vector<Row> rows = {
      {{}, ""},
      {{"--port=9000"}, "", 9000},
      {{"--port", "9000"}, "", 9000},
      {{"--port", "+9000"}, "", 9000},
      {{"--port", "0"}, "", 0},
      {{"--port", "1", "--port=2"}, "", 2},
      {{"--port="}, "--port \"\": not a port; accepted: a whole number from 0 to 65535"},
      {{"--port", "65536"}, "--port 65536: not a port; accepted: a whole number from 0 to 65535"},
      {{"--port", "-1"}, "--port -1: not a port; accepted: a whole number from 0 to 65535"},
      {{"--bind"}, "--bind needs a value"},
      {{"--bind", "--port"}, "", 8080, "--port"},
      {{"--bind=[::1]"}, "", 8080, "[::1]"},
      {{"--verbose=1"}, "unknown argument \"--verbose\""},
      {{"--x\ty\"", "-h"}, "unknown argument \"--x\\ty\\\"\""},
      {{"--html", "page.html"}, "--html is no longer read: the dashboard is rendered by this binary"},
      {{"--html=1"}, "--html is no longer read: the dashboard is rendered by this binary"},
      {{"--port", "80", "-h"}, "", 80, "127.0.0.1", true},
      {{"--help", "--nonsense"}, "", 8080, "127.0.0.1", true},
      {{"serve"}, "unknown argument \"serve\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    // "/h" is the home folder from which the default index path is built; the two defaults under
    // /mnt don't depend on it.
    auto p = brightwick::parse_args(row.args, "/h");
    if (!row.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), row.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->help, row.help);
    // For a help row just the flag matters, so its port and bind columns are not compared.
    if (row.help) continue;
    EXPECT_EQ(p->config.port, row.port);
    EXPECT_EQ(p->config.bind, row.bind);
    EXPECT_EQ(p->config.context_index, "/h/projects/dazu/flurn-context-index.json");
    EXPECT_EQ(p->config.last_build, "/mnt/data3/flurn-home/last-build");
    EXPECT_EQ(p->config.daemon_log, "/mnt/data3/flurn-home/daemon.log");
  }
}

// No name is looked up: "localhost" is refused like any other word. An IPv6 address needs its
// brackets, and the accepted text comes back in short form, "[0:0::1]" as "[::1]". An IPv4 part
// with a leading zero is refused.
TEST(BrightwickArgs, LiteralAddressesOnly) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"127.0.0.1", "127.0.0.1:8080"},
      {"[::1]", "[::1]:8080"},
      {"[0:0::1]", "[::1]:8080"},
      {"::1", "bind ::1:8080: invalid socket address syntax"},
      {"localhost", "bind localhost:8080: invalid socket address syntax"},
      {"--port", "bind --port:8080: invalid socket address syntax"},
      {"127.0.0.01", "bind 127.0.0.01:8080: invalid socket address syntax"},
  };
  for (const auto& [bind, want] : rows) {
    auto a = brightwick::literal_address(bind, 8080);
    // The address and the error share one column, so a row that succeeds where it should fail
    // shows up as a differing text.
    EXPECT_EQ(a ? a->text : a.error(), want) << bind;
  }
}

// The whole text is compared, line breaks and alignment included, so any change of wording must be
// made here as well.
TEST(BrightwickArgs, UsageText) {
  EXPECT_EQ(brightwick::usage_text("/h"),
            "brightwick [--bind ADDR] [--port N] [--context-index FILE] [--last-build FILE]\n"
            "           [--daemon-log FILE]\n"
            "\n"
            "  --bind            address to listen on (default 127.0.0.1: every consumer is nginx\n"
            "                    on this host)\n"
            "  --port            port (default 8080)\n"
            "  --context-index   flurn-context-index.json (default /h/projects/dazu/...)\n"
            "  --last-build      CBOR event log (default /mnt/data3/flurn-home/last-build)\n"
            "  --daemon-log      where a start/stop is recorded when no daemon socket answers");
}

// ---- status ------------------------------------------------------------------

TEST(BrightwickStatus, ContextIndexForms) {
  TempDir dir;
  const std::string path = (dir.path() / "index.json").string();
  // An empty object is a valid index: online, with every counter 0. The comparison can be made on
  // the text because nlohmann::json keeps object members sorted by name.
  write(path, "{}");
  EXPECT_EQ(qy::json::dump(brightwick::load_status(path, 1.5)),
            R"({"crate_states":{},"ended_count":0,"online":true,"started_count":0,"timestamp":1.5,)"
            R"("total_crates":0,"total_records":0,"unique_steps_in_progress":0})");

  // "{" passes the UTF-8 check and fails in the parser; "\xff{}" is stopped by the check itself.
  // Both must leave the error form with its three members and no counters.
  for (const std::string bad : {std::string("{"), std::string("\xff{}")}) {
    write(path, bad);
    json s = brightwick::load_status(path, 2.0);
    EXPECT_EQ(s.size(), 3u) << s.dump();
    EXPECT_FALSE(s.value("error", "").empty());
    EXPECT_EQ(s["online"], false);
    EXPECT_EQ(s["timestamp"], 2.0);
  }
  // The system's message follows the path, so the reader sees which file is missing.
  json missing = brightwick::load_status((dir.path() / "none").string(), 2.0);
  EXPECT_EQ(missing["error"], (dir.path() / "none").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(missing["online"], false);

  // Each crate name is one case. "a" is an empty array and "b" no array, so both are dropped; "c",
  // "tie", "none" and "nul" remain, which makes the 4 below.
  write(path, R"({"crate_states":{"a":[],"b":5,"c":[{"at_ns":2}],
                  "tie":[{"at_ns":5,"state":"x"},{"at_ns":9,"state":"y","event":"e9"},{"at_ns":9,"state":"z","event":{"k":1}}],
                  "none":[{"at_ns":1,"state":"one"},{"state":"zero"}],
                  "nul":[{"state":null}]},
                  "total_records":"many","ended_count":4,"other":1})");
  json s = brightwick::load_status(path, 3.0);
  EXPECT_EQ(s["total_crates"], 4);
  EXPECT_EQ(s["total_records"], "many");
  EXPECT_EQ(s["started_count"], 0);
  EXPECT_EQ(s["ended_count"], 4);
  EXPECT_EQ(s["online"], true);
  EXPECT_EQ(s["crate_states"]["c"],
            json({{"last_event", ""}, {"state", "Unknown"}, {"timestamp", 2 / 1e9}, {"total_events", 1}}));
  // The last two events share the time 9 and the later one wins. Its "event" is an object, and it
  // is taken over as it is rather than turned into text.
  EXPECT_EQ(s["crate_states"]["tie"]["state"], "z");
  EXPECT_EQ(s["crate_states"]["tie"]["last_event"], json({{"k", 1}}));
  EXPECT_EQ(s["crate_states"]["tie"]["total_events"], 3);
  // The event without at_ns counts as time 0 and loses to 1, although it comes later in the array.
  EXPECT_EQ(s["crate_states"]["none"]["state"], "one");
  // "Unknown" stands in for a missing state, not for one that is present as null.
  EXPECT_TRUE(s["crate_states"]["nul"]["state"].is_null());
  EXPECT_FALSE(s["crate_states"].contains("a"));
  EXPECT_FALSE(s["crate_states"].contains("b"));

  // An array is valid JSON, so this is no error: there is just nothing in it to summarise.
  write(path, "[1,2]");
  json arr = brightwick::load_status(path, 3.0);
  EXPECT_EQ(arr["online"], true);
  EXPECT_EQ(arr["total_crates"], 0);
  EXPECT_EQ(arr["total_records"], 0);
}

// The record as a function of the payload's text. raw is in each record; at_ns appears when digits
// follow it directly; state and crate appear as a pair; without both "event" and "at_ns" there is
// no record.
TEST(BrightwickStatus, EventRecordsFromFrameText) {
  struct Row {
    std::string payload;
    std::string want;  // compact JSON of the record, or "null"
  };
  // The 21-digit number exceeds 64 bits, so at_ns is dropped but the record stays. In the long row
  // the first "state" is followed by a colon and the first "dname" by a space, so both searches go
  // on to the next place and find Running and bar. The byte \xff comes back as the three bytes of
  // U+FFFD.
  const std::vector<Row> rows = {
      {"event at_ns123", R"({"at_ns":123,"raw":"event at_ns123"})"},
      {"event at_ns: 123", R"({"raw":"event at_ns: 123"})"},
      {"event at_ns123456789012345678901", R"({"raw":"event at_ns123456789012345678901"})"},
      {"event at_ns at_ns7", R"({"at_ns":7,"raw":"event at_ns at_ns7"})"},
      {"at_ns1 only", "null"},
      {"event only", "null"},
      {"event at_ns1 stateBuilt", R"({"at_ns":1,"raw":"event at_ns1 stateBuilt"})"},
      {"event at_ns1 stateBuilt crate x", R"({"at_ns":1,"raw":"event at_ns1 stateBuilt crate x"})"},
      {"event at_ns1 stateiBuilt crate\tdnamefoo_1",
       R"({"at_ns":1,"crate":"foo_1","raw":"event at_ns1 stateiBuilt crate\tdnamefoo_1","state":"Built"})"},
      {"event at_ns2 state: stateHIhRunning crate- dname crate \n dnamebar",
       R"({"at_ns":2,"crate":"bar","raw":"event at_ns2 state: stateHIhRunning crate- dname crate \n dnamebar","state":"Running"})"},
      {"event \xff at_ns3", "{\"at_ns\":3,\"raw\":\"event \xEF\xBF\xBD at_ns3\"}"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(qy::json::dump(brightwick::event_record(row.payload)), row.want) << row.payload;
}

TEST(BrightwickStatus, RealCborPayloadReadsAsText) {
  // What the build tooling writes is CBOR; the text rules read it as bytes:
  // "at_ns" is followed by an integer head, not digits; the 5-letter state
  // picks up its text head ("e"); the crate name runs on through the heads
  // and texts of the members after it.
  nlohmann::ordered_json event = {{"event", "step"},
                                  {"at_ns", 123},
                                  {"crate", {{"id", 10}, {"name", "serde"}}},
                                  {"state", "Built"}};
  // The object type is the ordered one because the expected crate name depends on which members
  // follow "name" in the bytes.
  auto bytes = qy::mf::cbor::encode(event);
  ASSERT_TRUE(bytes) << bytes.error();
  json r = brightwick::event_record(*bytes);
  // 123 is encoded as 0x18 0x7b, so the byte after "at_ns" is no digit and the search finds no
  // number.
  EXPECT_FALSE(r.contains("at_ns"));
  // A five-letter text has the head 0x65, which is the letter e and counts as part of the word.
  EXPECT_EQ(r["state"], "eBuilt");
  // The id 10 is the single byte 0x0a, a line feed, which serves as the white space find_crate
  // asks for. Then comes 0x64 "name", read as "dname", and the word runs on as "e" serde, "e"
  // state, "e" Built, since all of these bytes are letters.
  EXPECT_EQ(r["crate"], "eserdeestateeBuilt");
  // Without at_ns the page shows the event at midnight.
  const std::string page = brightwick::render_page(json::object(), json::array({r}), 0);
  EXPECT_NE(page.find("<strong>00:00:00</strong> <span class=\"crate-name\">eserdeestateeBuilt</span>: eBuilt | "),
            std::string::npos);
}

TEST(BrightwickStatus, EventLogFrames) {
  TempDir dir;
  const std::string path = (dir.path() / "last-build").string();
  EXPECT_EQ(brightwick::load_events(path), json::array());
  // Three bytes are fewer than a length head, so the scan doesn't start.
  write(path, "abc");
  EXPECT_EQ(brightwick::load_events(path), json::array());
  // A cut second frame and a frame of length 0.
  write(path, frame("") + frame("event at_ns5") + std::string("\0\0\0\x64", 4) + "event");
  // The empty frame is read and passed over, as it holds no event. The last head announces 0x64,
  // that is 100 bytes, while 5 follow, so the scan ends there and the record before it is kept.
  EXPECT_EQ(qy::json::dump(brightwick::load_events(path)), R"([{"at_ns":5,"raw":"event at_ns5"}])");
  // A FIFO at the path is not waited on.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes. The open must return at once
  // and the file type then rule it out; otherwise this test would hang.
  EXPECT_EQ(brightwick::load_events((dir.path() / "fifo").string()), json::array());
}

// Checks the bounded queue in load_events against a plain sort of all records. Of 1,500 frames
// every third has no at_ns, which leaves exactly 1,000 with one.
TEST(BrightwickStatus, NewestThousandInOrderWithTiesInFileOrder) {
  TempDir dir;
  const std::string path = (dir.path() / "last-build").string();
  std::string log;
  struct Expected {
    double key;
    std::size_t pos;
    std::string raw;
  };
  std::vector<Expected> all;
  for (std::size_t i = 0; i < 1500; ++i) {
    std::string raw = "event n" + std::to_string(i);
    double key = 0;
    if (i % 3 != 0) {
      // The keys run from 1000 to 1010, so about a hundred records share each of them and ties are
      // the normal case. The factor 7 mixes them, so that file order is not time order.
      const std::uint64_t at = 1000 + (i * 7) % 11;
      raw += " at_ns" + std::to_string(at);
      key = static_cast<double>(at);
    }
    log += frame(raw);
    all.push_back({key, i, raw});
  }
  write(path, log);
  // The rule as written: a stable sort of every record, the last 1,000 kept.
  std::stable_sort(all.begin(), all.end(), [](const Expected& a, const Expected& b) { return a.key < b.key; });
  // After the ascending sort the newest are at the end, so the first 500 go.
  all.erase(all.begin(), all.end() - 1000);
  json got = brightwick::load_events(path);
  ASSERT_EQ(got.size(), 1000u);
  // ASSERT stops at the first difference; one shifted record would otherwise report hundreds of
  // failures.
  for (std::size_t k = 0; k < 1000; ++k) ASSERT_EQ(got[k]["raw"], all[k].raw) << k;
  // Those without at_ns sort first and went first: none is left.
  for (const auto& r : got) EXPECT_TRUE(r.contains("at_ns"));
}

// ---- daemon client ------------------------------------------------------------

struct Sockets {
  TempDir dir;
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
};

// The candidates are tried in the order given. The first three each fail in their own way and must
// be passed over without ending the search, and the log stays unwritten because the fourth
// answers.
TEST(BrightwickDaemon, FirstAnsweringSocketWins) {
  Sockets s;
  const std::string log = s.path("daemon.log");
  // A socket file nobody listens on (refused), a regular file, then a daemon.
  {
    // Bound but not put into listening state. Closing the descriptor leaves the socket file
    // behind, and connecting to it is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, s.path("stale.sock").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  write(s.path("file.sock"), "not a socket");
  UnixScriptPeer daemon(s.path("daemon.sock"), PeerScript{{{"  started build\n"}}});
  json r = brightwick::trigger_daemon(
      "start", log, {s.path("missing.sock"), s.path("stale.sock"), s.path("file.sock"), s.path("daemon.sock")}, {});
  EXPECT_EQ(r["action"], "start");
  // The peer sends spaces before and a line feed after the text; the answer has neither.
  EXPECT_EQ(r["daemon_response"], "started build");
  EXPECT_EQ(r["success"], true);
  EXPECT_FALSE(r.contains("reason"));
  EXPECT_TRUE(r["timestamp"].is_number_float());
  // One request, made of the word and a line feed: the failed attempts before it sent nothing
  // here.
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{"start\n"});
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(BrightwickDaemon, RepliesAsText) {
  Sockets s;
  struct Row {
    PeerScript script;
    std::string want;
  };
  // A connection that closes without a byte still counts as an answer, with an empty text. Invalid
  // UTF-8 is replaced before it enters the JSON, and trimming also takes white space outside
  // ASCII, such as U+2003 and U+00A0.
  const std::vector<Row> rows = {
      {PeerScript{{{"ok\xff!\r\n"}}}, "ok\xEF\xBF\xBD!"},
      {PeerScript{}, ""},                               // accepts and closes at once
      {PeerScript{{{"\xE2\x80\x83 wide \xC2\xA0"}}}, "wide"},  // Unicode white space trimmed
  };
  for (const auto& row : rows) {
    UnixScriptPeer daemon(s.path("d.sock"), row.script);
    json r = brightwick::trigger_daemon("stop", s.path("log"), {s.path("d.sock")}, {});
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["daemon_response"], row.want);
    EXPECT_EQ(daemon.last_request(), "stop\n");
  }
}

TEST(BrightwickDaemon, SilentDaemonCountsAsNoneAndTheCommandIsLogged) {
  Sockets s;
  UnixScriptPeer silent(s.path("silent.sock"), PeerScript{{}, true});
  const std::string log = s.path("daemon.log");
  const auto t0 = std::chrono::steady_clock::now();
  json r = brightwick::trigger_daemon("start", log, {s.path("silent.sock")}, {});
  // The client must have waited for a reply instead of giving up at once. There is no upper bound,
  // so a slow machine doesn't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["reason"], "socket not found");
  // Present and empty even on failure, so a consumer can read the member in both cases.
  EXPECT_EQ(r["daemon_response"], "");
  const std::string line = read(log);
  EXPECT_TRUE(line.ends_with(" daemon_command:start\n")) << line;
  // The first field of the line is the time. A form such as 1.79e+09 would fail the next check
  // because of its e and its sign.
  const std::string seconds = line.substr(0, line.find(' '));
  EXPECT_EQ(seconds.find_first_not_of("0123456789."), std::string::npos) << line;  // no exponent
  // A log in a missing folder: the same answer, nothing created.
  json r2 = brightwick::trigger_daemon("stop", s.path("no/such/dir/daemon.log"), {}, {});
  EXPECT_EQ(r2["reason"], "socket not found");
  EXPECT_FALSE(std::filesystem::exists(s.path("no")));
}

// A whole number of seconds is written without ".0", as "12", while a fraction is kept.
TEST(BrightwickDaemon, LogLine) {
  EXPECT_EQ(brightwick::daemon_log_line(1798777293.5, "start"), "1798777293.5 daemon_command:start\n");
  EXPECT_EQ(brightwick::daemon_log_line(12.0, "stop"), "12 daemon_command:stop\n");
}

// In these rows a path is accepted when it is a socket owned by user 0 or by the owner of the
// index file. Owners 4242 and 4343 match neither way, and a FIFO or a regular file fails whoever
// owns it.
TEST(BrightwickDaemon, SocketOwnersThatAreTrusted) {
  // Without root the chown calls below would fail, so the test is skipped rather than reported as
  // broken.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  Sockets s;
  UnixScriptPeer daemon(s.path("d.sock"), PeerScript{{{"ok"}}});
  const std::string index = s.path("index.json");
  write(index, "{}");
  ASSERT_EQ(::mkfifo(s.path("fifo").c_str(), 0600), 0);
  struct Row {
    std::string path;
    uid_t socket_owner;
    uid_t index_owner;
    bool trusted;
  };
  const std::vector<Row> rows = {
      {s.path("d.sock"), 0, 0, true},          // root's
      {s.path("d.sock"), 4242, 0, false},      // a stranger's
      {s.path("d.sock"), 4242, 4242, true},    // the build tree owner's
      {s.path("d.sock"), 4242, 4343, false},
      {s.path("fifo"), 0, 0, false},           // not a socket
      {index, 0, 0, false},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(::chown(row.path.c_str(), row.socket_owner, 0), 0);
    // Done second, so the index has the row's index owner even in the last row, where it is itself
    // the path under test.
    ASSERT_EQ(::chown(index.c_str(), row.index_owner, 0), 0);
    EXPECT_EQ(brightwick::trusted_socket(row.path, {index}), row.trusted)
        << row.path << " " << row.socket_owner << " " << row.index_owner;
  }
  // The same rule seen from trigger_daemon: the peer would answer "ok", but its owner doesn't
  // match, so the result is as if no socket existed. The count of 0 connections shows the check
  // comes before connecting, not just before sending.
  ASSERT_EQ(::chown(s.path("d.sock").c_str(), 4242, 0), 0);
  ASSERT_EQ(::chown(index.c_str(), 0, 0), 0);
  json r = brightwick::trigger_daemon("start", s.path("log"), {s.path("d.sock")}, {index});
  EXPECT_EQ(r["reason"], "socket not found");
  EXPECT_EQ(daemon.connections(), 0u);
}

// ---- page ----------------------------------------------------------------------

TEST(BrightwickPage, TextForms) {
  // The apostrophe passes unchanged, so the result fits element text and double-quoted attributes
  // but not single-quoted ones.
  EXPECT_EQ(brightwick::esc("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  // The time of day, with whole days and fractions dropped: 25 hours give 01:00:00. Negative
  // values and NaN give midnight. 1e30 comes out as if it were 2^64 - 1, whose remainder by 86,400
  // is 25,215 seconds, or 07:00:15.
  const std::vector<std::pair<double, std::string>> clocks = {
      {0, "00:00:00"},       {1.5 * 86400, "12:00:00"}, {25 * 3600, "01:00:00"}, {86399.9, "23:59:59"},
      {-5, "00:00:00"},      {std::nan(""), "00:00:00"}, {1e30, "07:00:15"},
  };
  for (const auto& [t, want] : clocks) EXPECT_EQ(brightwick::clock_text(t), want) << t;
  EXPECT_EQ(brightwick::number_text(12), "12");
  EXPECT_EQ(brightwick::number_text(2.5), "2.5");
  // Small numbers are written out in full, not with an exponent.
  EXPECT_EQ(brightwick::number_text(1e-7), "0.0000001");
  // The age of 3.7 seconds is cut, not rounded. A timestamp ahead of the clock gives 0 instead of
  // a negative age.
  EXPECT_EQ(brightwick::cache_age(100.0, 96.3), "3s");
  EXPECT_EQ(brightwick::cache_age(100.0, 150.0), "0s");
  EXPECT_EQ(brightwick::cache_age(100.0, 0), "100s");
}

TEST(BrightwickPage, FixedPiecesAndStyleSheet) {
  // Null is what both caches hold until the first refresh, so this is the page a very early
  // request gets.
  const std::string page = brightwick::render_page(json(nullptr), json(nullptr), 3600);
  EXPECT_TRUE(page.starts_with(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1.0\"><meta http-equiv=\"refresh\" content=\"2\">"
      "<title>Flurn Live — Zantor</title><style>\n"
      "        body {font-family: system-ui, sans-serif; background: #0f172a; color: #e2e8f0; margin: 0; padding: 20px;}\n"));
  const auto style = page.substr(page.find("<style>\n"), page.find("</style>") - page.find("<style>\n"));
  // A rule line is counted by its line break and eight spaces. The closing style tag has four, so
  // it is not taken for a rule.
  EXPECT_EQ(count(style, "\n        "), 40u);
  EXPECT_NE(page.find("        @keyframes blink {0%, 100% {opacity: 1;} 50% {opacity: 0.3;}}\n"
                      "        .daemon-conn-ok {background: #22c55e;}\n"
                      "        .daemon-conn-error {background: #dc2626;}\n"
                      "        .refresh-indicator {font-size: 0.75rem; color: #64748b;}\n"
                      "    </style></head><body><div class=\"event-indicator\">01:00:00 | 0 events</div>"),
            std::string::npos);
  // No status at all: offline, zeros, the cache age since the epoch.
  EXPECT_NE(page.find("<div class=\"dot\" style=\"background:#dc2626\"></div><span>OFFLINE</span><span>0 crates</span>"
                      "<span>server-rendered</span>"),
            std::string::npos);
  // A missing timestamp counts as 0, which makes the age equal to the given time of 3,600.
  EXPECT_NE(page.find("<div class=\"metric-label\">Cache Age</div><div class=\"metric-value\">3600s</div>"),
            std::string::npos);
  EXPECT_NE(page.find("no crate state yet"), std::string::npos);
  EXPECT_NE(page.find("<div style=\"color:#666;padding:1rem;\">no events yet</div>"), std::string::npos);
  EXPECT_TRUE(page.ends_with(
      "<div class=\"controls\"><h3>🔧 Build Control</h3>"
      "<form method=\"post\" action=\"/flurn/zantor/?do=start\" style=\"display:inline\"><button>▶ Start Build</button></form>"
      "<form method=\"post\" action=\"/flurn/zantor/?do=stop\" style=\"display:inline\"><button>⏹ Stop Build</button></form>"
      "<span style=\"margin-left:1rem;color:#94a3b8\">API via 127.0.0.1:8080 · refreshes every 2s</span>"
      "</div></div></body></html>"));
}

TEST(BrightwickPage, StatusCratesAndEvents) {
  // The members are chosen for their odd forms: a string where a number belongs is shown as 0, 2.5
  // keeps its fraction, a null state becomes "unknown", and one crate's name holds every character
  // esc() changes.
  json status = {{"online", true},
                 {"total_crates", 3},
                 {"total_records", "x"},
                 {"started_count", 3},
                 {"ended_count", 2.5},
                 {"timestamp", 96.3},
                 {"crate_states",
                  {{"b", {{"state", "Up-To-Date"}, {"total_events", 2}, {"timestamp", 1.5 * 86400}}},
                   {"a", {{"state", "Built"}, {"total_events", 7}, {"timestamp", 0}}},
                   {"<q&\"'>", {{"state", "R&D"}}},
                   {"n", {{"state", nullptr}}}}}};
  json events = json::array();
  events.push_back({{"raw", "plain"}});
  // With the plain one before the loop this makes 1,000 events. Their 25 hours, given in
  // nanoseconds, must show as 01:00:00.
  for (int i = 1; i < 1000; ++i)
    events.push_back({{"raw", "e" + std::to_string(i)}, {"state", "Running"}, {"crate", "c<" + std::to_string(i)},
                      {"at_ns", 25.0 * 3600 * 1e9}});
  // The last event is the newest and so the first on the page, where its 300 characters must be
  // cut.
  events[999]["raw"] = std::string(300, 'r');
  const std::string page = brightwick::render_page(status, events, 100.0);
  // The indicator counts all events in the cache, although far fewer are listed.
  EXPECT_NE(page.find("00:01:40 | 1000 events</div>"), std::string::npos);
  EXPECT_NE(page.find("background:#22c55e\"></div><span>LIVE</span><span>3 crates</span>"), std::string::npos);
  for (const auto& [label, value] : std::vector<std::pair<std::string, std::string>>{
           {"Total Records", "0"}, {"Total Crates", "3"}, {"Started", "3"}, {"Ended", "2.5"}, {"In Progress", "0"},
           {"Cache Age", "3s"}})
    EXPECT_NE(page.find("<div class=\"metric-label\">" + label + "</div><div class=\"metric-value\">" + value +
                        "</div>"),
              std::string::npos)
        << label;
  // The class is the state in lower case and escaped like the text. The crates come in the order
  // of their names, and "<" sorts before the letters.
  const std::string badges =
      "<span class=\"badge badge-r&amp;d\">&lt;q&amp;&quot;'&gt;: R&amp;D</span>"
      "<span class=\"badge badge-built\">a: Built</span>"
      "<span class=\"badge badge-up-to-date\">b: Up-To-Date</span>"
      "<span class=\"badge badge-unknown\">n: unknown</span>";
  EXPECT_NE(page.find(badges), std::string::npos);
  EXPECT_NE(page.find("<div class=\"crate-card\"><div class=\"crate-name\">a</div><div class=\"crate-meta\">Built | 7 "
                      "events | 00:00:00</div></div><div class=\"crate-card\"><div class=\"crate-name\">b</div><div "
                      "class=\"crate-meta\">Up-To-Date | 2 events | 12:00:00</div></div>"),
            std::string::npos);
  // 50 items, newest first, raw cut to 200 characters.
  EXPECT_EQ(count(page, "<div class=\"event-item "), 50u);
  // The closing tag directly after 200 characters proves the cut: one more r would break the
  // match.
  EXPECT_NE(page.find("<div class=\"event-item running\"><strong>01:00:00</strong> <span class=\"crate-name\">c&lt;999"
                      "</span>: Running | " + std::string(200, 'r') + "</div><div class=\"event-item running\">"),
            std::string::npos);
  EXPECT_LT(page.find("e998"), page.find("e997"));
  // The 50 newest are numbers 950 to 999, so e950 is the last one listed and e949 the first left
  // out. The "<" ends the number, so a longer one can't match.
  EXPECT_NE(page.find("e950<"), std::string::npos);
  EXPECT_EQ(page.find("e949<"), std::string::npos);

  // An event with raw alone still gets a line: midnight, "?" for the crate and "unknown" as state
  // and class.
  json few = json::array({json{{"raw", "bare"}}});
  const std::string one = brightwick::render_page(status, few, 100.0);
  EXPECT_NE(one.find("<div class=\"event-item unknown\"><strong>00:00:00</strong> <span class=\"crate-name\">?</span>: "
                     "unknown | bare</div>"),
            std::string::npos);
}

// ---- routes in-process ---------------------------------------------------------------

struct InProcess {
  // The folder and the state are declared before app because make() uses both while app is being
  // initialised, and members are built in the order of declaration.
  Sockets s;
  // Shared with the app, so a test can fill the caches directly; no refresher thread runs here.
  std::shared_ptr<brightwick::AppState> state = std::make_shared<brightwick::AppState>();
  qy::http::App app;
  explicit InProcess(std::vector<std::string> candidates = {})
      : app(make(state, s, std::move(candidates))) {}
  // Static because it runs while the object is still under construction. The paths point into the
  // test's folder, so a command that finds no daemon is logged there and not at the real place.
  static qy::http::App make(std::shared_ptr<brightwick::AppState>& st, Sockets& s, std::vector<std::string> c) {
    st->config.daemon_log = s.path("daemon.log");
    st->config.context_index = s.path("index.json");
    return brightwick::make_app(st, std::move(c));
  }
  // host_vetted: as the server marks a request whose Host its check let through.
  qy::http::Response call(std::string method, std::string target, qy::http::Headers headers = {},
                          bool host_vetted = false) {
    auto req = qy::http::Request::with_body(std::move(method), std::move(target), "", std::move(headers));
    req.host_vetted = host_vetted;
    return app.handle(req);
  }
};

TEST(BrightwickRoutes, TableAndJsonAnswers) {
  InProcess p;
  // The members are set as b, a and come out as a, b, since the JSON type sorts them. The answer
  // is indented by two spaces.
  p.state->status.set(json{{"b", 1}, {"a", json::array()}});
  p.state->events.set(json::array());
  auto health = p.call("GET", "/flurn/zantor/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "OK");
  EXPECT_EQ(health.headers.get("Content-Type"), "text/plain");
  // The header is for the JSON answers; the health text goes without it.
  EXPECT_FALSE(health.headers.get("Access-Control-Allow-Origin"));
  auto status = p.call("GET", "/flurn/zantor/api/status");
  EXPECT_EQ(status.body, "{\n  \"a\": [],\n  \"b\": 1\n}");
  EXPECT_EQ(status.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(status.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(p.call("GET", "/flurn/zantor/api/events").body, "[]");
  for (const auto& target : {"/flurn/zantor", "/flurn/zantor/"}) {
    auto page = p.call("GET", target);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  }
  // A known path with the wrong method is 405, an unknown path 404. One slash after the prefix is
  // accepted, two are not. The bodies are empty in both cases.
  const std::vector<std::tuple<std::string, std::string, int>> rows = {
      {"POST", "/flurn/zantor/health", 405}, {"GET", "/flurn/zantor/api/start", 405},
      {"GET", "/flurn/zantor/api/stop", 405}, {"GET", "/health", 404},
      {"GET", "/flurn/zantor/other", 404},    {"GET", "/flurn/zantor//", 404},
  };
  for (const auto& [method, target, want] : rows) {
    auto r = p.call(method, target);
    EXPECT_EQ(r.status, want) << method << " " << target;
    EXPECT_EQ(r.body, "");
  }
  // The port's root is no page, but says where the page is.
  auto root = p.call("GET", "/");
  // Found by people who open the bare port; the status stays 404 so that a program doesn't take it
  // for a page.
  EXPECT_EQ(root.status, 404);
  EXPECT_NE(root.body.find("<a href=\"/flurn/zantor/\">/flurn/zantor/</a>"), std::string::npos) << root.body;
}

TEST(BrightwickRoutes, FormActionsRedirectAfterTheCommand) {
  // A folder of its own, because the socket's path must be known before the InProcess object,
  // which has its own folder, is built.
  Sockets dir;
  UnixScriptPeer daemon(dir.path("d.sock"), PeerScript{{{"ok"}}});
  InProcess p({dir.path("d.sock")});
  auto r = p.call("POST", "/flurn/zantor/?do=start");
  // 303 makes the browser fetch the page with GET, so reloading it afterwards doesn't send the
  // command again.
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers.get("Location"), "/flurn/zantor/");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{"start\n"});
  EXPECT_EQ(p.call("POST", "/flurn/zantor?do=stop").status, 303);
  EXPECT_EQ(daemon.last_request(), "stop\n");
  for (const auto& target : {"/flurn/zantor/?do=restart", "/flurn/zantor/?do=", "/flurn/zantor/"})
    EXPECT_EQ(p.call("POST", target).status, 303) << target;
  // Still the two from start and stop: an unknown, an empty and a missing "do" redirect without
  // contacting the daemon.
  EXPECT_EQ(daemon.connections(), 2u);
  auto api = p.call("POST", "/flurn/zantor/api/stop");
  EXPECT_EQ(api.status, 200);
  // The JSON route returns the command's result itself, where the form route discards it and
  // redirects.
  json result = json::parse(api.body);
  EXPECT_EQ(result["daemon_response"], "ok");
  EXPECT_EQ(api.headers.get("Access-Control-Allow-Origin"), "*");
}

TEST(BrightwickRoutes, CrossSitePostsAreRefused) {
  // host_vetted defaults to false, so a row passes by the Host check only where it says so.
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
    bool host_vetted = false;
  };
  // A request without any of these headers passes, as one from a command-line client would. An
  // Origin equal to the Host passes only together with the mark from the Host check, and the mark
  // alone is not enough: the row from localhost:3000 has it and is still refused.
  const std::vector<Row> rows = {
      {{}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      // Another loopback page is a stranger, as it is for every program;
      // the program's own page passes.
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://127.0.0.1:8080"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}}, false, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      // A same-origin post through the front proxy, whose name is listed.
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://build.example.org"}, {"Host", "build.example.org"}},
       false, true},
      {{{"Origin", "https://build.example.org"}, {"Host", "build.example.org"}}, false, true},
      // The same without the Host check's word for it: a rebinding page.
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example:8080"}, {"Host", "evil.example:8080"}},
       true},
      {{{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:8080"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}}, true},
      {{{"Origin", "null"}, {"Host", "127.0.0.1:8080"}}, true},
      {{{"Origin", "http://localhost:3000"}, {"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}, true, true},
      {{{"Origin", "http://evil.example"}}, true},
  };
  // No candidates, so the posts that pass find no daemon and end in the log of the test's folder.
  InProcess p;
  for (const auto& row : rows) {
    qy::http::Headers h;
    for (const auto& [k, v] : row.headers) h.add(k, v);
    // One JSON route and one form action, since both kinds must apply the rule.
    for (const auto& target : {"/flurn/zantor/api/start", "/flurn/zantor/?do=stop"}) {
      auto r = p.call("POST", target, h, row.host_vetted);
      if (row.refused) {
        EXPECT_EQ(r.status, 403) << target << " " << ::testing::PrintToString(row.headers);
        EXPECT_EQ(r.body, "");
      } else {
        // Only the refusal is excluded, because the two targets succeed with different statuses,
        // 200 and 303.
        EXPECT_NE(r.status, 403) << target << " " << ::testing::PrintToString(row.headers);
      }
    }
  }
  // Reading stays open to other sites: the header that blocks a POST has no effect on a GET.
  EXPECT_EQ(p.call("GET", "/flurn/zantor/api/status", [] {
              qy::http::Headers h;
              h.add("Sec-Fetch-Site", "cross-site");
              return h;
            }()).status,
            200);
}

}  // namespace
