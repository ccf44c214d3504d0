/*
 * Builds a small tar file on disk and runs the archive command over it, checking output and error
 * texts. The fixture writes the tar before each test, and archive() passes a list of words to the
 * command, whose text lands in the given Output. An outcome is true on success and holds the error
 * text otherwise. The expected counts and sizes derive from the five fixture entries, so changing
 * one entry means reworking them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/archive/tar.hpp"
#include "server/cli/runners.hpp"
#include "server/cli/tests/run_words.hpp"
#include "tests/support/support.hpp"

namespace {

quillory::RunOutcome archive(const std::vector<std::string>& args, quillory::Output& out) {
  return quillory::testing::run_words({"archive"}, args, out);
}

// A directory, a Markdown file in upper case, a Lean file, 6 binary bytes
// and an empty text file: 19 bytes in five entries.
struct ArchiveRunner : ::testing::Test {
  qy::testing::TempDir dir;
  std::string tar;
  void SetUp() override {
    qy::archive::TarBuilder b;
    // An ASSERT that fails here leaves SetUp, and GoogleTest then skips the test body, so no test
    // reads a half-built tar.
    ASSERT_TRUE(b.append('5', "docs/", "", 0755, 0));
    ASSERT_TRUE(b.append('0', "docs/README.MD", "# Hi\n", 0644, 0));
    ASSERT_TRUE(b.append('0', "proof.LEAN", "theorem\n", 0644, 0));
    // The length is passed because the bytes begin with a NUL; without it the string would be
    // empty.
    ASSERT_TRUE(b.append('0', "data.bin", std::string("\0\1\2\3\4\5", 6), 0644, 0));
    ASSERT_TRUE(b.append('0', "empty.txt", "", 0644, 0));
    tar = (dir.path() / "t.tar").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test opens the path.
    std::ofstream(tar, std::ios::binary) << b.finish();
  }
};

}  // namespace

TEST_F(ArchiveRunner, TextOutputListsEveryEntryUnderTheDefaultLimit) {
  quillory::Output out;
  ASSERT_TRUE(archive({tar}, out));
  EXPECT_EQ(out.out(),
            "Archive: t.tar\nEntries: 5\nTotal size: 19 bytes\n"
            "  1\n    Path: docs/\n    Size: 0 bytes\n\n"
            "  2\n    Path: docs/README.MD\n    Size: 5 bytes\n    Type: text\n\n"
            "  3\n    Path: proof.LEAN\n    Size: 8 bytes\n    Type: text\n\n"
            "  4\n    Path: data.bin\n    Size: 6 bytes\n\n"
            "  5\n    Path: empty.txt\n    Size: 0 bytes\n    Type: text\n\n");
  EXPECT_EQ(out.err(), "");
}

TEST_F(ArchiveRunner, TheLimitKeepsEntriesOfExactlyItsSize) {
  quillory::Output five, zero;
  // Sizes are 0, 5, 8, 6 and 0, so a limit of 5 keeps three entries. The totals still cover all
  // five.
  ASSERT_TRUE(archive({tar, "--format", "summary", "--max-file-size", "5", "--patterns"}, five));
  EXPECT_EQ(five.out(),
            "Archive Summary:\n  Filename: t.tar\n  Total entries: 5\n  Total size: 19 bytes\n"
            "  Filtered entries (size <= 5 bytes): 3\n  Pattern analysis: enabled\n");
  // Zero is a real limit and keeps the two entries of size 0. Numbers are given after filtering,
  // so empty.txt moves from 5 to 2.
  ASSERT_TRUE(archive({tar, "--max-file-size", "0", "-p"}, zero));
  EXPECT_EQ(zero.out(),
            "Archive: t.tar\nEntries: 5\nTotal size: 19 bytes\n"
            "  1\n    Path: docs/\n    Size: 0 bytes\n\n"
            "  2\n    Path: empty.txt\n    Size: 0 bytes\n    Type: text\n\n"
            "Pattern analysis (ngrams/prefixes/suffixes): would be computed here\n");
}

TEST_F(ArchiveRunner, JsonAfterTheNoticeLines) {
  quillory::Output out;
  // The two notices do not narrow the JSON: it lists the three entries within the limit, while
  // entry_count and total_size cover the whole archive. A directory has null content, an empty
  // file an empty string.
  ASSERT_TRUE(archive({tar, "--category", "web", "-m", "--format", "json", "--max-file-size", "5", "-l",
                       "--wendrik", "/w"},
                      out));
  EXPECT_EQ(out.out(),
            "Category filter: web\n"
            "Markdown-only mode: 2 entries\n"
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"content\": null,\n"
            "      \"is_dir\": true,\n"
            "      \"path\": \"docs/\",\n"
            "      \"size\": 0\n"
            "    },\n"
            "    {\n"
            "      \"content\": \"# Hi\\n\",\n"
            "      \"is_dir\": false,\n"
            "      \"path\": \"docs/README.MD\",\n"
            "      \"size\": 5\n"
            "    },\n"
            "    {\n"
            "      \"content\": \"\",\n"
            "      \"is_dir\": false,\n"
            "      \"path\": \"empty.txt\",\n"
            "      \"size\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"entry_count\": 5,\n"
            "  \"filename\": \"t.tar\",\n"
            "  \"total_size\": 19\n"
            "}\n");
  EXPECT_EQ(out.err(), "");  // no logger in a batch run
}

TEST_F(ArchiveRunner, OnlyTheExactLowerCaseWordsChooseAnOutput) {
  // "text" names the default; the other three fall back to it without an error.
  for (const char* f : {"JSON", "Summary", "text", "xml"}) {
    quillory::Output out;
    ASSERT_TRUE(archive({tar, "--format", f, "--max-file-size", "0"}, out)) << f;
    EXPECT_TRUE(out.out().starts_with("Archive: t.tar\nEntries: 5\n")) << f;
  }
}

TEST_F(ArchiveRunner, Failures) {
  const std::string missing = (dir.path() / "missing.zip").string();
  const std::string odd = (dir.path() / "notes.rar").string();
  std::ofstream(odd) << "x";
  const std::string cut = (dir.path() / "cut.zip").string();
  // The bytes start with a ZIP signature and the name ends in .zip, so the failure comes from
  // reading the ZIP, not from the format check.
  std::ofstream(cut) << "PK\3\4 not really";
  struct {
    std::string input, error;
  } cases[] = {
      {missing, "Failed to read file: No such file or directory (os error 2)"},
      {dir.path().string(), "Failed to read file: Is a directory (os error 21)"},
      {odd, "Archive error: Unsupported archive format: notes.rar"},
  };
  for (const auto& c : cases) {
    quillory::Output out;
    auto r = archive({c.input}, out);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(out.out(), "");
  }
  quillory::Output out;
  // The category notice would go to standard output, so an empty output shows that a broken
  // archive fails before any notice is printed.
  auto r = archive({cut, "--category", "web"}, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Archive error: Zip error: ")) << r.error();
  EXPECT_EQ(out.out(), "");
}

TEST_F(ArchiveRunner, TheNameIsThePathsLastComponent) {
  // The extractor picks the format by that name.
  quillory::Output dotted;
  ASSERT_TRUE(archive({(dir.path() / "." / "t.tar").string(), "--format", "summary"}, dotted));
  EXPECT_TRUE(dotted.out().starts_with("Archive Summary:\n  Filename: t.tar\n")) << dotted.out();
}
