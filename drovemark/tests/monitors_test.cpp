/*
 * Checks how monitor data is read over HTTP and turned into alarms. fetch returns either the
 * parsed JSON or an object holding _error and _url, so a failure travels as ordinary data, and
 * alarm_list has to cope with such an object where a list was expected. The fetch tests mostly
 * talk to a scripted peer that plays back given bytes and keeps the last request. URL splitting
 * (fetch_target) and chunk decoding (dechunk) are also tested alone.
 */
#include "drovemark/monitors.hpp"

#include <gtest/gtest.h>

#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace drovemark {
namespace {

using qy::testing::ScriptPeer;
using namespace std::chrono_literals;

// Gives an empty string for a value without _error, so an unexpected success shows up as a failed
// comparison rather than an exception.
std::string error_of(const Json& v) { return v.is_object() && v.contains("_error") ? v["_error"].get<std::string>() : ""; }

ScriptPeer::Script says(std::string bytes) { return {{{std::move(bytes)}}}; }

TEST(Fetch, ErrorTexts) {
  struct Case {
    std::string answer;
    std::string error;  // empty: the value below
    Json value;
  };
  // The number after char is the byte length of the body: oops gives 4, and two invalid bytes give
  // 6, as if each became a three-byte U+FFFD. A blank before the header's colon leaves the body
  // chunked, so all 13 raw bytes count. The reason text follows the status code, not the peer's
  // wording, and 204 is an error too.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", "HTTP Error 404: Not Found", {}},
      {"HTTP/1.1 503 Busy\r\n\r\n", "HTTP Error 503: Service Unavailable", {}},
      {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP Error 204: Error", {}},
      {"HTTP/1.1 200 OK\r\n\r\n", "Expecting value: line 1 column 1 (char 0)", {}},
      {"HTTP/1.1 200 OK\r\n\r\noops", "Expecting value: line 1 column 1 (char 4)", {}},
      {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", "Expecting value: line 1 column 1 (char 6)", {}},
      {"garbage\r\n\r\n[1]", "", Json::array({1})},
      {"HTTP/1.1\r\n\r\n {\"a\": 1} \n", "", Json{{"a", 1}}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\n[2]\r\n0\r\n\r\n", "", Json::array({2})},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, CHUNKED\r\n\r\n1;x=1\r\n7\r\n0\r\n\r\n", "", Json(7)},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n3\r\n[2]\r\n0\r\n\r\n",
       "Expecting value: line 1 column 1 (char 13)", {}},
      {"HTTP/1.1 200 OK\r\n", "Expecting value: line 1 column 1 (char 0)", {}},
  };
  for (const auto& c : cases) {
    ScriptPeer peer(says(c.answer));
    std::string url = peer.base() + "/api/alerts";
    Json v = fetch(url);
    if (c.error.empty()) {
      EXPECT_EQ(v, c.value) << c.answer;
    } else {
      EXPECT_EQ(v, (Json{{"_error", c.error}, {"_url", url}})) << c.answer;
    }
  }
}

TEST(Fetch, ConnectionFailures) {
  EXPECT_EQ(fetch("https://127.0.0.1/x"),
            (Json{{"_error", "unknown url type: 'https://127.0.0.1/x'"}, {"_url", "https://127.0.0.1/x"}}));
  qy::testing::ClosedPort closed;
  // Errno 111 is the Linux number for a refused connection, so this text is tied to that platform.
  EXPECT_EQ(error_of(fetch("http://127.0.0.1:" + std::to_string(closed.port()) + "/")),
            "<urlopen error [Errno 111] Connection refused>");
}

TEST(Fetch, RequestBytesAndHostForms) {
  ScriptPeer peer(says("HTTP/1.1 200 OK\r\n\r\n{}"));
  fetch("http://127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(peer.last_request(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                     "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  // A plus sign before the port is accepted for connecting, yet Host repeats it as written.
  fetch("http://127.0.0.1:+" + std::to_string(peer.port()) + "/api/errors?x=1");
  EXPECT_EQ(peer.last_request(), "GET /api/errors?x=1 HTTP/1.1\r\nHost: 127.0.0.1:+" + std::to_string(peer.port()) +
                                     "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  // Without a port the port is 80 and the Host field is the authority as written.
  struct Case {
    std::string url, host, authority, path;
    std::uint16_t port;
  };
  // In h:x the port is no number, so it falls back to 80 while the authority keeps the x.
  const Case cases[] = {
      {"http://127.0.0.1/api/alerts", "127.0.0.1", "127.0.0.1", "/api/alerts", 80},
      {"http://127.0.0.1:8800", "127.0.0.1", "127.0.0.1:8800", "/", 8800},
      {"http://h:x/p", "h", "h:x", "/p", 80},
      {"http://[::1]:81/", "[::1]", "[::1]:81", "/", 81},
  };
  for (const auto& c : cases) {
    auto t = fetch_target(c.url);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->authority, c.authority) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
  }
  EXPECT_FALSE(fetch_target("ftp://x/"));
}

TEST(Fetch, SilentAndOversizedPeersTimeOut) {
  FetchLimits quick{.connect = 500ms, .exchange = 300ms, .reply_cap = 1024};
  ScriptPeer silent(ScriptPeer::Script{{}, true});
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(fetch(silent.base() + "/", quick)), "<urlopen error timed out>");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);

  // The body is 4098 bytes against a cap of 1024; passing the cap is reported with the same text
  // as a timeout.
  ScriptPeer flood(says("HTTP/1.1 200 OK\r\n\r\n[" + std::string(4096, '1') + "]"));
  EXPECT_EQ(error_of(fetch(flood.base() + "/", quick)), "<urlopen error timed out>");

  // A trickle that would go on past the exchange limit.
  ScriptPeer::Script trickle;
  trickle.steps.push_back({"HTTP/1.1 200 OK\r\n\r\n["});
  // Twenty steps of 50 ms take about a second with each gap far below 300 ms, so a limit per read
  // would not stop this; the deadline has to span the whole exchange. The reply is 60 bytes at
  // most, so the cap plays no part.
  for (int i = 0; i < 20; ++i) trickle.steps.push_back({"1,", 50ms});
  ScriptPeer slow(trickle);
  EXPECT_EQ(error_of(fetch(slow.base() + "/", quick)), "<urlopen error timed out>");
}

TEST(Dechunk, Cases) {
  struct Case {
    std::string in, out;
  };
  // Sizes are hex and may carry blanks or a plus sign, so " A " means 10 bytes. A size that is no
  // number or overflows (18 hex digits need 72 bits) gives nothing, and a cut body gives the bytes
  // present. The two bytes after a chunk are skipped unchecked, which is why XX passes.
  const Case cases[] = {
      {"4\r\nabcd\r\n3;x=1\r\nefg\r\n0\r\n\r\n", "abcdefg"},
      {"zz\r\nabcd\r\n", ""},
      {"", ""},
      {"4\r\nab", "ab"},
      {" A \r\n0123456789\r\n0\r\n", "0123456789"},
      {"+2\r\nhi\r\n", "hi"},
      {"2\r\nhi", "hi"},
      {"2\r\nhiXX1\r\nz\r\n", "hiz"},
      {"ffffffffffffffffff\r\nx\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dechunk(c.in), c.out) << c.in;
}

TEST(AlarmList, BothAlertShapesAndTheTaskBrowserLists) {
  Json alert{{"category", "disk"}, {"severity", "crit"}, {"id", 7}, {"title", "full"}};
  // The item "odd" is no object but still yields an alarm, with a null unit; unassigned_tasks is
  // no list and yields none.
  Json errors{{"failed_services", {{{"unit", "x.service"}}, "odd"}},
              {"missing_tasks", {{{"name", "m"}}}},
              {"unassigned_tasks", "not a list"},
              {"nginx_failures", {{{"code", 502}}}}};
  Json alarm_from_alert{{"category", "disk"}, {"id", 7},         {"message", nullptr},
                        {"severity", "crit"}, {"source", "nagios"}, {"title", "full"}};
  Json browser_alarms = Json::array({
      Json{{"category", "failed_services"}, {"source", "task-browser"}, {"unit", "x.service"}},
      Json{{"category", "failed_services"}, {"source", "task-browser"}, {"unit", nullptr}},
      Json{{"category", "missing_tasks"}, {"name", "m"}, {"source", "task-browser"}},
      Json{{"category", "nginx_failures"}, {"detail", {{"code", 502}}}, {"source", "task-browser"}},
  });
  auto with = [&](Json alerts) {
    Json out = Json::array();
    for (const auto& a : alerts) out.push_back(a);
    for (const auto& b : browser_alarms) out.push_back(b);
    return out;
  };
  struct Case {
    std::string what;
    Json nagios;
    Json want;
  };
  // Without a usable alert list the result is empty, although these rows carry task-browser
  // entries too; an empty alert list lets those through.
  const Case cases[] = {
      {"array", Json::array({alert}), with(Json::array({alarm_from_alert}))},
      {"object with alerts", Json{{"alerts", {alert}}}, with(Json::array({alarm_from_alert}))},
      {"empty array", Json::array(), with(Json::array())},
      {"fetch error", Json{{"_error", "<urlopen error timed out>"}, {"_url", "u"}}, Json::array()},
      {"object without alerts array", Json{{"alerts", 3}}, Json::array()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alarm_list(Json{{"nagios_alerts", c.nagios}, {"task_browser_errors", errors}}), c.want) << c.what;
  EXPECT_EQ(alarm_list(Json{{"task_browser_errors", errors}}), Json::array());
  // The other way round, a malformed task-browser value leaves the nagios alarms in place.
  EXPECT_EQ(alarm_list(Json{{"nagios_alerts", Json::array({alert})}, {"task_browser_errors", "x"}}),
            Json::array({alarm_from_alert}));
}

}  // namespace
}  // namespace drovemark
