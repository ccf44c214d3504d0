// The thread export: file-name slugs, cutting into parts, the export text,
// and the zip archive read back by the system's unzip.
#include <cstdio>
#include <filesystem>

#include "lib/fs/fs.hpp"
#include "server/core/bounds.hpp"
#include "server/reading/tests/thread_fixture.hpp"
#include "server/reading/thread_export.hpp"

namespace h = quillory::handlers;
using reading_test::get;
using reading_test::Spool;

namespace {

// Tests that use unzip skip themselves when this is false, so a machine without it doesn't report
// failures.
bool have_unzip() { return std::filesystem::exists("/usr/bin/unzip"); }

// Output of a command (stdout only) and whether it exited 0.
std::pair<std::string, bool> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", false};
  char buf[65536];
  // Appending by the count read, not as a C string, keeps zero bytes in the output.
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the command's wait status, which is 0 only when it ended normally with exit code
  // 0.
  return {out, ::pclose(p) == 0};
}

// Splits at line feeds without keeping them. Empty lines inside the text stay, a final line feed
// adds no empty entry, and a last line without one is still returned: "a\n\nb" gives "a", "" and
// "b".
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t lf = s.find('\n', pos);
    if (lf == std::string::npos) lf = s.size();
    out.push_back(s.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return out;
}

}  // namespace

// Each character outside letters, digits, hyphen and underscore becomes one hyphen, and hyphens at
// the ends are then dropped. The comma and space in the first case give two hyphens, as runs
// aren't merged. The three bytes of the euro sign give one, so characters are counted, not bytes.
TEST(ReadingThreadExport, FileNameSlugs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" Hello, World! ", "Hello--World"},
      {"---", ""},
      {"\xC3\xBCrger_2", "rger_2"},
      {"a b/c", "a-b-c"},
      {"***", ""},
      {"Keep-Case_09", "Keep-Case_09"},
      {"a\xE2\x82\xAC" "b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(h::safe_thread_export_filename(c.in), c.want) << c.in;
}

// A part takes whole lines as long as their sum stays within the limit: 5 + 5 bytes just fit into
// 10, and the third line opens a new part. A line is never split, so one longer than the limit
// gets a part to itself, and a limit of 0 puts each line in its own. Empty text gives no parts.
TEST(ReadingThreadExport, PartsAreCutAtLineEnds) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::vector<std::string> parts;
  } cases[] = {
      {"aaaa\nbbbb\ncccc\n", 10, {"aaaa\nbbbb\n", "cccc\n"}},
      {"aaaa\nbbbb\ncccc\n", 0, {"aaaa\n", "bbbb\n", "cccc\n"}},
      {"aaaa\nbbbb\ncccc\n", 100, {"aaaa\nbbbb\ncccc\n"}},
      {"", 10, {}},
      {"a\nlong line here\nb", 4, {"a\n", "long line here\n", "b"}},
  };
  for (const auto& c : cases) {
    auto parts = h::split_export_text("T 1", c.text, c.limit);
    ASSERT_EQ(parts.size(), c.parts.size()) << c.text << " / " << c.limit;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Part numbers start at 1, and the id goes through the file-name slug, so "T 1" becomes
      // "T-1".
      EXPECT_EQ(parts[i].first, fmt::format("thread-T-1-part-{:03}.txt", i + 1));
      EXPECT_EQ(parts[i].second, c.parts[i]);
    }
  }
}

TEST(ReadingThreadExport, TextExportHoldsEveryPost) {
  Spool s;
  s.add({.id = "a", .timestamp = "20250101_000001", .content = "root body"});
  // This content ends in a line feed and the root's doesn't, yet both must be followed by the same
  // blank lines. The feed still counts in the size, giving 11 bytes.
  s.add({.id = "b", .timestamp = "20250101_000002", .reply_to = "a", .content = "reply body\n",
         .description = "the answer"});
  auto res = get("/thread/a/export");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers.get("content-disposition"), "attachment; filename=\"thread-a.txt\"");
  auto l = lines(res.body);
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[0], "Thread: a");
  EXPECT_TRUE(l[1].starts_with("Generated: 20")) << l[1];
  EXPECT_TRUE(l[1].ends_with("+00:00")) << l[1];
  // The line above this point holds the current time, so the exact comparison starts after it.
  std::string rest = res.body.substr(res.body.find("Posts: "));
  EXPECT_EQ(rest,
            "Posts: 2\n\n"
            "--- Paste: a ---\nTitle: title a\nTimestamp: 20250101_000001\nReply-To: \n"
            "URL: /paste/a\nSize: 9 bytes\nDepth: 0\n\nroot body\n\n\n"
            "--- Paste: b ---\nTitle: title b\nTimestamp: 20250101_000002\nReply-To: a\n"
            "URL: /paste/b\nSize: 11 bytes\nDepth: 1\n\nDescription: the answer\n\n"
            "reply body\n\n\n");
}

TEST(ReadingThreadExport, ContentPastTheViewBoundIsCutAndSaysSo) {
  const auto saved = quillory::core::bounds();
  auto small = saved;
  // Cuts the first paste after "root bod", while its size line must still say 22 bytes. The second
  // paste, at 5 bytes, stays under the bound and gets no note.
  small.file_view = 8;
  quillory::core::set_bounds(small);
  Spool s;
  s.add({.id = "a", .timestamp = "20250101_000001", .content = "root body that goes on"});
  s.add({.id = "b", .timestamp = "20250101_000002", .reply_to = "a", .content = "short"});
  auto res = get("/thread/a/export");
  // The bounds are shared by the whole process, so they go back before the first ASSERT, which
  // would leave the test early on failure.
  quillory::core::set_bounds(saved);
  ASSERT_EQ(res.status, 200);
  std::string rest = res.body.substr(res.body.find("Posts: "));
  EXPECT_EQ(rest,
            "Posts: 2\n\n"
            "--- Paste: a ---\nTitle: title a\nTimestamp: 20250101_000001\nReply-To: \n"
            "URL: /paste/a\nSize: 22 bytes\nDepth: 0\n\nroot bod\n"
            "[export cut here: the paste goes on past these 8 bytes; its whole text is at /raw/a]\n\n\n"
            "--- Paste: b ---\nTitle: title b\nTimestamp: 20250101_000002\nReply-To: a\n"
            "URL: /paste/b\nSize: 5 bytes\nDepth: 1\n\nshort\n\n\n");
}

TEST(ReadingThreadExport, LongExportDownloadsAsZip) {
  if (!have_unzip()) GTEST_SKIP() << "unzip is not installed";
  Spool s;
  // Forty lines of 28 or 29 bytes make 1150 bytes a paste. Two pastes fit easily into one text
  // file but need well over three parts of 300 bytes.
  std::string body;
  for (int i = 0; i < 40; ++i) body += fmt::format("line {} of a long paste body\n", i);
  s.add({.id = "big one", .timestamp = "1", .content = body});
  s.add({.id = "r", .timestamp = "2", .reply_to = "big one", .content = body});

  // A huge max_bytes is held at the cap: one text file.
  auto whole = get("/thread/big%20one/export?max_bytes=999999999");
  EXPECT_EQ(whole.headers.get("content-disposition"), "attachment; filename=\"thread-big-one.txt\"");

  auto res = get("/thread/big%20one/export?max_bytes=300");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type"), "application/zip");
  EXPECT_EQ(res.headers.get("content-disposition"), "attachment; filename=\"thread-big-one.zip\"");

  qy::testing::TempDir tmp("quillory-zip");
  const std::string zip = (tmp.path() / "t.zip").string();
  ASSERT_TRUE(qy::fs::write_atomic(zip, res.body));
  // Lists the bare member names, one per line, in archive order; the checks below rely on that
  // order.
  auto [names, ok] = run("unzip -Z1 " + zip);
  ASSERT_TRUE(ok) << names;
  auto listed = lines(names);
  ASSERT_GT(listed.size(), 3u);
  EXPECT_EQ(listed[0], "thread-big-one-part-001.txt");

  // The members, in order, are the export cut at 300 bytes.
  std::string joined;
  for (const auto& n : listed) {
    auto [text, read_ok] = run("unzip -p " + zip + " " + n);
    ASSERT_TRUE(read_ok) << n;
    // Holds because no line of this export is longer than 300 bytes; a longer one would exceed the
    // limit.
    EXPECT_LE(text.size(), 300u) << n;
    joined += text;
  }
  EXPECT_TRUE(joined.starts_with("Thread: big one\n"));
  // Cutting the rejoined text again must give the same names and count, which a lost or reordered
  // member would be likely to upset.
  auto parts = h::split_export_text("big one", joined, 300);
  ASSERT_EQ(parts.size(), listed.size());
  for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].first, listed[i]);
  // Has unzip check each member against its stored checksum.
  EXPECT_TRUE(run("unzip -tq " + zip).second);

  auto [info, info_ok] = run("unzip -Zl " + zip + " thread-big-one-part-001.txt");
  ASSERT_TRUE(info_ok);
  // Members are deflated and carry the earliest date the zip format can hold, not the time of the
  // export.
  EXPECT_NE(info.find("defN 80-Jan-01 00:00"), std::string::npos) << info;
}

TEST(ReadingThreadExport, ZipCarriesMoreMembersThanTheClassicEndRecordCounts) {
  if (!have_unzip()) GTEST_SKIP() << "unzip is not installed";
  std::vector<h::ExportPart> members;
  // The classic end record counts members in 16 bits, up to 65535. Cut to that width, 70000 would
  // read as 70000 - 65536 = 4464, so the archive needs the zip64 records.
  for (int i = 0; i < 70000; ++i) members.emplace_back(fmt::format("p{}.txt", i), "x\n");
  auto zip = h::write_zip(members);
  ASSERT_TRUE(zip) << zip.error();
  qy::testing::TempDir tmp("quillory-zip");
  const std::string path = (tmp.path() / "many.zip").string();
  ASSERT_TRUE(qy::fs::write_atomic(path, *zip));
  auto [names, ok] = run("unzip -Z1 " + path);
  ASSERT_TRUE(ok);
  auto listed = lines(names);
  ASSERT_EQ(listed.size(), 70000u);
  EXPECT_EQ(listed.back(), "p69999.txt");
  // Reading one member by name from the middle shows that the recorded offsets work, not just the
  // list of names.
  EXPECT_EQ(run("unzip -p " + path + " p12345.txt").first, "x\n");
}
