/*
 * Exercises the paste index, a file index.jsonl with one JSON record per line, through its
 * readers, appends, whole-file rewrites and cached snapshots. Each test that touches the file
 * works in its own temporary directory and compares the raw bytes or the records read back. The
 * write tests look for one property above all: a record goes in whole or leaves no partial line of
 * its own, even with other threads or a file-size limit in the way. The view from shared_index is
 * held against a plain re-read after each kind of change to the file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <set>
#include <thread>

#include "lib/log/log.hpp"
#include "server/model/index.hpp"
#include "server/model/ngrams.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace quillory::handlers;
using quillory::model::PasteIndex;

namespace {

using qy::testing::put;
// Goes past the index's own append functions, so a test can leave any bytes at the end of the
// file. The stream closes before the call returns, so a later read sees them.
void add(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}
// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Order and repeats are kept, so comparing ids also checks file order and that records with the
// same id were not merged.
std::vector<std::string> ids(const std::vector<PasteIndex>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.id);
  return out;
}
using Ids = std::vector<std::string>;

}  // namespace

TEST(Index, ReaderSkipsBadLinesAlone) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  // No index.jsonl exists yet, and that counts as an empty index.
  EXPECT_TRUE(read_index_entries(s).empty());
  // Ten lines, four of them good: the first "a", the "b" that ends in a carriage return and line
  // feed, the second "a", and the last line, which has no line feed. The other six are skipped one
  // by one: blank, not JSON, no id, invalid UTF-8, a number as title, and text after the object.
  put(dir.path() / "index.jsonl",
      "{\"id\":\"a\"}\n"
      "\n"
      "plain words\n"
      "{\"id\":\"b\",\"shard\":3}\r\n"
      "{\"title\":\"no id\"}\n"
      "{\"id\":\"bad\xff\"}\n"
      "{\"id\":\"dup\",\"title\":1}\n"
      "{\"id\":\"x\"} trailing\n"
      "{\"id\":\"a\",\"title\":\"second\"}\n"
      "{\"id\":\"c\"}");
  auto got = read_index_entries(s);
  EXPECT_EQ(ids(got), (Ids{"a", "b", "a", "c"}));
  EXPECT_EQ(got[0].title, "");
  // Two records have the id "a". The lookup gives the first, whose absent title reads as empty,
  // and not the one titled "second".
  EXPECT_EQ(shared_index(s)->find("a")->title, "");
}

TEST(Index, NgramsAreLowerCasedByUnicodeRules) {
  struct Case {
    std::string text, phrase;
  } cases[] = {
      {"\u00DCn\u00EFcode T\u00EBst \u00C4BC", "\u00FCn\u00EFcode t\u00EBst \u00E4bc"},
      {"\u039F\u0394\u039F\u03A3 \u039A\u0391\u0399 \u03A3\u0391\u03A3",
       "\u03BF\u03B4\u03BF\u03C2 \u03BA\u03B1\u03B9 \u03C3\u03B1\u03C2"},
      {"\u212Aelvin \u0130N\u00A0BIG", "kelvin i\u0307n big"},  // no-break space splits words
  };
  for (const auto& c : cases)
    EXPECT_EQ(quillory::tagging::extract_ngrams(c.text, 3, 10),
              (std::vector<std::pair<std::string, std::uint64_t>>{{c.phrase, 1}}))
        << c.text;
}

TEST(Index, WriteEntry) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  write_index_entry(s, "p1", "My Notes", std::nullopt, {"green", "tea"}, "cid1", "w1", "p1.txt", 42,
                    "ipfs1", std::nullopt, std::nullopt);
  auto got = read_index_entries(s);
  ASSERT_EQ(got.size(), 1u);
  const PasteIndex& r = got[0];
  EXPECT_EQ(r.id, "p1");
  EXPECT_EQ(r.uucp_path, s + "/p1.txt");
  EXPECT_EQ(r.size, 42u);
  EXPECT_EQ(r.ipfs_cid, "ipfs1");
  EXPECT_EQ(r.timestamp.size(), 15u);
  // Title and keywords are joined before the phrases are cut: "my notes green tea" has four words
  // and so two phrases of three.
  EXPECT_EQ(r.ngrams, (quillory::model::Ngrams{{"my notes green", 1}, {"notes green tea", 1}}));
  EXPECT_EQ(get(dir.path() / "index.jsonl").back(), '\n');

  // A spool that does not exist: returns, writes nothing, logs the failure.
  qy::log::Capture logs;
  write_index_entry(s + "/nope", "p", "t", {}, {}, "", "", "p.txt", 0, {}, {}, {});
  EXPECT_FALSE(fs::exists(dir.path() / "nope"));
  EXPECT_TRUE(logs.contains("failed to append " + s + "/nope/index.jsonl"));
}

TEST(Index, NewFilesTakeSpoolBits) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  // The umask belongs to the whole process and would hide permission bits from the result. It is
  // put back before the assertions, since a failed ASSERT leaves the test at once.
  mode_t old = ::umask(0);
  PasteIndex r;
  r.id = "a";
  auto appended = append_index_record(s, r);
  struct stat st{};
  ::stat((dir.path() / "index.jsonl").c_str(), &st);
  mode_t after_append = st.st_mode & 0777;
  // With the file gone, replace_index has to create a new one, so the second mode is its own and
  // not one carried over from the append.
  fs::remove(dir.path() / "index.jsonl");
  auto replaced = replace_index(s, {r});
  ::stat((dir.path() / "index.jsonl").c_str(), &st);
  ::umask(old);
  ASSERT_TRUE(appended);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(after_append, 0666u);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(Index, AppendAfterCutLineKeepsRecord) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  // The last line stops midway, as after a broken write. An append that only added its bytes would
  // join "b" to the cut text and lose the new record too, so it has to start on a line of its own.
  put(dir.path() / "index.jsonl", "{\"id\":\"a\"}\n{\"id\":\"cut");
  PasteIndex r;
  r.id = "b";
  ASSERT_TRUE(append_index_record(s, r));
  EXPECT_EQ(ids(read_index_entries(s)), (Ids{"a", "b"}));
}

// A link planted at index.jsonl is not written through, by either append.
TEST(Index, AppendsRefuseALinkPlantedAtTheIndex) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  put(dir.path() / "elsewhere", "kept\n");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "index.jsonl");
  PasteIndex r;
  r.id = "b";
  EXPECT_FALSE(append_index_record(s, r));
  EXPECT_FALSE(append_index_lines(s, "{\"id\":\"c\"}\n"));
  // Reads the target's bytes, because a write through the link would leave the link itself looking
  // the same.
  EXPECT_EQ(get(dir.path() / "elsewhere"), "kept\n");
}

TEST(Index, GroupAppendWritesEveryLineAfterACutOne) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  // A null before means no file at all, which is a different start from an empty file. In the last
  // row the cut text stays and gets a line feed, so the damage is confined to one unreadable line.
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {nullptr, "{\"id\":\"b\"}\n{\"id\":\"c\"}\n"},
      {"", "{\"id\":\"b\"}\n{\"id\":\"c\"}\n"},
      {"{\"id\":\"a\"}\n", "{\"id\":\"a\"}\n{\"id\":\"b\"}\n{\"id\":\"c\"}\n"},
      {"{\"id\":\"a\"}\n{\"id\":\"cu", "{\"id\":\"a\"}\n{\"id\":\"cu\n{\"id\":\"b\"}\n{\"id\":\"c\"}\n"},
  };
  const std::string_view lines[] = {"{\"id\":\"b\"}\n", "{\"id\":\"c\"}\n"};
  for (const auto& c : cases) {
    fs::remove(dir.path() / "index.jsonl");
    if (c.before) put(dir.path() / "index.jsonl", c.before);
    auto n = append_index_texts(s, lines);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(get(dir.path() / "index.jsonl"), c.after) << (c.before ? c.before : "(no file)");
  }
  // No lines is a success with count 0. The fallback 9 makes an error fail the comparison instead
  // of passing as 0.
  EXPECT_EQ(append_index_texts(s, {}).value_or(9), 0u);
  // A line given without its line feed gets one, as a single append gives it.
  fs::remove(dir.path() / "index.jsonl");
  const std::string_view bare[] = {"{\"id\":\"d\"}", "{\"id\":\"e\"}\n"};
  ASSERT_EQ(append_index_texts(s, bare).value_or(0), 2u);
  ASSERT_TRUE(append_index_text(s, "{\"id\":\"f\"}"));
  EXPECT_EQ(get(dir.path() / "index.jsonl"), "{\"id\":\"d\"}\n{\"id\":\"e\"}\n{\"id\":\"f\"}\n");
  // Not a regular file: refused, nothing written.
  fs::remove(dir.path() / "index.jsonl");
  // A plain write-only open of a FIFO blocks until a reader comes, so the append has to learn the
  // file type without waiting for one.
  ASSERT_EQ(::mkfifo((dir.path() / "index.jsonl").c_str(), 0600), 0);
  auto fifo = append_index_texts(s, lines);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "not a regular file");
}

// A group append cut short (here by a file-size limit just past the
// index) keeps the lines it wrote whole and takes the bytes of the line it
// cut out again; nothing at all written is an error.
TEST(Index, AShortGroupAppendIsCutBackToWhereItsLineBegan) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  const std::string_view lines[] = {"{\"id\":\"b\"}\n", "{\"id\":\"c\"}\n"};  // 11 bytes each
  // With room 16 the first 11-byte line fits and 5 bytes of the second follow; those 5 are cut off
  // again, leaving one whole line. In the row with the cut line, room 3 takes the closing line
  // feed and 2 bytes of "b": the 2 bytes go, the line feed stays, and no whole line is counted.
  struct Case {
    const char* before;
    std::size_t room;  // bytes the limit leaves past the index
    int whole;         // -1: an error
    const char* after;
  } cases[] = {
      {"{\"id\":\"a\"}\n", 5, 0, "{\"id\":\"a\"}\n"},
      {"{\"id\":\"a\"}\n", 11, 1, "{\"id\":\"a\"}\n{\"id\":\"b\"}\n"},
      {"{\"id\":\"a\"}\n", 16, 1, "{\"id\":\"a\"}\n{\"id\":\"b\"}\n"},
      // the line feed that closes a line cut earlier stays
      {"{\"id\":\"a\"}\n{\"id\":\"cu", 3, 0, "{\"id\":\"a\"}\n{\"id\":\"cu\n"},
      {"{\"id\":\"a\"}\n", 0, -1, "{\"id\":\"a\"}\n"},
  };
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. When it is
  // ignored, the write comes back short or fails, which is the case the append has to handle.
  auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    put(dir.path() / "index.jsonl", c.before);
    rlimit r = old;
    // The limit is an absolute file size, so the present length is added: 11 + 5 = 16 in the first
    // row. Only the soft limit changes, which lets the process raise it again.
    r.rlim_cur = std::string_view(c.before).size() + c.room;
    // The limit holds for every file the process writes, so it is set after the index is prepared
    // and lifted right after the append, before any expectation is checked.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
    auto n = append_index_texts(s, lines);
    ::setrlimit(RLIMIT_FSIZE, &old);
    if (c.whole < 0) EXPECT_FALSE(n) << c.room;
    else EXPECT_EQ(n.value_or(99), static_cast<std::size_t>(c.whole)) << c.room;
    EXPECT_EQ(get(dir.path() / "index.jsonl"), c.after) << c.before << " with room " << c.room;
  }
  // The flushed append of a block of lines: an error, its whole lines kept.
  put(dir.path() / "index.jsonl", "{\"id\":\"a\"}\n");
  rlimit r = old;
  // The file holds 11 bytes and may grow by 16, so the write breaks off 5 bytes into the second
  // line.
  r.rlim_cur = 11 + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
  auto flushed = append_index_lines(s, "{\"id\":\"b\"}\n{\"id\":\"c\"}\n");
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(flushed);
  EXPECT_EQ(get(dir.path() / "index.jsonl"), "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
  std::signal(SIGXFSZ, old_signal);
  // What is left takes the next append whole.
  ASSERT_TRUE(append_index_text(s, "{\"id\":\"d\"}\n"));
  EXPECT_EQ(get(dir.path() / "index.jsonl"), "{\"id\":\"a\"}\n{\"id\":\"b\"}\n{\"id\":\"d\"}\n");
}

TEST(Index, ALineIsTakenBackOnlyWhileItIsTheLast) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  put(dir.path() / "index.jsonl", "{\"id\":\"a\"}\n");
  ASSERT_TRUE(append_index_text(s, "{\"id\":\"b\"}\n"));
  ASSERT_TRUE(append_index_text(s, "{\"id\":\"c\"}\n"));
  // "c" was added after "b", so taking "b" back now would mean cutting into or past another
  // record.
  EXPECT_FALSE(remove_last_index_text(s, "{\"id\":\"b\"}\n"));
  // This matches just a part of the last line; the whole line has to be given.
  EXPECT_FALSE(remove_last_index_text(s, "\"c\"}"));
  EXPECT_EQ(get(dir.path() / "index.jsonl"), "{\"id\":\"a\"}\n{\"id\":\"b\"}\n{\"id\":\"c\"}\n");
  EXPECT_TRUE(remove_last_index_text(s, "{\"id\":\"c\"}\n"));
  EXPECT_EQ(get(dir.path() / "index.jsonl"), "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
}

TEST(Index, ConcurrentAppendsStayWhole) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1250; ++i) {
        PasteIndex r;
        r.id = "t" + std::to_string(t) + "_" + std::to_string(i);
        // Titles of 100 to 149 characters vary the line length, so writes that overlap or
        // interleave would show up as broken lines.
        r.title = std::string(100 + (i % 50), 'x');
        ASSERT_TRUE(append_index_record(s, r));
      }
    });
  for (auto& t : threads) t.join();
  std::string text = get(dir.path() / "index.jsonl");
  // Eight threads with 1250 records each make 10000. The three counts catch different losses: line
  // feeds that went missing, lines that no longer parse, and ids that were written twice in place
  // of others.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10000);
  auto got = read_index_entries(s);
  ASSERT_EQ(got.size(), 10000u);
  std::set<std::string> unique;
  for (const auto& r : got) unique.insert(r.id);
  EXPECT_EQ(unique.size(), 10000u);
}

TEST(Index, RewritesAreWholeAndLocked) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  PasteIndex a, b;
  a.id = "a";
  b.id = "b";
  ASSERT_TRUE(replace_index(s, {a, b}));
  EXPECT_EQ(ids(read_index_entries(s)), (Ids{"a", "b"}));

  // Appends racing with rewrites are never lost.
  std::thread appender([&] {
    for (int i = 0; i < 200; ++i) {
      PasteIndex r;
      r.id = "n" + std::to_string(i);
      ASSERT_TRUE(append_index_record(s, r));
    }
  });
  // An update reads the records, changes them and writes them all back. An append that landed
  // between the read and the write would vanish if the two did not exclude each other. The 2
  // records from the start and 200 appended ones must give 202.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(update_index(s, [](std::vector<PasteIndex>& v) -> std::expected<void, std::string> {
      for (auto& r : v) r.title = "seen";
      return {};
    }));
  appender.join();
  EXPECT_EQ(read_index_entries(s).size(), 202u);

  // The callback empties the list and then returns an error. The file must still hold its 202
  // records, so the error has to stop the update before the changed list takes effect.
  auto failed = update_index(s, [](std::vector<PasteIndex>& v) -> std::expected<void, std::string> {
    v.clear();
    return std::unexpected(std::string("no"));
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(read_index_entries(s).size(), 202u);
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir.path()))
    files += e.is_regular_file() && e.path().filename() != ".index.lock";
  EXPECT_EQ(files, 1u);  // no temporary left behind
}

TEST(Index, CachedViewFollowsTheFile) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  fs::path f = dir.path() / "index.jsonl";
  // Takes the uncached read as the truth: the snapshot must hold the same ids in the same order.
  // The step name tells which change to the file broke it.
  auto same = [&](const char* step) {
    auto snap = shared_index(s);
    EXPECT_EQ(ids(snap->entries()), ids(read_index_entries(s))) << step;
    EXPECT_EQ(snap->size(), read_index_entries(s).size()) << step;
  };
  same("missing");
  put(f, "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
  same("first read");
  // Held across the changes below, to show that a snapshot does not change under its holder.
  auto before = shared_index(s);
  EXPECT_EQ(shared_index(s).get(), before.get());  // unchanged file: same snapshot
  // The second line stops inside its id. A view that reads on from its old end must not treat that
  // line as done, because the next append completes it to "d".
  add(f, "{\"id\":\"c\"}\n{\"id\":\"d");
  same("appended with a cut tail");
  add(f, "\"}\n");
  same("tail completed");
  EXPECT_EQ(before->size(), 2u);  // old snapshots stay as they were
  put(f, "{\"id\":\"z\"}\n");
  same("shrunk");
  fs::path tmp = dir.path() / "other";
  // The rename puts another file at the same path, and it is larger than the one before, so
  // judging by size alone it would pass for an append.
  put(tmp, "{\"id\":\"r1\"}\n{\"id\":\"r2\"}\n{\"id\":\"r3\"}\n");
  fs::rename(tmp, f);
  same("replaced");
  // Same size, changed in place.
  put(f, "{\"id\":\"q1\"}\n{\"id\":\"q2\"}\n{\"id\":\"q3\"}\n");
  // The new lines are as long as the old ones, so the size gives nothing away. A fixed
  // modification time far in the past is sure to differ from the one last seen, even on a coarse
  // clock; UTIME_OMIT leaves the access time as it is.
  timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ::utimensat(AT_FDCWD, f.c_str(), times, 0);
  same("rewritten in place");
  // Grown, but the start was rewritten in place too.
  {
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 8 is the digit in "q1", which becomes "qw". With the line added below, the file looks
    // like one that was only appended to, and a view that read just the new tail would still list
    // "q1".
    io.seekp(8);
    io.write("w", 1);
  }
  add(f, "{\"id\":\"q4\"}\n");
  same("grown after an in-place edit");
  // No snapshot is taken between these appends, so the view has to take in 5000 lines at once.
  for (int i = 0; i < 5000; ++i) add(f, "{\"id\":\"m" + std::to_string(i) + "\"}\n");
  same("many appends");
  fs::remove(f);
  same("removed");
}

TEST(Index, LookupsAndLineage) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  fs::path f = dir.path() / "index.jsonl";
  std::string text;
  for (int i = 0; i < 9000; ++i)
    text += "{\"id\":\"p" + std::to_string(i % 7000) + "\",\"ipfs_cid\":\"b" + std::to_string(i % 3000) +
            "\",\"title\":\"" + std::to_string(i) + "\"}\n";
  put(f, text);
  auto first = shared_index(s);
  struct Case {
    std::string key;
    bool ipfs;
    std::optional<std::string> title;  // of the first record in file order
  } cases[] = {
      {"p0", false, "0"}, {"p6999", false, "6999"}, {"p7000", false, std::nullopt},
      {"b0", true, "0"},  {"b2999", true, "2999"},  {"b3000", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const PasteIndex* r = c.ipfs ? first->find_ipfs(c.key) : first->find(c.key);
    EXPECT_EQ(r ? std::optional<std::string>(r->title) : std::nullopt, c.title) << c.key;
  }
  // The second line has no line feed. size() counts it and gives 9002, while stable_size() stops
  // at the last finished line, 9001. Lookups find the unfinished record as well.
  add(f, "{\"id\":\"late\",\"ipfs_cid\":\"blate\"}\n{\"id\":\"cut\"}");
  auto grown = shared_index(s);
  EXPECT_EQ(grown->lineage(), first->lineage());
  EXPECT_EQ(grown->stable_size(), 9001u);
  EXPECT_EQ(grown->size(), 9002u);
  ASSERT_TRUE(grown->find_ipfs("blate"));
  EXPECT_EQ(grown->find_ipfs("blate")->id, "late");
  EXPECT_TRUE(grown->find("cut"));
  put(f, "{\"id\":\"z\"}\n");
  // Growth kept the lineage above; a shorter file in place of the old one must change it, since
  // records seen earlier are no longer at the front.
  EXPECT_NE(shared_index(s)->lineage(), first->lineage());
}

TEST(Index, CachedViewUnderConcurrentAppends) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      PasteIndex r;
      // The number in the id is the write order, which lets a reader check a snapshot without
      // knowing how far the writer has got.
      r.id = "w" + std::to_string(i);
      ASSERT_TRUE(append_index_record(s, r));
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      std::size_t last = 0;
      while (!done) {
        auto snap = shared_index(s);
        // A later snapshot may not hold fewer records than an earlier one, and the loop below
        // checks that it runs w0, w1 and so on without a gap.
        ASSERT_GE(snap->size(), last);
        last = snap->size();
        std::size_t i = 0;
        snap->for_each([&](const PasteIndex& r) { ASSERT_EQ(r.id, "w" + std::to_string(i++)); });
      }
    });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(shared_index(s)->size(), 2000u);
}
