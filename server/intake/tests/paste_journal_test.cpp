// Paste creation through the creation journal: no answer before the flush
// that covers the paste's record, a failed flush answers 500 and stores
// nothing, and the replay makes whole every file a crash could cut (the
// journal and each file cut at every byte).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/tests/paste_fixture.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/journal.hpp"
#include "server/model/records.hpp"

namespace hd = quillory::handlers;
namespace jr = quillory::handlers::journal;
namespace fs = std::filesystem;
using namespace paste_test;

namespace {

// Records what each flush covered; can slow a flush down, hold it at a
// gate, fail the next ones, fail cancel marks, or hold the checkpoint back.
class Recorder : public jr::Seam {
 public:
  struct Seen {
    std::uint64_t seq;
    jr::Record record;
  };
  void appended(const std::string&, std::uint64_t seq, const jr::Record& record) override {
    std::lock_guard lock(mu);
    for (const auto& item : record.items)
      if (item.kind == jr::Kind::paste_file) by_file[item.name] = Seen{seq, record};
    ++appends;
    cv.notify_all();
  }
  std::expected<void, std::string> flushing(const std::string&, std::uint64_t) override {
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    {
      std::unique_lock lock(mu);
      if (gate_closed) {
        ++held;
        cv.notify_all();
        cv.wait(lock, [&] { return !gate_closed; });
      }
    }
    if (fail > 0) {
      --fail;
      return std::unexpected(std::string("injected flush failure"));
    }
    return {};
  }
  void flushed(const std::string&, std::uint64_t upto, bool ok) override {
    std::lock_guard lock(mu);
    if (ok) durable = std::max(durable, upto);
  }
  bool hold_checkpoints() const override { return hold; }
  bool thread_starts(std::string_view what) override {
    if (what == "zero-fill") return !refuse_fills;
    if (what != "checkpoint" || refuse_checkpoints == 0) return true;
    --refuse_checkpoints;
    return false;
  }
  void replaying(const std::string&, std::size_t record) override {
    if (on_replay) on_replay(record);
  }
  std::expected<void, std::string> writing(const std::string&) override {
    if (fail_write > 0) {
      --fail_write;
      return std::unexpected(std::string("injected write failure"));
    }
    return {};
  }
  std::expected<void, std::string> emptying(const std::string&) override {
    if (fail_checkpoint > 0) {
      --fail_checkpoint;
      return std::unexpected(std::string("injected checkpoint failure"));
    }
    return {};
  }
  std::expected<void, std::string> marking(const std::string&) override {
    if (fail_mark > 0) {
      --fail_mark;
      return std::unexpected(std::string("injected mark failure"));
    }
    return {};
  }

  // The gate: closed, every flush waits at it until it opens.
  void close_gate() {
    std::lock_guard lock(mu);
    gate_closed = true;
  }
  void open_gate() {
    std::lock_guard lock(mu);
    gate_closed = false;
    cv.notify_all();
  }
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), done);
  }

  // The record of a paste file and whether a finished flush covered it.
  std::optional<Seen> record_of(const std::string& file) {
    std::lock_guard lock(mu);
    auto it = by_file.find(file);
    if (it == by_file.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t durable_upto() {
    std::lock_guard lock(mu);
    return durable;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Seen> by_file;
  std::uint64_t durable = 0;
  int appends = 0, held = 0;  // records appended, flushes held at the gate
  bool gate_closed = false;
  std::atomic<bool> slow{false}, hold{false}, refuse_fills{false};
  std::atomic<int> fail{0}, fail_write{0}, fail_mark{0}, refuse_checkpoints{0}, fail_checkpoint{0};
  std::function<void(std::size_t)> on_replay;
};

class PasteJournal : public PasteLive {
 protected:
  void SetUp() override {
    PasteLive::SetUp();
    jr::set_seam(&seam);
  }
  void TearDown() override { jr::set_seam(nullptr); }

  std::string token() {
    auto made = send("POST", "/api/account", R"({"name":"journal","password":"password1"})", kJson);
    EXPECT_EQ(made.status, 200) << made.body;
    return body_json(made)["token"];
  }

  // Replays a copy of the spool's journals, as they are now, into a fresh
  // spool at copy: what a crash at this point would bring back.
  jr::Replay replay_copy(const fs::path& copy) {
    fs::create_directories(copy);
    for (const auto& e : fs::directory_iterator(home.spool()))
      if (e.path().filename().string().starts_with(".journal.")) fs::copy_file(e.path(), copy / e.path().filename());
    return jr::replay_spool_journals(copy.string());
  }

  Recorder seam;
};

const jr::Item* item_of(const jr::Record& r, jr::Kind kind) {
  for (const auto& i : r.items)
    if (i.kind == kind) return &i;
  return nullptr;
}

TEST_F(PasteJournal, NoAnswerLeavesBeforeTheFlushThatCoversItsRecord) {
  const HeaderPairs auth = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token()}};
  seam.slow = true;  // a wider gap between the append and the flush's end
  constexpr int kPosters = 32, kEach = 6;
  std::atomic<int> bad{0};
  std::mutex mu;
  std::vector<std::string> problems;
  auto problem = [&](std::string what) {
    std::lock_guard lock(mu);
    problems.push_back(std::move(what));
    ++bad;
  };
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t)
    posters.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const std::string content = "journal order " + std::to_string(t) + "/" + std::to_string(k);
        qy::http::ClientRequest req;
        req.method = "POST";
        req.url = server->base_url() + "/paste";
        req.body = json({{"content", content}}).dump();
        req.headers = auth;
        req.timeout = std::chrono::seconds(30);
        auto r = qy::http::Client().send(req);
        if (!r || r->status != 200) {
          problem("post " + content + " failed");
          continue;
        }
        // At the moment the answer arrives, its record must be covered.
        const std::uint64_t durable = seam.durable_upto();
        auto a = json::parse(r->body);
        const std::string id = a["id"];
        auto seen = seam.record_of(id + ".txt");
        if (!seen) {
          problem(id + ": no journal record");
          continue;
        }
        if (seen->seq > durable) problem(id + ": answered before the flush of record " + std::to_string(seen->seq));
        const jr::Record& rec = seen->record;
        const auto* file = item_of(rec, jr::Kind::paste_file);
        if (!file || file->bytes != qy::fs::read_file(spool() + "/" + a["uucp_path"].get<std::string>()).value_or(""))
          problem(id + ": the record's paste file differs from the stored one");
        const auto* block = item_of(rec, jr::Kind::block);
        if (!block || !a["ipfs_cid"].is_string() || block->name != a["ipfs_cid"].get<std::string>())
          problem(id + ": the record holds no block of " + a["ipfs_cid"].dump());
        const auto* line = item_of(rec, jr::Kind::index_line);
        auto parsed = line ? quillory::model::read_paste_index(std::string_view(line->bytes).substr(0, line->bytes.size() - 1))
                           : std::unexpected(std::string("none"));
        if (!parsed || parsed->id != id || parsed->filename != id + ".txt")
          problem(id + ": the record's index line is not this paste's");
      }
    });
  for (auto& p : posters) p.join();
  EXPECT_EQ(bad.load(), 0) << (problems.empty() ? "" : problems.front());
  // Each answered paste has one index line.
  std::set<std::string> ids;
  for (const auto& r : index()) EXPECT_TRUE(ids.insert(r.id).second) << r.id;
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kPosters * kEach));
}

// A spool and block store of their own on a memory file system when there
// is one (the replay flushes after each case), with copies of the journal
// files of `from`.
struct Scratch {
  explicit Scratch(const fs::path& base) : dir(base / ("case" + std::to_string(counter++))) {
    fs::create_directories(dir);
  }
  static inline int counter = 0;
  fs::path dir;
};

fs::path scratch_base() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

TEST_F(PasteJournal, FailedFlushAnswers500AndTheRetryStoresThePaste) {
  seam.hold = true;  // the journal stays as the failed flush left it
  quillory::model::Paste p;
  p.content = "a paste whose first flush fails";
  seam.fail = 1;
  auto failed = hd::create_paste_as(p, spool(), "ivy");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(index().empty());
  for (const auto& name : spool_names()) EXPECT_FALSE(name.ends_with(".txt")) << name << " was left";

  auto stored = hd::create_paste_as(p, spool(), "ivy");
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string id = body_json(stored)["id"];
  EXPECT_EQ(hd::read_paste_content_by_id(id), p.content);
  ASSERT_EQ(index().size(), 1u);

  // A crash now: the replay of the journal as it is brings back the stored
  // paste, never the one answered 500 (its record is marked cancelled).
  qy::testing::TempDir dir("journal-failed");
  const fs::path copy = dir.path() / "spool";
  auto replayed = replay_copy(copy);
  EXPECT_EQ(replayed.records, 1u);
  EXPECT_EQ(replayed.recreated, std::vector<std::string>{id + ".txt"});
  EXPECT_EQ(replayed.index_restored, std::vector<std::string>{id});
  EXPECT_EQ(qy::fs::read_file((copy / (id + ".txt")).string()).value_or(""),
            qy::fs::read_file(spool() + "/" + id + ".txt").value_or("?"));
  seam.hold = false;
}

// A record whose write fails answers 500; nothing after it in that journal
// file may count, so the next paste goes to the other file, and a crash then
// brings back the pastes answered 200 and nothing else.
TEST_F(PasteJournal, AFailedRecordWriteMovesTheNextRecordsToTheOtherFile) {
  seam.hold = true;
  quillory::model::Paste a, b, c;
  a.content = "stored before the failed write";
  b.content = "a paste whose record cannot be written";
  c.content = "stored after the failed write";
  auto first = hd::create_paste_as(a, spool(), "ivy");
  ASSERT_EQ(first.status, 200) << first.body;
  seam.fail_write = 1;
  auto failed = hd::create_paste_as(b, spool(), "ivy");
  EXPECT_EQ(failed.status, 500) << failed.body;
  auto last = hd::create_paste_as(c, spool(), "ivy");
  ASSERT_EQ(last.status, 200) << last.body;
  const std::string id_a = body_json(first)["id"], id_c = body_json(last)["id"];
  ASSERT_EQ(index().size(), 2u);

  qy::testing::TempDir dir("journal-write");
  const fs::path copy = dir.path() / "spool";
  auto replayed = replay_copy(copy);
  EXPECT_EQ(replayed.records, 2u);
  EXPECT_EQ(replayed.index_restored, (std::vector<std::string>{id_a, id_c}));
  for (const auto& id : {id_a, id_c})
    EXPECT_EQ(qy::fs::read_file((copy / (id + ".txt")).string()).value_or(""),
              qy::fs::read_file(spool() + "/" + id + ".txt").value_or("?"))
        << id;
  seam.hold = false;
}

TEST_F(PasteJournal, AnIndexLineThatCannotBeAppendedCancelsItsRecord) {
  seam.hold = true;  // the journal stays as the post left it
  qy::log::Capture logs;
  fs::create_directory(home.spool() / "index.jsonl");
  quillory::model::Paste p;
  p.content = "a paste whose index line cannot be appended";
  auto failed = hd::create_paste_as(p, spool(), "ivy");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(logs.contains("[create_paste] failed to append index " + spool() + "/index.jsonl"));
  for (const auto& name : spool_names()) EXPECT_FALSE(name.ends_with(".txt")) << name << " was left";

  // A crash now brings nothing back: the record was flushed, then cancelled.
  qy::testing::TempDir dir("journal-index");
  const fs::path copy = dir.path() / "spool";
  auto replayed = replay_copy(copy);
  EXPECT_EQ(replayed.records, 0u);
  EXPECT_TRUE(replayed.recreated.empty());
  EXPECT_FALSE(fs::exists(copy / "index.jsonl"));

  fs::remove(home.spool() / "index.jsonl");
  auto stored = hd::create_paste_as(p, spool(), "ivy");
  ASSERT_EQ(stored.status, 200) << stored.body;
  ASSERT_EQ(index().size(), 1u);
  EXPECT_EQ(index()[0].id, body_json(stored)["id"]);
  seam.hold = false;
}

// A record placed behind one whose flush failed, and flushed by a later
// group, answers 500 as it would behind a failed write; its retry goes to
// the other journal file, and a crash then brings back exactly the pastes
// answered 200.
TEST_F(PasteJournal, AFailedFlushFailsTheRecordsPlacedBehindItsOwn) {
  seam.hold = true;
  quillory::model::Paste a, b, c;
  a.content = "stored before the failed flush";
  b.content = "a paste whose flush fails";
  c.content = "a paste placed behind it";
  auto first = hd::create_paste_as(a, spool(), "ivy");
  ASSERT_EQ(first.status, 200) << first.body;
  seam.close_gate();
  qy::http::Response failed, behind;
  std::thread tb([&] { failed = hd::create_paste_as(b, spool(), "ivy"); });
  const bool held = seam.wait_until([&] { return seam.held == 1; });
  std::thread tc([&] { behind = hd::create_paste_as(c, spool(), "ivy"); });
  const bool placed = seam.wait_until([&] { return seam.appends == 3; });
  seam.fail = 1;
  seam.open_gate();
  tb.join();
  tc.join();
  ASSERT_TRUE(held && placed);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(behind.status, 500) << behind.body;
  auto retried = hd::create_paste_as(c, spool(), "ivy");
  ASSERT_EQ(retried.status, 200) << retried.body;
  const std::string id_a = body_json(first)["id"], id_c = body_json(retried)["id"];

  qy::testing::TempDir dir("journal-flush-behind");
  auto replayed = replay_copy(dir.path() / "spool");
  EXPECT_EQ(replayed.records, 2u);
  EXPECT_EQ(replayed.index_restored, (std::vector<std::string>{id_a, id_c}));
  seam.hold = false;
}

// A failed paste whose record cannot be marked cancelled (after a failed
// flush, or after a flush that worked and an index line that could not be
// appended) must not come back in a replay either.
TEST_F(PasteJournal, APasteWhoseCancelMarkFailsNeverComesBack) {
  seam.hold = true;
  for (const bool index_fails : {false, true}) {
    const std::string how = index_fails ? "index" : "flush";
    quillory::model::Paste a, b;
    a.content = "kept while a mark fails, " + how;
    b.content = "not kept, and its mark fails, " + how;
    auto kept = hd::create_paste_as(a, spool(), "ivy");
    ASSERT_EQ(kept.status, 200) << kept.body;
    const fs::path index = home.spool() / "index.jsonl", aside = home.spool() / "index.aside";
    if (index_fails) {
      fs::rename(index, aside);
      fs::create_directory(index);
    } else {
      seam.fail = 1;
    }
    seam.fail_mark = 1;
    // The checkpoint that replaces the mark fails too, twice: the answer
    // waits for one that works.
    seam.fail_checkpoint = 2;
    auto failed = hd::create_paste_as(b, spool(), "ivy");
    EXPECT_EQ(failed.status, 500) << how << ": " << failed.body;
    EXPECT_EQ(seam.fail_mark.load(), 0) << how << ": no mark was written";
    EXPECT_EQ(seam.fail_checkpoint.load(), 0) << how << ": no checkpoint was tried";
    if (index_fails) {
      fs::remove(index);
      fs::rename(aside, index);
    }
    EXPECT_EQ(hd::read_paste_content_by_id(body_json(kept)["id"].get<std::string>()), a.content) << how;

    // A crash now: nothing of the failed paste is written back.
    qy::testing::TempDir dir("journal-mark-" + how);
    const fs::path copy = dir.path() / "spool";
    replay_copy(copy);
    for (const auto& e : fs::directory_iterator(copy)) {
      if (e.path().filename().string().starts_with(".journal.")) continue;
      EXPECT_EQ(read(e.path().string()).find(*b.content), std::string::npos)
          << how << ": the replay wrote the failed paste into " << e.path().filename();
    }
  }
  seam.hold = false;
}

// Thirty posts of one paste at once, the first one's flush held at a gate:
// none answers while it is held (its duplicates wait for it), and when that
// flush fails the duplicates fail with it; a post answered 200 names a paste
// that reads back.
TEST_F(PasteJournal, DuplicatesOfAPasteWhoseFlushFailsDoNotAnswer200) {
  quillory::model::Paste p;
  p.content = "thirty posts of one paste whose first flush fails";
  p.title = "same text";
  constexpr int kPosts = 30;
  std::vector<qy::http::Response> answers(kPosts);
  std::atomic<int> answered{0};
  seam.close_gate();
  std::vector<std::thread> posts;
  for (int i = 0; i < kPosts; ++i)
    posts.emplace_back([&, i] {
      answers[i] = hd::create_paste_as(p, spool(), "ivy");
      ++answered;
    });
  const bool held = seam.wait_until([&] { return seam.held > 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the others find its file
  const int early = answered.load();
  seam.fail = 1;
  seam.open_gate();
  for (auto& t : posts) t.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(early, 0) << "answers given while the flush of the paste was held";
  int failed = 0;
  std::set<std::string> ids;
  for (const auto& r : answers) {
    if (r.status == 500) {
      ++failed;
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    ids.insert(body_json(r)["id"].get<std::string>());
  }
  EXPECT_GE(failed, 2) << "no duplicate failed with the post whose flush failed";
  for (const auto& id : ids) EXPECT_EQ(hd::read_paste_content_by_id(id), p.content) << id;
  std::set<std::string> indexed;
  for (const auto& r : index()) indexed.insert(r.id);
  EXPECT_EQ(indexed, ids);
}

// The process's file-size limit for a scope: a write past it fails (EFBIG,
// the signal ignored), one across it is cut short.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = bytes;
    ok_ = r.rlim_max >= bytes && ::setrlimit(RLIMIT_FSIZE, &r) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
  bool ok_ = false;
};

// An index just under the file-size limit, thirty posts of one paste at
// once: with room for its line every post answers 200 with the one paste,
// which reads back; without, none does, and the cut line is taken out of
// the index again.
TEST_F(PasteJournal, AnIndexThatCannotGrowAnswers200OnlyForPastesThatReadBack) {
  seam.hold = true;  // the journal keeps what the posts left, for the replay below
  constexpr std::size_t kLimit = 4u << 20;
  struct Case {
    std::size_t room;
    bool fits;
  } cases[] = {{300, false}, {64 * 1024, true}};
  std::set<std::string> stored;
  for (const auto& c : cases) {
    std::string filler;
    const std::string title(1000, 'f');
    for (int k = 0; filler.size() + 1100 < kLimit - c.room; ++k)
      filler += "{\"id\":\"filler_" + std::to_string(k) + "\",\"title\":\"" + title + "\"}\n";
    filler.append(kLimit - c.room - filler.size(), '\n');
    qy::testing::put(home.spool() / "index.jsonl", filler);
    quillory::model::Paste p;
    p.content = "thirty posts at once with " + std::to_string(c.room) + " bytes left in the index";
    p.title = "same text";
    std::vector<qy::http::Response> answers(30);
    {
      FileSizeLimit limit(kLimit);
      ASSERT_TRUE(limit.ok()) << "cannot set a file-size limit";
      std::vector<std::thread> posts;
      for (auto& a : answers) posts.emplace_back([&] { a = hd::create_paste_as(p, spool(), "ivy"); });
      for (auto& t : posts) t.join();
    }
    std::set<std::string> ids;
    int ok = 0;
    for (const auto& r : answers) {
      if (r.status != 200) {
        EXPECT_EQ(r.status, 500) << r.body;
        continue;
      }
      ++ok;
      ids.insert(body_json(r)["id"].get<std::string>());
    }
    for (const auto& id : ids) EXPECT_EQ(hd::read_paste_content_by_id(id), p.content) << id;
    const std::string index_text = read(spool() + "/index.jsonl");
    ASSERT_GE(index_text.size(), filler.size());
    EXPECT_TRUE(index_text.starts_with(filler)) << "room " << c.room;
    if (c.fits) {
      EXPECT_EQ(ok, 30);
      ASSERT_EQ(ids.size(), 1u);
      EXPECT_EQ(std::count(index_text.begin() + filler.size(), index_text.end(), '\n'), 1);
      stored.insert(*ids.begin());
    } else {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(index_text.size(), filler.size()) << "the cut line stayed in the index";
      for (const auto& name : spool_names()) EXPECT_FALSE(name.ends_with(".txt")) << name << " was left";
    }
  }
  // A crash now brings back the paste answered 200 and nothing else.
  qy::testing::TempDir dir("journal-no-room");
  auto replayed = replay_copy(dir.path() / "spool");
  std::set<std::string> restored(replayed.index_restored.begin(), replayed.index_restored.end());
  EXPECT_EQ(restored, stored);
  seam.hold = false;
}

TEST_F(PasteJournal, RewritingTheIndexSettlesTheJournalFirst) {
  quillory::model::Paste p;
  p.content = "a paste that a rewrite then drops";
  auto stored = hd::create_paste_as(p, spool(), "ivy");
  ASSERT_EQ(stored.status, 200) << stored.body;
  ASSERT_TRUE(hd::update_index(spool(), [](std::vector<quillory::model::PasteIndex>& records) {
    records.clear();
    return std::expected<void, std::string>{};
  }));
  // What the journal holds now replays to nothing: the rewrite stays.
  qy::testing::TempDir dir("journal-settled");
  for (const auto& e : fs::directory_iterator(home.spool()))
    if (e.path().filename().string().starts_with(".journal.")) fs::copy_file(e.path(), dir.path() / e.path().filename());
  EXPECT_EQ(jr::replay_spool_journals(dir.path().string()).records, 0u);
}

TEST_F(PasteJournal, ARewriteSettlesTheJournalWhenNoCheckpointThreadCanStart) {
  seam.refuse_checkpoints = 1000;
  for (int i = 0; i < 3; ++i) {
    quillory::model::Paste p;
    p.content = "kept without a checkpoint thread " + std::to_string(i);
    ASSERT_EQ(hd::create_paste_as(p, spool(), "ivy").status, 200);
  }
  // The rewrite's pause empties the journal itself.
  auto rewrite = std::async(std::launch::async, [&] {
    return hd::update_index(spool(), [](std::vector<quillory::model::PasteIndex>&) {
      return std::expected<void, std::string>{};
    });
  });
  const bool settled = rewrite.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  seam.refuse_checkpoints = 0;
  ASSERT_TRUE(settled) << "the pause waited for a checkpoint thread that never started";
  EXPECT_TRUE(rewrite.get());
  EXPECT_EQ(replay_copy(home.root() / "settled-copy").records, 0u);
  EXPECT_EQ(index().size(), 3u);
  quillory::model::Paste p;
  p.content = "a post once threads start again";
  EXPECT_EQ(hd::create_paste_as(p, spool(), "ivy").status, 200);
}

TEST_F(PasteJournal, AnEmptiedJournalFileGoesBackToItsZeroFill) {
  constexpr std::uintmax_t kKept = std::uintmax_t{16} << 20;
  auto largest = [&] {
    std::pair<std::string, std::uintmax_t> out;
    for (const auto& e : fs::directory_iterator(home.spool()))
      if (e.path().filename().string().starts_with(".journal.") && e.file_size() > out.second)
        out = {e.path().filename().string(), e.file_size()};
    return out;
  };
  // The posts grow the file themselves, so no background fill is running
  // when the checkpoint empties it.
  seam.refuse_fills = true;
  seam.hold = true;
  std::size_t posted = 0;
  for (int i = 0; i < 8 && largest().second <= kKept + (std::uintmax_t{4} << 20); ++i, ++posted) {
    quillory::model::Paste p;
    p.content = std::string(std::size_t{3} << 20, static_cast<char>('a' + i));
    ASSERT_EQ(hd::create_paste_as(p, spool(), "ivy").status, 200) << i;
  }
  const auto grown = largest();
  ASSERT_GT(grown.second, kKept);
  seam.hold = false;
  // A rewrite's pause checkpoints every record.
  ASSERT_TRUE(hd::update_index(spool(), [](std::vector<quillory::model::PasteIndex>&) {
    return std::expected<void, std::string>{};
  }));
  seam.refuse_fills = false;
  EXPECT_EQ(fs::file_size(home.spool() / grown.first), kKept) << grown.first;
  EXPECT_EQ(replay_copy(home.root() / "emptied-copy").records, 0u);
  EXPECT_EQ(index().size(), posted);
}

TEST_F(PasteJournal, ReplayOfADeadSlotWhilePostingKeepsEveryAnsweredIndexLine) {
  // A dead process's journal slot of 150 records whose index lines are all
  // in the index but the last one's, cut (the process was killed while
  // appending it): the replay rewrites their files and cuts that line while
  // posts of this process append theirs.
  seam.hold = true;
  auto post_into = [](const std::string& spool, const std::string& content) {
    quillory::model::Paste p;
    p.content = content;
    return hd::create_paste_as(p, spool, "ivy");
  };
  {
    std::vector<std::thread> posters;
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t)
      posters.emplace_back([&] {
        for (int i = next++; i < 149; i = next++)
          EXPECT_EQ(post_into(spool(), "dead slot paste " + std::to_string(i) + "\n" + std::string(4 << 10, 'd')).status,
                    200);
      });
    for (auto& t : posters) t.join();
  }
  ASSERT_EQ(post_into(spool(), "the last record of the dead slot").status, 200);
  const std::string index_text = read(spool() + "/index.jsonl");
  const std::string last_line = index_text.substr(index_text.rfind('\n', index_text.size() - 2) + 1);
  const fs::path other = home.root() / "other-spool";
  fs::create_directories(other);
  for (int half = 0; half < 2; ++half)
    fs::copy_file(home.spool() / (".journal.0." + std::to_string(half)), other / (".journal.5." + std::to_string(half)));
  ASSERT_TRUE(qy::fs::write_atomic(other / "index.jsonl",
                                   index_text.substr(0, index_text.size() - last_line.size()) + last_line.substr(0, 40)));
  seam.hold = false;

  // Half way through the replay the posts start, and it goes on once ten of
  // them are answered (or after a second: they may be waiting for it).
  std::atomic<bool> replayed{false}, go{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answered;
  seam.on_replay = [&](std::size_t record) {
    if (record != 75) return;
    go = true;
    go.notify_all();
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return answered.size() >= 10; });
  };
  jr::Replay replay;
  std::thread replaying([&] {
    replay = jr::replay_spool_journals(other.string());
    replayed = true;
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t)
    posters.emplace_back([&, t] {
      go.wait(false);
      for (int i = 0; i < 400 && (i < 10 || !replayed); ++i) {
        auto r = post_into(other.string(), "racing post " + std::to_string(t) + " " + std::to_string(i));
        ASSERT_EQ(r.status, 200) << r.body;
        std::lock_guard lock(mu);
        answered.push_back(json::parse(r.body)["id"]);
        cv.notify_all();
      }
    });
  replaying.join();
  for (auto& t : posters) t.join();
  seam.on_replay = nullptr;
  EXPECT_EQ(replay.records, 150u);

  std::set<std::string> ids;
  std::size_t whole = 0, unreadable = 0;
  const std::string text = read((other / "index.jsonl").string());
  for (auto line : qy::text::split_lines(text)) {
    auto rec = quillory::model::read_paste_index(line);
    if (!rec) {
      ++unreadable;
      continue;
    }
    ++whole;
    ids.insert(rec->id);
  }
  EXPECT_EQ(unreadable, 0u);
  EXPECT_EQ(replay.cut_lines_removed.size(), 1u);
  EXPECT_EQ(whole, answered.size() + 150);
  EXPECT_EQ(replay.index_restored.size(), 1u);
  for (const auto& id : answered) EXPECT_TRUE(ids.contains(id)) << id << " answered 200 and lost its index line";
}

// Two pastes, the files they made and the journal that holds them, then a
// crash simulated by cutting: the journal at every byte (nothing else on
// disk), and each file at every byte (the journal whole).
class JournalCuts : public PasteJournal {
 protected:
  void SetUp() override {
    PasteJournal::SetUp();
    base = std::make_unique<qy::testing::TempDir>("journal-cuts");
    if (scratch_base() == "/dev/shm") {
      shm = fs::path("/dev/shm") / base->path().filename();
      fs::create_directories(shm);
    } else {
      shm = base->path();
    }
    repo = shm / "ipfs";
    fs::create_directories(repo);
    env.set("IPFS_PATH", repo.string());
    seam.hold = true;
    for (std::string content : {"the first paste, cut\nin two lines", "the second paste"}) {
      quillory::model::Paste p;
      p.content = content;
      auto r = hd::create_paste_as(p, spool(), "ivy");
      ASSERT_EQ(r.status, 200) << r.body;
      auto a = body_json(r);
      names.push_back(a["id"].get<std::string>() + ".txt");
      cids.push_back(a["ipfs_cid"].get<std::string>());
    }
    for (const auto& n : names) files[n] = read(spool() + "/" + n);
    index_text = read(spool() + "/index.jsonl");
    for (int half = 0; half < 2; ++half) journal[half] = read(spool() + "/.journal.0." + std::to_string(half));
    for (const auto& cid : cids) blocks[cid] = qy::fs::read_file(quillory::ipfs::block_path_in(repo, cid)->string()).value();
    // Where each record ends: a 4096-byte header block, then per record a
    // 40-byte head and its payload (4 + per item 13 + name + bytes).
    std::uint64_t at = 4096;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto seen = seam.record_of(names[i]);
      ASSERT_TRUE(seen);
      std::uint64_t payload = 4;
      for (const auto& item : seen->record.items) payload += 13 + item.name.size() + item.bytes.size();
      at += 40 + payload;
      ends.push_back(at);
    }
    ASSERT_LE(ends.back(), journal[0].size());
  }
  void TearDown() override {
    seam.hold = false;
    if (shm != base->path()) fs::remove_all(shm);
    PasteJournal::TearDown();
  }

  // A crashed spool: the journal files and the given files.
  fs::path crashed(std::string_view journal0, const std::map<std::string, std::string>& present) {
    Scratch s(shm);
    qy::testing::put(s.dir / ".journal.0.0", journal0);
    qy::testing::put(s.dir / ".journal.0.1", journal[1]);
    for (const auto& [name, bytes] : present) qy::testing::put(s.dir / name, bytes);
    return s.dir;
  }
  void remove_blocks() {
    for (const auto& cid : cids) fs::remove(*quillory::ipfs::block_path_in(repo, cid));
  }
  // The index lines of the first n pastes.
  std::string lines_of(std::size_t n) const {
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t lf = index_text.find('\n', at);
      out += index_text.substr(at, lf + 1 - at);
      at = lf + 1;
    }
    return out;
  }

  std::unique_ptr<qy::testing::TempDir> base;
  fs::path shm, repo;
  std::vector<std::string> names, cids;
  std::map<std::string, std::string> files, blocks;
  std::string index_text;
  std::string journal[2];
  std::vector<std::uint64_t> ends;
};

TEST_F(JournalCuts, JournalCutAtEveryByteRestoresEveryWholeRecordAndNothingElse) {
  std::vector<std::size_t> cuts;
  for (std::size_t k = 0; k <= 64; ++k) cuts.push_back(k);
  for (std::size_t k = 4090; k <= ends.back() + 8; ++k) cuts.push_back(k);
  int wrong = 0;
  for (std::size_t k : cuts) {
    remove_blocks();
    fs::path d = crashed(std::string_view(journal[0]).substr(0, std::min(k, journal[0].size())), {});
    auto replayed = hd::repair_spool(d.string());
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= k) ++whole;
    bool ok = replayed.journal_records == whole;
    ok = ok && qy::fs::read_file((d / "index.jsonl").string()).value_or("") == lines_of(whole);
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto have = qy::fs::read_file((d / names[i]).string());
      auto block = qy::fs::read_file(quillory::ipfs::block_path_in(repo, cids[i])->string());
      ok = ok && (i < whole ? have == files[names[i]] && block == blocks[cids[i]] : !have && !block);
    }
    if (!ok && ++wrong <= 3) ADD_FAILURE() << "journal cut at byte " << k << " (records end at " << ends[0] << ", " << ends[1] << ")";
    fs::remove_all(d);
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(JournalCuts, EachFileCutAtEveryByteIsMadeWholeAgain) {
  struct Target {
    std::string what;
    std::string bytes;
  };
  std::vector<Target> targets;
  for (const auto& n : names) targets.push_back({n, files[n]});
  targets.push_back({"index.jsonl", index_text});
  for (const auto& c : cids) targets.push_back({"block " + c, blocks[c]});
  int wrong = 0;
  for (const auto& t : targets) {
    // Every shorter length, and the file missing altogether.
    for (long k = -1; k < static_cast<long>(t.bytes.size()); ++k) {
      std::map<std::string, std::string> present = files;
      present["index.jsonl"] = index_text;
      for (const auto& [cid, bytes] : blocks) qy::testing::put(*quillory::ipfs::block_path_in(repo, cid), bytes);
      const bool block = t.what.starts_with("block ");
      if (block) {
        fs::path p = *quillory::ipfs::block_path_in(repo, t.what.substr(6));
        if (k < 0) fs::remove(p);
        else qy::testing::put(p, t.bytes.substr(0, k));
      } else if (k < 0) {
        present.erase(t.what);
      } else {
        present[t.what] = t.bytes.substr(0, k);
      }
      fs::path d = crashed(journal[0], present);
      hd::repair_spool(d.string());
      bool ok = qy::fs::read_file((d / "index.jsonl").string()).value_or("") == index_text;
      for (const auto& n : names) ok = ok && qy::fs::read_file((d / n).string()).value_or("") == files[n];
      for (const auto& [cid, bytes] : blocks)
        ok = ok && qy::fs::read_file(quillory::ipfs::block_path_in(repo, cid)->string()).value_or("") == bytes;
      if (!ok && ++wrong <= 3) ADD_FAILURE() << t.what << " cut at byte " << k;
      fs::remove_all(d);
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
