// readme_html's display cut and note, and readme_text's choice of file,
// over files in fixture directories.
#include "harrowell/src/meta/readme.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "tests/support/git_fixture.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace harrowell::meta;
namespace stdfs = std::filesystem;
using qy::testing::put;
using qy::testing::TempDir;

// Reserves the full length first, as some rows below build strings of several hundred thousand
// bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The size is the caller's word and is not measured here, so a test must pass the real length of
// what it wrote when the note is to show it.
Meta record(const stdfs::path& dir, const std::string& file, std::uint64_t bytes) {
  Meta m;
  m.dir = dir.string();
  m.readme = Readme{file, (dir / file).string(), "T", "", bytes, 0};
  return m;
}

// Takes a path that is already HTML-escaped and adds no line feed at the end. The row strings rely
// on both, since they append the result directly to the cut HTML.
std::string note(std::uint64_t bytes, const std::string& escaped_path) {
  return "<p style=\"color:#777\">\xE2\x80\xA6 truncated at 256 KB; the file is " + std::to_string(bytes) +
         " bytes \xE2\x80\x94 read it at <code>" + escaped_path + "</code></p>";
}

TEST(HarrowellMetaReadme, DisplayForm) {
  TempDir tmp;
  // The ampersand in the directory name forces the note to show an escaped path, so the expected
  // text differs from the path on disk.
  const stdfs::path dir = tmp.path() / "r&d";
  stdfs::create_directories(dir);
  // Only the last component is escaped by hand, so the expected value holds as long as the
  // temporary path above it has no character that HTML escapes.
  const std::string esc_dir = (tmp.path() / "r&amp;d").string();
  // One rendered link is 60 bytes, 61 with the space after it. "<p>" and 2014 of them make 122,857
  // bytes; the 23 left up to 122,880 cannot hold the next 55-byte opening tag, so the cut goes
  // back to the end of the last space.
  const std::string link = "<a href=\"/a\" rel=\"noreferrer noopener\" target=\"_blank\">x</a>";
  struct Row {
    const char* name;
    std::string content;
    // Optional because readme_html returns an optional. A cut row has no closing "</p>" when the
    // cut fell inside its paragraph.
    std::optional<std::string> want;
  } rows[] = {
      {"a 100-byte README", "# Small\n\n" + std::string(90, 'z') + "\n",
       "<h1>Small</h1>\n<p>" + std::string(90, 'z') + "</p>\n"},
      // 10,240 paragraphs of 12 bytes fill the cut exactly; its last line
      // feed goes.
      {"a 300 KiB README", repeat("word\n\n", 51200),
       repeat("<p>word</p>\n", 10239) + "<p>word</p>" + note(307200, esc_dir + "/README.md")},
      // One paragraph of 16,640 links: the cut would end inside an <a> tag.
      {"a 130 KiB single paragraph", repeat("[x](/a) ", 16640),
       "<p>" + repeat(link + " ", 2014) + note(133120, esc_dir + "/README.md")},
      // "<p>" and 61,438 two-byte characters end at byte 122,879.
      {"a character across the cut", repeat("\xC3\xA9", 70000),
       "<p>" + repeat("\xC3\xA9", 61438) + note(140000, esc_dir + "/README.md")},
  };
  for (const auto& r : rows) {
    // Each row overwrites the same file, so the record's size is taken from the row's content on
    // every pass.
    put(dir / "README.md", r.content);
    EXPECT_EQ(readme_html(record(dir, "README.md", r.content.size())), r.want) << r.name;
  }

  // A record whose path lies outside its dir, or links out of it: none.
  put(tmp.path() / "secret.md", "# PRIVATE\n");
  Meta outside = record(dir, "README.md", 10);
  // README.md still exists inside dir at this point, so the refusal must come from the path alone.
  outside.readme->path = (tmp.path() / "secret.md").string();
  EXPECT_EQ(readme_html(outside), std::nullopt);
  // This path begins with dir as text yet resolves to its parent, so a plain prefix comparison
  // would let it through.
  outside.readme->path = (dir / ".." / "secret.md").string();
  EXPECT_EQ(readme_html(outside), std::nullopt);
  // The regular file has to go first, because create_symlink fails on a name that exists. The
  // record's path now lies inside dir and only the link's target is outside.
  stdfs::remove(dir / "README.md");
  stdfs::create_symlink(tmp.path() / "secret.md", dir / "README.md");
  EXPECT_EQ(readme_html(record(dir, "README.md", 10)), std::nullopt);
  // The last two cases have no readme in the record at all, and a readme whose file was never
  // created.
  Meta none;
  none.dir = dir.string();
  EXPECT_EQ(readme_html(none), std::nullopt);
  EXPECT_EQ(readme_html(record(dir, "gone.md", 10)), std::nullopt);
}

TEST(HarrowellMetaReadme, DisplayCut) {
  // Even short input loses its final line feed.
  EXPECT_EQ(cut_for_display("<p>a</p>\n<p>b</p>\n"), "<p>a</p>\n<p>b</p>");
  // The text after the last line feed is dropped as an unfinished line, although the input is far
  // below the limit.
  EXPECT_EQ(cut_for_display("<p>a</p>\n<p>b"), "<p>a</p>");
  // There is no line feed to go back to here. The tag starts at byte 122,870 and ends at 122,883,
  // past the limit of 122,880, so the result stops just before its "<".
  std::string open_tag = std::string(122870, 'x') + "<a href=\"/q\">";
  EXPECT_EQ(cut_for_display(open_tag), std::string(122870, 'x'));
  // The only line feed follows 107 bytes. The limit falls among the y's, before the tag, and the
  // cut still goes back to that line feed although this drops nearly all the text.
  std::string with_lf = "<p>" + std::string(100, 'x') + "</p>\n" + std::string(122870, 'y') + "<a href=\"/q\">";
  EXPECT_EQ(cut_for_display(with_lf), "<p>" + std::string(100, 'x') + "</p>");
}

TEST(HarrowellMetaReadme, TextOfACheckout) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  const auto t = tmp.path();
  put(t / "secret.txt", "PRIVATE KEY\n");
  struct Row {
    const char* name;
    // Builds the row's own subdirectory when the loop reaches it and returns the directory to
    // read.
    std::function<stdfs::path()> make;
    // The chosen file's name and its text, or nothing when no file qualifies.
    std::optional<std::pair<std::string, std::string>> want;
  } rows[] = {
      {"README.md against readme.md",
       [&] {
         // This row needs a case-sensitive file system; elsewhere both writes would land in one
         // file.
         stdfs::create_directories(t / "a");
         put(t / "a/README.md", "upper\n");
         put(t / "a/readme.md", "lower\n");
         return t / "a";
       },
       std::pair<std::string, std::string>{"README.md", "upper\n"}},
      {"only a lower-case name further down the list",
       [&] {
         stdfs::create_directories(t / "b");
         put(t / "b/readme.rst", "rst\n");
         put(t / "b/README.txt", "txt\n");
         return t / "b";
       },
       std::pair<std::string, std::string>{"README.txt", "txt\n"}},
      {"a bare repository",
       [&] {
         // Neither the committed README.md nor the one written into the git directory itself may
         // be returned.
         auto up = qy::testing::GitRepo::init(t / "up");
         up.commit("first", {{"README.md", "x\n"}});
         auto bare = up.clone_bare(t / "b.git");
         put(bare.dir() / "README.md", "planted\n");
         return bare.dir();
       },
       std::nullopt},
      {"a FIFO named README.md",
       [&] {
         stdfs::create_directories(t / "f");
         EXPECT_EQ(::mkfifo((t / "f/README.md").c_str(), 0600), 0);
         return t / "f";
       },
       std::nullopt},
      {"a link to a file outside",
       [&] {
         stdfs::create_directories(t / "o");
         stdfs::create_symlink(t / "secret.txt", t / "o/README.md");
         return t / "o";
       },
       std::nullopt},
      {"a link to docs/README.md inside",
       [&] {
         stdfs::create_directories(t / "i/docs");
         put(t / "i/docs/README.md", "inside\n");
         // The target is relative to the link's own directory. The expected name is that of the
         // link, not docs/README.md.
         stdfs::create_symlink("docs/README.md", t / "i/README.md");
         return t / "i";
       },
       std::pair<std::string, std::string>{"README.md", "inside\n"}},
      {"invalid UTF-8 replaced",
       [&] {
         stdfs::create_directories(t / "u");
         // The literal is split because "b" is a hex digit and would otherwise be read as part of
         // the \xFF escape.
         put(t / "u/README", "a\xFF" "b");
         return t / "u";
       },
       std::pair<std::string, std::string>{"README", "a\xEF\xBF\xBD" "b"}},
  };
  for (const auto& r : rows) {
    stdfs::path dir = r.make();
    auto t0 = std::chrono::steady_clock::now();
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // blocking open would hang on this line before the time check is reached.
    EXPECT_EQ(readme_text(dir), r.want) << r.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << r.name;
  }
  stdfs::create_directories(t / "big");
  put(t / "big/README.md", std::string(300000, 'q'));
  auto big = readme_text(t / "big");
  ASSERT_TRUE(big);
  // The text stops at 262,144 bytes, which is 256 KiB, with no note added.
  EXPECT_EQ(big->second, std::string(262144, 'q'));
}

}  // namespace
