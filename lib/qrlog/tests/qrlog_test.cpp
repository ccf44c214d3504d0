/*
 * Pins down the log's line format and its file handling for both forms. The line tests compare
 * exact bytes and list what each form accepts; the normalise tests cover the derived members; the
 * load and append tests work on real files in a temporary directory. Files to be loaded are mostly
 * written as raw text, so that malformed lines can be included and the reader is not tested only
 * against its own writer. Expected events are built in their normalised state, because that is
 * what load() returns.
 */
#include "lib/qrlog/qrlog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "tests/support/support.hpp"

namespace qy::qrlog {
// Failures show events as the worker's lines.
void PrintTo(const Event& e, std::ostream* out) { *out << line(e, Form::worker); }
}  // namespace qy::qrlog

namespace {

namespace ql = qy::qrlog;
using ql::Form;

// Binary mode keeps every byte as it is on disk, which the exact comparison of appended lines
// relies on.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // next load() sees all the bytes.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets ec to "M", the value normalize() gives an empty one, so the result can stand as an expected
// event without further changes.
ql::Event ev(std::int64_t ts, std::uint64_t at, std::string day, std::string source) {
  ql::Event e;
  e.ts = ts;
  e.at = at;
  e.day = std::move(day);
  e.source = std::move(source);
  e.ec = "M";
  return e;
}

// Every member differs from its default, so one that is dropped in writing or reading shows up as
// a mismatch. The stamps agree: 1767225600 seconds is midnight on 2026-01-01, and ts adds 123 ms.
ql::Event full_event() {
  ql::Event e;
  e.ts = 1767225600123;
  e.at = 1767225600;
  e.day = "2026-01-01";
  e.source = "chain";
  e.kind = "split";
  e.bytes = 5;
  e.chunks = 1;
  e.chunk_size = 400;
  e.ec = "M";
  e.qr_versions = {3, 5};
  // The line feed must be escaped when written, or one event would take up two lines of the log.
  e.label = "a\nb";
  e.detail = "abc";
  e.ok = false;
  e.ms = 7;
  return e;
}

TEST(QrLogLine, EachFormWritesItsMembersInItsOrder) {
  struct Row {
    ql::Event event;
    Form form;
    std::string line;
  };
  // The exact text matters, since the two forms differ in member order and in "day". The default
  // events show that empty and zero members are written out, not omitted.
  const Row rows[] = {
      {full_event(), Form::worker,
       "{\"ts\":1767225600123,\"at\":1767225600,\"day\":\"2026-01-01\",\"source\":\"chain\",\"kind\":\"split\","
       "\"ok\":false,\"bytes\":5,\"chunks\":1,\"chunk_size\":400,\"ec\":\"M\",\"qr_versions\":[3,5],"
       "\"label\":\"a\\nb\",\"ms\":7,\"detail\":\"abc\"}"},
      {full_event(), Form::server,
       "{\"ts\":1767225600123,\"at\":1767225600,\"source\":\"chain\",\"kind\":\"split\",\"bytes\":5,\"chunks\":1,"
       "\"chunk_size\":400,\"ec\":\"M\",\"qr_versions\":[3,5],\"label\":\"a\\nb\",\"detail\":\"abc\",\"ok\":false,"
       "\"ms\":7}"},
      {ql::Event{}, Form::worker,
       "{\"ts\":0,\"at\":0,\"day\":\"\",\"source\":\"\",\"kind\":\"\",\"ok\":true,\"bytes\":0,\"chunks\":0,"
       "\"chunk_size\":0,\"ec\":\"\",\"qr_versions\":[],\"label\":\"\",\"ms\":0,\"detail\":\"\"}"},
      {ql::Event{}, Form::server,
       "{\"ts\":0,\"at\":0,\"source\":\"\",\"kind\":\"\",\"bytes\":0,\"chunks\":0,\"chunk_size\":0,\"ec\":\"\","
       "\"qr_versions\":[],\"label\":\"\",\"detail\":\"\",\"ok\":true,\"ms\":0}"},
  };
  for (const Row& r : rows) EXPECT_EQ(ql::line(r.event, r.form), r.line);
}

TEST(QrLogLine, EachFormReadsBothFormsLines) {
  const ql::Event e = full_event();
  ql::Event no_day = e;
  // "day" survives only when the worker's form both writes and reads the line.
  no_day.day.clear();
  struct Row {
    Form written, read;
    ql::Event want;
  };
  const Row rows[] = {
      {Form::worker, Form::worker, e},
      {Form::server, Form::server, no_day},
      {Form::worker, Form::server, no_day},  // the server skips "day"
      {Form::server, Form::worker, no_day},
  };
  for (const Row& r : rows) {
    auto got = ql::read_line(ql::line(e, r.written), r.read);
    // Stops here on a refusal, because the next check dereferences the result.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, r.want);
  }
}

TEST(QrLogLine, WhatEachFormRefuses) {
  struct Row {
    std::string text;
    bool server, worker;
  };
  // The two flags differ in three rows: a negative ts is refused by the worker, a missing "kind"
  // by the server, and a "day" of the wrong type only by the worker, since the server skips that
  // member without checking its type. The pairs around 9223372036854775807 and 255 mark the last
  // accepted and first refused values. A repeated member or text after the object refuses the line
  // in both forms.
  const Row rows[] = {
      {R"({"kind":"scan","ts":-1})", true, false},
      {R"({"ts":5})", false, true},
      {R"({"kind":"scan","day":5})", true, false},
      {R"({"kind":"scan","ts":9223372036854775807})", true, true},
      {R"({"kind":"scan","ts":9223372036854775808})", false, false},
      {R"({"kind":"scan","qr_versions":[0,255]})", true, true},
      {R"({"kind":"scan","qr_versions":[256]})", false, false},
      {R"({"kind":"scan","qr_versions":[-1]})", false, false},
      {R"({"kind":"scan","qr_versions":5})", false, false},
      {R"({"kind":"scan","kind":"scan"})", false, false},
      {R"({"kind":"scan","ok":"yes"})", false, false},
      {R"({"kind":"scan","bytes":-1})", false, false},
      {R"({"kind":"scan","ms":1.5})", false, false},
      {R"({"kind":"scan","other":[1,{}]})", true, true},
      {R"({"kind":"scan"}x)", false, false},
      {"[1]", false, false},
      {"", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ql::read_line(r.text, Form::server).has_value(), r.server) << r.text;
    EXPECT_EQ(ql::read_line(r.text, Form::worker).has_value(), r.worker) << r.text;
  }
  // Acceptance alone is not enough: the two extreme stamps must also arrive unchanged.
  EXPECT_EQ(ql::read_line(R"({"kind":"scan","ts":-1})", Form::server)->ts, -1);
  EXPECT_EQ(ql::read_line(R"({"kind":"scan","ts":9223372036854775807})", Form::worker)->ts,
            std::numeric_limits<std::int64_t>::max());
}

TEST(QrLogNormalize, EachFormsRules) {
  struct Row {
    ql::Event in;
    ql::Event server, worker;
  };
  // Members that are already set must survive. An at of 86400 is 1970-01-02, yet the day stays
  // 2020-01-01; only ts is filled, as 86400 * 1000.
  ql::Event kept = ev(0, 86400, "2020-01-01", "other");
  kept.ec = "H";
  ql::Event kept_out = kept;
  kept_out.ts = 86400000;
  ql::Event huge;
  huge.at = 9223372036854776;  // one past what milliseconds hold
  // A day that is already set keeps the worker from computing a date for this very large at.
  huge.day = "x";
  // With at 12 the worker gets a day and "chain", while the server gets neither. A ts of 999
  // rounds down to 0 seconds, so even the worker leaves day empty and takes "forge"; a negative ts
  // does the same.
  const Row rows[] = {
      {ev(0, 12, "", ""), ev(12000, 12, "", "forge"), ev(12000, 12, "1970-01-01", "chain")},
      {ev(12999, 0, "", ""), ev(12999, 12, "", "forge"), ev(12999, 12, "1970-01-01", "chain")},
      {ev(999, 0, "", ""), ev(999, 0, "", "forge"), ev(999, 0, "", "forge")},
      {ev(-1500, 0, "", ""), ev(-1500, 0, "", "forge"), ev(-1500, 0, "", "forge")},
      {ql::Event{}, ev(0, 0, "", "forge"), ev(0, 0, "", "forge")},
      {kept, kept_out, kept_out},
      {huge, ev(std::numeric_limits<std::int64_t>::max(), 9223372036854776, "x", "forge"),
       ev(std::numeric_limits<std::int64_t>::max(), 9223372036854776, "x", "chain")},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // normalize() changes its argument in place, so each form needs its own copy.
    ql::Event s = rows[i].in, w = rows[i].in;
    ql::normalize(s, Form::server);
    ql::normalize(w, Form::worker);
    EXPECT_EQ(s, rows[i].server) << i;
    EXPECT_EQ(w, rows[i].worker) << i;
  }
}

TEST(QrLogLoad, WorkerFormNormalizesAndSkipsLines) {
  qy::testing::TempDir dir;
  auto log = dir.path() / "t.jsonl";
  write_all(log,
            "{\"ts\":86400000}\n"
            "{\"ts\":-1}\n"
            "{\"at\":86399}\r\n"
            "{\"bytes\":1.5}\n"
            "{\"ts\":1999}\n"
            "{\"label\":null}\n"
            "{\"ts\":999}\n"
            "{\"qr_versions\":[300]}\n"
            "{}\n"
            "{\"kind\":\"a\",\"kind\":\"b\"}\n"
            "{\"day\":\"2020-01-01\",\"at\":86400}\n"
            "{\"ts\":1},\n"
            "{\"ts\":1,}\n"
            "{\"bytes\":\"5\"}\n"
            "{\"ts\":1e3}\n"
            "[1]\n"
            "not json\n"
            "\n"
            "{\"label\":\"\xff\"}\n"
            "{\"at\":172800,\"other\":[1,{}],\"ec\":\"H\",\"ok\":false,\"qr_versions\":[1,255]}   \n"
            "{\"source\":\"forge\",\"kind\":\"split\",\"bytes\":5,\"chunks\":1,\"chunk_size\":7,\"label\":\"l\","
            "\"detail\":\"d\",\"ms\":3}");
  // Derived from at alone: 172800 * 1000 for ts, and 172800 / 86400 = 2 days after 1970-01-01 for
  // day.
  ql::Event other = ev(172800000, 172800, "1970-01-03", "chain");
  other.ec = "H";
  other.ok = false;
  other.qr_versions = {1, 255};
  // This line has neither ts nor at, so both stay 0 and no day is filled.
  ql::Event forge = ev(0, 0, "", "forge");
  forge.kind = "split";
  forge.bytes = 5;
  forge.chunks = 1;
  forge.chunk_size = 7;
  forge.label = "l";
  forge.detail = "d";
  forge.ms = 3;
  // In file order. The second entry, from an at of 86399, is the last second of 1970-01-01; the
  // first is the start of the next day.
  const std::vector<ql::Event> want = {
      ev(86400000, 86400, "1970-01-02", "chain"),
      ev(86399000, 86399, "1970-01-01", "chain"),
      ev(1999, 1, "1970-01-01", "chain"),
      ev(999, 0, "", "forge"),
      ev(0, 0, "", "forge"),
      ev(86400000, 86400, "2020-01-01", "chain"),
      other,
      forge,
  };
  auto got = ql::load(log, Form::worker);
  // The sizes must match before the loop indexes got by the positions of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  for (Form form : {Form::worker, Form::server}) {
    // Three ways to have no log: the open fails, the path opens but is a directory and not a
    // regular file, or the path is empty and is never opened.
    EXPECT_TRUE(ql::load(dir.path() / "missing.jsonl", form).empty());
    EXPECT_TRUE(ql::load(dir.path(), form).empty());
    EXPECT_TRUE(ql::load("", form).empty());
  }
}

TEST(QrLogLoad, BothFormsReadOneLogOfBothPrograms) {
  qy::testing::TempDir dir;
  auto log = dir.path() / "events.jsonl";
  // The line with only a ts lacks "kind", so just the worker reads it; the one with a ts of -1500
  // is read by just the server. An invalid byte drops a line in both forms even inside a member
  // neither knows, and so does an object cut off at the end of the file.
  write_all(log,
            "{\"ts\":1767225600123,\"at\":1767225600,\"day\":\"2026-01-01\",\"source\":\"chain\",\"kind\":\"split\","
            "\"ok\":true,\"bytes\":5,\"chunks\":1,\"chunk_size\":400,\"ec\":\"M\",\"qr_versions\":[3],\"label\":\"w\","
            "\"ms\":7,\"detail\":\"d\"}\n"
            "{\"ts\":5}\n"
            "  \t\n"
            "{\"kind\":\"scan\",\"ts\":-1500}\n"
            "{\"kind\":\"save\",\"label\":\"\xff\"}\n"
            "{\"kind\":\"save\",\"other\":\"\xff\"}\n"
            "{\"kind\":\"verify\",\"at\":3}\r\n"
            "{\"kind\":\"cut");
  ql::Event worker_line = ev(1767225600123, 1767225600, "2026-01-01", "chain");
  worker_line.kind = "split";
  worker_line.bytes = 5;
  worker_line.chunks = 1;
  worker_line.chunk_size = 400;
  worker_line.qr_versions = {3};
  worker_line.label = "w";
  worker_line.ms = 7;
  worker_line.detail = "d";
  ql::Event worker_line_no_day = worker_line;
  worker_line_no_day.day.clear();
  // A negative ts does not give an at, so at stays 0.
  ql::Event scan = ev(-1500, 0, "", "forge");
  scan.kind = "scan";
  // The same line ends up different in each form: from an at of 3 both derive a ts of 3000, but
  // the worker adds the day and calls the source "chain" where the server says "forge".
  ql::Event verify_server = ev(3000, 3, "", "forge");
  verify_server.kind = "verify";
  ql::Event verify_worker = ev(3000, 3, "1970-01-01", "chain");
  verify_worker.kind = "verify";
  const std::vector<ql::Event> server = {worker_line_no_day, scan, verify_server};
  const std::vector<ql::Event> worker = {worker_line, ev(5, 0, "", "forge"), verify_worker};
  EXPECT_EQ(ql::load(log, Form::server), server);
  EXPECT_EQ(ql::load(log, Form::worker), worker);
}

TEST(QrLogLoad, ALongLogIsReadFromItsLastEightMiB) {
  qy::testing::TempDir dir;
  auto log = dir.path() / "events.jsonl";
  // Builds a line of exactly size bytes, line feed included. The size must be at least that of
  // head and tail together, or the unsigned subtraction wraps.
  auto padded = [](std::string kind, std::size_t size) {
    std::string head = "{\"kind\":\"" + kind + "\",\"label\":\"";
    std::string tail = "\"}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::string last = "{\"kind\":\"last\"}\n";
  // The second line fills half the cap, so the size of the first one alone decides whether the
  // file fits.
  const std::size_t half = ql::kReadCap / 2;
  struct Row {
    std::size_t first_size;
    std::vector<std::string> kinds;
  };
  // The last line is 16 bytes, so the first row adds up to half - 16 + half + 16, the cap itself.
  // The third row is 26 bytes over, and a cut of any length costs the whole first line but leaves
  // the second intact.
  const Row rows[] = {
      {half - last.size(), {"one", "two", "last"}},  // exactly the cap
      {half - last.size() + 1, {"two", "last"}},     // a byte over: the first line is cut, so dropped
      {half + 10, {"two", "last"}},
  };
  for (const Row& r : rows) {
    write_all(log, padded("one", r.first_size) + padded("two", half) + last);
    std::vector<std::string> kinds;
    for (const auto& e : ql::load(log, Form::server)) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, r.kinds) << r.first_size;
  }
}

// n lines of the given sizes (line feed included), each a readable event
// whose label pads it, the k-th labelled by its number.
std::string padded_lines(const std::vector<std::size_t>& sizes) {
  std::string out;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    // The dash ends the number, so the test can recover it from a label that is otherwise padding.
    std::string head = "{\"kind\":\"split\",\"label\":\"" + std::to_string(k + 1) + "-";
    std::string tail = "\"}\n";
    // Each size has to cover head and tail, or the padding length wraps.
    out += head + std::string(sizes[k] - head.size() - tail.size(), 'x') + tail;
  }
  return out;
}

TEST(QrLogAppend, TrimsByTheCallersKeepRule) {
  qy::testing::TempDir dir;
  auto log = dir.path() / "t.jsonl";
  const ql::Keep floor_half = [](std::size_t n) { return n / 2; };
  const ql::Keep ceil_half = [](std::size_t n) { return n - n / 2; };
  // Asks for more lines than exist, which must keep them all.
  const ql::Keep too_many = [](std::size_t n) { return n + 5; };
  // The two lists differ by one byte and sit on either side of the limit: a log of exactly
  // kTrimAbove bytes is left alone.
  const std::vector<std::size_t> over = {74901, 74898, 74898, 74898, 74898, 74898, 74898};  // 524,289 bytes
  const std::vector<std::size_t> at = {74900, 74898, 74898, 74898, 74898, 74898, 74898};    // 524,288 bytes
  struct Row {
    std::vector<std::size_t> sizes;
    ql::Keep keep;
    std::vector<std::string> labels;  // the first digits of the kept labels
  };
  // With 7 lines, floor_half keeps 3 (5 to 7) and ceil_half keeps 4 (4 to 7). With a single
  // oversized line they give 0 and 1, so the first empties the log and the second leaves it above
  // the limit.
  const Row rows[] = {
      {over, floor_half, {"5", "6", "7"}},
      {over, ceil_half, {"4", "5", "6", "7"}},
      {over, too_many, {"1", "2", "3", "4", "5", "6", "7"}},
      {at, floor_half, {"1", "2", "3", "4", "5", "6", "7"}},
      {{524289}, floor_half, {}},
      {{524289}, ceil_half, {"1"}},
  };
  ql::Event e;
  e.kind = "verify";
  e.label = "new";
  for (const Row& r : rows) {
    // Rewritten for each row, so no row starts from what the previous append left.
    write_all(log, padded_lines(r.sizes));
    auto written = ql::append(log, std::vector<ql::Event>{e}, Form::server, r.keep);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 1u);
    std::vector<std::string> labels;
    auto events = ql::load(log, Form::server);
    // back() and pop_back() below need at least one event.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().label, "new");
    // The new event is taken off before comparing: it is added after the trim and is not among the
    // lines the rule counts.
    events.pop_back();
    for (const auto& k : events) labels.push_back(k.label.substr(0, k.label.find('-')));
    EXPECT_EQ(labels, r.labels) << r.sizes.size();
  }
}

TEST(QrLogAppend, WritesTheFormsLinesAndMakesTheDirectory) {
  qy::testing::TempDir dir;
  const auto log = dir.path() / "a" / "b" / "events.jsonl";
  const ql::Keep keep = [](std::size_t n) { return n / 2; };
  // An empty batch succeeds with 0 and must leave no trace, which the check for "a" confirms.
  auto none = ql::append(log, {}, Form::server, keep);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));

  ql::Event first;
  first.kind = "scan";
  first.ts = 7;
  // Only the day is added, to show that the worker's form writes it and the server's form leaves
  // it out.
  ql::Event second = first;
  second.day = "1970-01-01";
  auto written = ql::append(log, std::vector<ql::Event>{first, second}, Form::worker, keep);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 2u);
  written = ql::append(log, std::vector<ql::Event>{second}, Form::server, keep);
  ASSERT_TRUE(written) << written.error();
  // The empty source and ec show that append() does not normalise. The last line is the server's:
  // same event as the second, but in the other order and without its day. Both missing directory
  // levels were created by the first write.
  EXPECT_EQ(read_all(log),
            "{\"ts\":7,\"at\":0,\"day\":\"\",\"source\":\"\",\"kind\":\"scan\",\"ok\":true,\"bytes\":0,\"chunks\":0,"
            "\"chunk_size\":0,\"ec\":\"\",\"qr_versions\":[],\"label\":\"\",\"ms\":0,\"detail\":\"\"}\n"
            "{\"ts\":7,\"at\":0,\"day\":\"1970-01-01\",\"source\":\"\",\"kind\":\"scan\",\"ok\":true,\"bytes\":0,"
            "\"chunks\":0,\"chunk_size\":0,\"ec\":\"\",\"qr_versions\":[],\"label\":\"\",\"ms\":0,\"detail\":\"\"}\n"
            "{\"ts\":7,\"at\":0,\"source\":\"\",\"kind\":\"scan\",\"bytes\":0,\"chunks\":0,\"chunk_size\":0,\"ec\":\"\","
            "\"qr_versions\":[],\"label\":\"\",\"detail\":\"\",\"ok\":true,\"ms\":0}\n");

  // An empty path is reported with the system's text for a missing file, not taken as success.
  auto nowhere = ql::append("", std::vector<ql::Event>{first}, Form::worker, keep);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "No such file or directory (os error 2)");
  // A file where the directory should be.
  qy::testing::put(dir.path() / "file", "");
  EXPECT_FALSE(ql::append(dir.path() / "file" / "events.jsonl", std::vector<ql::Event>{first}, Form::server, keep));
}

}  // namespace
