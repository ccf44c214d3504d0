// Decisions, runs and the merged queue over hand-written queue files.
#include <fstream>

#include <gtest/gtest.h>

#include "server/work/priority_queue.hpp"
#include "server/work/priority_scan.hpp"
#include "tests/support/support.hpp"

namespace quillory::priority {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Creates the file if needed but no directory, so a put into the same directory has to come first.
void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::app) << text; }
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A scan.jsonl row as the scan writes it.
std::string row(const std::string& id, int priority, const std::string& stamp, const std::string& filename = "") {
  // The JSON is joined from raw text, so an id, stamp or file name must not hold a quote or a
  // backslash. An empty file name leaves the queue to look it up in the index.
  return R"({"id":")" + id + R"(","title":"T )" + id + R"(","filename":")" + filename + R"(","cid":null,"timestamp":")" +
         stamp + R"(","links":{"github":[{"repo":"o/r","reference":null,"kind":"repo"}],"ipfs":[]},"priority":)" +
         std::to_string(priority) +
         R"(,"state":"pending","reviewer":null,"note":null,"decided_at":null,"runs":0,"last_run":null,"task":""})" + "\n";
}

// Each test has its own temporary spool with the queue files beside it in .priority; no server is
// involved. PRIORITY_DIR is unset so that the code under test uses the same directory.
class PriorityQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("PRIORITY_DIR");
    spool = tmp.path().string();
    state = tmp.path() / ".priority";
  }
  // Joins the ids in the order items returns them, so one comparison checks both the order and the
  // membership.
  std::string ids() {
    std::string out;
    for (const auto& it : items(spool)) out += (out.empty() ? "" : " ") + it.id;
    return out;
  }
  qy::testing::ScopedEnv env;
  qy::testing::TempDir tmp;
  std::string spool;
  fs::path state;
};

TEST(PriorityState, Table) {
  // The time is optional here because a decision without one is a case of its own: any run that
  // has a start time beats it.
  auto dec = [](std::string word, std::optional<std::string> at) {
    return Decision{"p", std::move(word), std::nullopt, std::nullopt, std::move(at)};
  };
  auto run = [](std::string state, std::string started) {
    RunRecord r;
    r.id = "p";
    r.state = std::move(state);
    r.started_at = std::move(started);
    return r;
  };
  // t1 sorts before t2 as text too: they first differ after the seconds, where "+" comes before
  // "." in ASCII. The cases below rely on this.
  const std::string t1 = "2025-01-01T00:00:00+00:00", t2 = "2025-01-01T00:00:00.500+00:00";
  struct Case {
    std::optional<Decision> d;
    std::optional<RunRecord> r;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "pending"},
      {dec("approve", t1), std::nullopt, "approved"},
      {dec("reject", t1), std::nullopt, "rejected"},
      {dec("maybe", t1), std::nullopt, "pending"},
      {dec("approve", t2), run("passed", t1), "approved"},
      {dec("approve", t1), run("passed", t2), "passed"},
      {dec("approve", t1), run("failed", t1), "failed"},       // same text time: the run wins
      {dec("approve", t1), run("passed", ""), "approved"},     // a run without a start never wins
      {dec("approve", std::nullopt), run("running", t1), "running"},
      {std::nullopt, run("queued", t1), "pending"},
      {std::nullopt, run("unsupported", t1), "unsupported"},
      {std::nullopt, run("error", ""), "error"},
  };
  // A null pointer stands for no decision or no run, and state_of has to accept either or both.
  for (const auto& c : cases)
    EXPECT_EQ(state_of(c.d ? &*c.d : nullptr, c.r ? &*c.r : nullptr), c.want) << c.want;
}

TEST_F(PriorityQueue, MergeAndOrder) {
  // Rows are written out of order on purpose. Higher priority comes first, then the later
  // timestamp, then the smaller id: c leads the 40s by date, and a comes before b only by id. The
  // broken last line must not cost the rows before it.
  put(state / "scan.jsonl", row("b", 40, "2025-01-02") + row("a", 40, "2025-01-02") + row("c", 40, "2025-01-03") +
                                row("low", 20, "2025-01-09") + row("named", 20, "2025-01-01", "n.md") +
                                row("unindexed", 15, "", "") + "not json\n");
  put(fs::path(spool) / "index.jsonl", "{\"id\":\"low\"}\n{\"id\":\"named\",\"filename\":\"other.txt\"}\n");
  // The file is a log in which the last line for an id wins, so "a" ends approved by r2. A
  // decision for an id without a scan row creates no item, and a line of bytes that are not UTF-8
  // is skipped.
  put(state / "decisions.jsonl",
      R"({"at":"2025-01-05T00:00:00+00:00","decision":"reject","id":"a","note":"no","reviewer":"r1"})" "\n"
      R"({"at":"2025-01-06T00:00:00+00:00","decision":"approve","id":"a","note":"yes","reviewer":"r2"})" "\n"
      R"({"at":"2025-01-06T00:00:00+00:00","decision":"approve","id":"ghost"})" "\n"
      "\xff\xfe\n");
  // For "c" the last line gives the state, while the count is made over the earlier lines as well.
  // The exit code given for "b" is one more than the largest signed 32-bit value, 2147483647,
  // which makes that line unreadable as a whole.
  put(state / "runs.jsonl",
      R"({"id":"c","state":"running","started_at":"2025-01-07T00:00:00+00:00"})" "\n"
      R"({"id":"c","state":"queued","started_at":"2025-01-07T00:00:01+00:00"})" "\n"
      R"({"id":"c","state":"passed","started_at":"2025-01-07T00:00:02+00:00","exit_code":0,"duration_ms":1500,"source":"s"})" "\n"
      R"({"id":"b","state":"passed","exit_code":2147483648})" "\n");
  put(state / "xref-posts.json", R"({"c":"2025-01-01-task","b":7})");

  EXPECT_EQ(ids(), "c a b low named unindexed");
  auto q = queue(spool);
  const Item* a = q->find("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, "approved");
  EXPECT_EQ(a->reviewer, "r2");
  EXPECT_EQ(a->note, "yes");
  EXPECT_EQ(a->decided_at, "2025-01-06T00:00:00+00:00");
  const Item* c = q->find("c");
  EXPECT_EQ(c->state, "passed");
  EXPECT_EQ(c->runs, 2u);  // queued and passed; running does not count
  ASSERT_TRUE(c->last_run);
  EXPECT_EQ(c->last_run->source, "s");
  EXPECT_EQ(c->last_run->exit_code, 0);
  // xref-posts.json holds a number, so it gives no slugs at all.
  EXPECT_EQ(c->task, "");
  const Item* b = q->find("b");
  EXPECT_EQ(b->state, "pending");  // its only run line does not read (exit code past 32 bits)
  EXPECT_FALSE(b->last_run);
  // Three sources for the name: an index line without one gives the id plus .txt, a name in the
  // scan row beats the index, and a paste in neither keeps an empty name.
  EXPECT_EQ(q->find("low")->filename, "low.txt");
  EXPECT_EQ(q->find("named")->filename, "n.md");
  EXPECT_EQ(q->find("unindexed")->filename, "");
  EXPECT_FALSE(q->find("ghost"));

  // With the number gone the same slug for "c" is accepted, and the changed file is noticed
  // without a new scan.
  put(state / "xref-posts.json", R"({"c":"2025-01-01-task"})");
  EXPECT_EQ(item(spool, "c")->task, "2025-01-01-task");
}

TEST_F(PriorityQueue, CachedUntilAFileChanges) {
  put(state / "scan.jsonl", row("a", 20, "1") + row("b", 20, "1"));
  auto first = queue(spool);
  EXPECT_EQ(queue(spool), first);  // same snapshot while nothing changed
  append(state / "runs.jsonl", R"({"id":"a","state":"running","started_at":"x"})" "\n");
  EXPECT_EQ(item(spool, "a")->state, "running");
  // The decision's "y" sorts after the run's "x", so the rejection is the later event and wins
  // over the running build.
  append(state / "decisions.jsonl", R"({"id":"a","decision":"reject","at":"y"})" "\n");
  EXPECT_EQ(item(spool, "a")->state, "rejected");
  // The runs and decisions for "a" are still on disk; the scan file alone decides which items
  // exist.
  put(state / "scan.jsonl", row("b", 20, "1"));
  EXPECT_FALSE(item(spool, "a"));
  // A row without a file name follows the index as it changes.
  put(state / "scan.jsonl", row("a", 20, "1"));
  put(fs::path(spool) / "index.jsonl", "{\"id\":\"a\",\"filename\":\"one.txt\"}\n");
  EXPECT_EQ(item(spool, "a")->filename, "one.txt");
  // As with the decisions, the later line for the same id replaces the earlier one.
  append(fs::path(spool) / "index.jsonl", "{\"id\":\"a\",\"filename\":\"two.txt\"}\n");
  EXPECT_EQ(item(spool, "a")->filename, "two.txt");
}

TEST_F(PriorityQueue, RunsAreReadFromWhereTheLastReadStopped) {
  put(state / "scan.jsonl", row("a", 20, "1") + row("b", 20, "1"));
  // The steps build on one another, and the counts are totals so far. The second leaves its line
  // open and the third starts by closing it: reading must go on there without counting that failed
  // run again, so "a" stays at 2. A running line changes the state but not the count.
  struct Step {
    std::string append;  // to runs.jsonl; "=" first: the file replaced by the rest
    std::string a_state;
    std::uint64_t a_runs, b_runs;
  } steps[] = {
      {R"({"id":"a","state":"passed"})" "\n", "passed", 1, 0},
      // A last line without its line feed counts, once.
      {R"({"id":"a","state":"failed"})", "failed", 2, 0},
      {"\n" R"({"id":"b","state":"passed"})" "\n", "failed", 2, 1},
      {R"({"id":"a","state":"running"})" "\n" "not json\n", "running", 2, 1},
      // Replaced by a shorter file: read again from its start.
      {"=" R"({"id":"b","state":"error"})" "\n", "pending", 0, 1},
  };
  for (const auto& st : steps) {
    // The marker is cut off before writing. put truncates the file, so what was counted from the
    // old content has to be dropped.
    if (st.append.starts_with("=")) put(state / "runs.jsonl", st.append.substr(1));
    else append(state / "runs.jsonl", st.append);
    auto q = queue(spool);
    // Asserted first, because the lines below use both pointers without a check.
    ASSERT_TRUE(q->find("a") && q->find("b"));
    EXPECT_EQ(q->find("a")->state, st.a_state) << st.append;
    EXPECT_EQ(q->find("a")->runs, st.a_runs) << st.append;
    EXPECT_EQ(q->find("b")->runs, st.b_runs) << st.append;
  }
}

TEST_F(PriorityQueue, Decide) {
  const fs::path s = spool;
  put(s / "code.txt", "https://github.com/o/r/tree/main\n");
  put(s / "plain.txt", "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy\n");
  put(s / "index.jsonl", "{\"id\":\"code\"}\n{\"id\":\"plain\"}\n");
  // Words are matched exactly, so a capital letter is enough to be refused, and the message quotes
  // the word with its quote mark and line feed escaped. An id is refused for a slash, two dots in
  // a row, a zero byte or being empty. The length 3 keeps the zero byte inside the string; without
  // it the id would end after "x".
  struct Case {
    std::string id, word, want;
  } refused[] = {
      {"code", "Approve", R"(decision must be approve or reject, not "Approve")"},
      {"code", "", R"(decision must be approve or reject, not "")"},
      {"code", "ok\"\n", R"(decision must be approve or reject, not "ok\"\n")"},
      {"", "approve", "not a paste id"},
      {"a/b", "approve", "not a paste id"},
      {"a..b", "approve", "not a paste id"},
      {std::string("x\0y", 3), "approve", "not a paste id"},
      {"nowhere", "approve", "nowhere is not in the spool"},
  };
  for (const auto& c : refused) {
    auto r = decide(spool, c.id, c.word, "web", "");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.want);
  }
  // None of these calls got as far as a scan, so not even the state directory was made.
  EXPECT_FALSE(fs::exists(state));

  // The first decision scans the stale queue; a block-only paste stays out.
  auto plain = decide(spool, "plain", "approve", "web", "");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(),
            "plain has nothing to build: its only links are block content (a paste body), not a repository or a tree");
  // The scan did write its own files, but a refused decision leaves no line behind.
  EXPECT_FALSE(fs::exists(state / "decisions.jsonl"));

  // "deny" is taken as reject, and "approved" further down as approve. The empty reviewer stays
  // empty here, since this function adds no default name.
  auto denied = decide(spool, "code", "deny", "ann", "too big");
  ASSERT_TRUE(denied) << denied.error();
  EXPECT_EQ(denied->state, "rejected");
  EXPECT_EQ(denied->reviewer, "ann");
  auto approved = decide(spool, "code", "approved", "", "");
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->state, "approved");
  EXPECT_EQ(approved->reviewer, "");

  const auto lines = read_lines((state / "decisions.jsonl").string());
  ASSERT_EQ(lines.size(), 2u);
  const std::string& at = *approved->decided_at;
  // The stored word is the short form "approve" even though "approved" was passed in, so a reader
  // of the file need not know the other spellings.
  EXPECT_EQ(lines[1], R"({"at":")" + at + R"(","decision":"approve","id":"code","note":"","reviewer":""})");
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  // The length depends on the fraction: 25 without one, then 4, 7 or 10 more for a point with 3, 6
  // or 9 digits.
  EXPECT_EQ(at.size() == 25 || at.size() == 29 || at.size() == 32 || at.size() == 35, true) << at;
}

TEST_F(PriorityQueue, ItemFreshScansOnlyWhenStale) {
  const fs::path s = spool;
  // The paste is indexed but has no code link, so asking for it needs a scan and still finds
  // nothing.
  put(s / "index.jsonl", "{\"id\":\"plain\"}\n");
  put(s / "plain.txt", "no links\n");
  EXPECT_FALSE(item_fresh(spool, "nowhere"));
  EXPECT_FALSE(fs::exists(state));  // not indexed: nothing scanned, nothing written
  EXPECT_FALSE(item_fresh(spool, "plain"));
  ASSERT_TRUE(fs::exists(state / "scan.jsonl"));  // indexed and stale: one scan

  // Fresh now: asking again reads no paste (a changed file is not noticed).
  put(s / "plain.txt", "https://github.com/o/late\n");
  EXPECT_FALSE(item_fresh(spool, "plain"));
  // A new index line makes it stale, and the next ask queues it.
  put(s / "code.txt", "https://github.com/o/r\n");
  // The scan set off by this line reads the older paste again too, and that is how "plain" enters
  // the queue with the link it gained meanwhile.
  append(s / "index.jsonl", "{\"id\":\"code\"}\n");
  auto code = item_fresh(spool, "code");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->state, "pending");
  EXPECT_TRUE(item(spool, "plain"));
}

TEST_F(PriorityQueue, LogTail) {
  std::string log(300000, 'a');
  // The sign starts one byte before the cut, at 234463, so the tail begins with its last two
  // bytes. Neither is valid alone, and each becomes a U+FFFD of three bytes, hence the fourth byte
  // starts another one.
  log.replace(300000 - 65536 - 1, 3, "\xe2\x82\xac");  // a euro sign across the 64 KiB cut
  // Marks offset 37856, the first byte of a 262144 byte tail, so an error of one in the cut would
  // show.
  log.replace(300000 - 262144, 1, "B");
  put(state / "logs" / "p.log", log);
  auto item_tail = log_tail(spool, "p", 65536);
  ASSERT_TRUE(item_tail);
  EXPECT_EQ(item_tail->substr(0, 4), "\xef\xbf\xbd\xef");  // U+FFFD, then the next U+FFFD begins
  auto route_tail = log_tail(spool, "p", 262144);
  ASSERT_TRUE(route_tail);
  // This tail holds the euro sign whole, so nothing is replaced and the size is exactly what was
  // asked for.
  EXPECT_EQ(route_tail->size(), 262144u);
  EXPECT_EQ(route_tail->front(), 'B');
  // Asking for more than the file holds returns the whole file.
  EXPECT_EQ(log_tail(spool, "p", 1000000)->size(), 300000u);
  EXPECT_FALSE(log_tail(spool, "missing", 10));
  // The path would lead back to the existing p.log, so an empty result shows that the id itself
  // was refused and not that the file was missing.
  EXPECT_FALSE(log_tail(spool, "../logs/p", 10));
  put(state / "logs" / "x.log", "secret");
  // The six characters include the zero byte. A path cut off there would name the x.log just
  // written, so this too must be refused by its id.
  EXPECT_FALSE(log_tail(spool, std::string("x.log\0", 6), 10));
}

}  // namespace
}  // namespace quillory::priority
