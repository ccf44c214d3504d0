// File patterns: labels and bigrams, glob translation, glob and word
// selection.
#include "server/archives/patterns.hpp"

#include <gtest/gtest.h>

namespace quillory::archive_utils {
namespace {

using archive::ArchiveEntry;

// Labels are lower-cased while bigrams keep the case of the path, a difference that the selection
// test below depends on.
TEST(FilePatterns, LabelsAndBigrams) {
  auto f = file_pattern("Src/Lib-Core/my--file.RS");
  // Two hyphens in a row enclose an empty word, which keeps its own label.
  EXPECT_EQ(f.labels, (std::vector<std::string>{"ext:rs", "dir:src", "dir:lib-core", "word:my", "word:", "word:file"}));
  auto g = file_pattern("docs/My-notes_final.md");
  // Pairs run across the slash between folder and file name, and the extension stays on the last
  // word.
  EXPECT_EQ(g.bigrams, (std::vector<std::string>{"docs My", "My notes", "notes final.md"}));
  // A leading dot starts a name, not an extension, whereas a trailing dot gives an empty
  // extension.
  EXPECT_EQ(file_pattern(".bashrc").labels, (std::vector<std::string>{"word:.bashrc"}));
  EXPECT_EQ(file_pattern("a/x.").labels, (std::vector<std::string>{"ext:", "word:x"}));
}

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.md", "a.md", true},         {"*.md", "d/a.md", false},     {"**/*.md", "a.md", true},
      {"**/*.md", "d/e/a.md", true},  {"src/**", "src/a/b.rs", true}, {"doc?.txt", "doc1.txt", true},
      {"doc?.txt", "docé.txt", true}, {"doc?.txt", "doc/.txt", false}, {"a[1].txt", "a[1].txt", true},
      {"a[1].txt", "a1.txt", false},  {"*.MD", "README.MD", true},   {"*.md", "README.MD", false},
      {"a+b(c)", "a+b(c)", true},     {"x**", "x\ny", false},        {"x?y", "x\ny", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// Keeps the order that select() returns, so the expected lists check sorting too: capitals come
// before small letters.
std::vector<std::string> pick(const PatternStore& s, std::string_view pattern) {
  std::vector<std::string> out;
  for (const auto& f : s.select(pattern)) out.push_back(f.path);
  return out;
}

TEST(PatternSelect, GlobAndWordModes) {
  std::vector<ArchiveEntry> entries;
  for (const char* p : {"src/", "src/main.rs", "src/lib/util.rs", "docs/readme.md", "docs/api/index.md", "README.MD",
                        "./a.txt", "src/doc/x.txt", "my--file.txt", "Docs/My notes.txt", "zeta.md"})
    entries.push_back({p, 1, std::string_view(p).ends_with('/'), std::nullopt});
  const auto s = PatternStore::from_archive_entries(entries);
  EXPECT_EQ(s.files.size(), 10u);  // the directory is not selectable
  using V = std::vector<std::string>;
  EXPECT_EQ(pick(s, "*.md"), (V{"docs/api/index.md", "docs/readme.md", "zeta.md"}));
  EXPECT_EQ(pick(s, "*.MD"), (V{"README.MD"}));
  EXPECT_EQ(pick(s, "a.tx?"), (V{"./a.txt"}));
  EXPECT_EQ(pick(s, "src/"), (V{"src/doc/x.txt", "src/lib/util.rs", "src/main.rs"}));
  EXPECT_EQ(pick(s, "Src/"), V{});
  EXPECT_EQ(pick(s, "src/*"), (V{"src/main.rs"}));
  EXPECT_EQ(pick(s, "src/**"), (V{"src/doc/x.txt", "src/lib/util.rs", "src/main.rs"}));
  // Without glob characters the query is trimmed and compared without regard to case.
  EXPECT_EQ(pick(s, "  README "), (V{"README.MD", "docs/readme.md"}));
  EXPECT_EQ(pick(s, "doc"), (V{"Docs/My notes.txt", "docs/api/index.md", "docs/readme.md", "src/doc/x.txt"}));
  EXPECT_EQ(pick(s, "docs/readme"), (V{"Docs/My notes.txt", "docs/readme.md"}));
  // Only the empty word of "my--file" matches, so a label is compared whole and not as a prefix.
  EXPECT_EQ(pick(s, "word:"), (V{"my--file.txt"}));
  EXPECT_EQ(pick(s, "ext:rs"), (V{"src/lib/util.rs", "src/main.rs"}));
  // The bigram "Docs My" is written with capitals and never matches the
  // lower-cased query; the directory "docs" inside the query and the path
  // text find the files.
  EXPECT_EQ(pick(s, "Docs My"), (V{"Docs/My notes.txt", "docs/readme.md"}));
  EXPECT_EQ(pick(s, "my notes"), (V{"Docs/My notes.txt"}));
  EXPECT_EQ(pick(s, "   "), V{});
}

}  // namespace
}  // namespace quillory::archive_utils
