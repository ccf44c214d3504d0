// The tool catalogue: which names count, the description and the flags of
// a script's header.
#include <gtest/gtest.h>

#include "harrowell/src/index/tools.hpp"
#include "lib/json/writer.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

using Flags = std::vector<std::pair<std::string, std::string>>;

// Puts names that match beside near misses: the trailing "~" drops one file, "onb" is shorter than
// the prefix, and "clone-today.sh.bak" fails because a fixed name must match whole. The expected
// list is in byte order, not in the order of creation.
TEST(Tools, NameFilterAndOrder) {
  qy::testing::TempDir dir;
  for (const char* n : {"onboard-recent-repos.sh", "onboard-recent-repos.sh~", "lib-today.sh", "notes.txt",
                        "check-onboarded.sh", "onb", "clone-today.sh.bak"})
    qy::testing::put(dir.path() / n, "#!/bin/sh\n");
  std::filesystem::create_directories(dir.path() / "onboard.d");  // a directory still counts
  std::vector<std::string> names;
  for (const auto& t : read_tools(dir.path())) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"check-onboarded.sh", "lib-today.sh", "onboard-recent-repos.sh",
                                             "onboard.d"}));
  // A directory that cannot be opened gives an empty catalogue, not an error.
  EXPECT_TRUE(read_tools(dir.path() / "missing").empty());
  for (const char* n : {"refresh-repos.sh", "repo-master-list.sh", "master-list-to-parquet.py", "onboard"})
    EXPECT_TRUE(is_tool_name(n)) << n;
  // One letter short of the prefix, the prefix not at the start, a "~" in the middle, and a
  // capital letter: matching is by exact case.
  for (const char* n : {"onboar", "x-onboard", "onboard~x", "Onboard.sh"}) EXPECT_FALSE(is_tool_name(n)) << n;
}

// Runs the header parser on text alone, without the disk. The name passed in is the same for each
// case, since the default description is built from it.
TEST(Tools, DescriptionAndFlags) {
  struct Case {
    const char* name;
    std::string text;
    std::string description;
    Flags flags;
  };
  const std::string lines119(119, '\n');
  // In the usage block case "see the README" is skipped without ending the block, while "echo"
  // ends it, so "--after" is not listed. "Name" holds lower-case letters and therefore stays in
  // the help text.
  const std::vector<Case> cases = {
      {"em dash", "#!/bin/sh\n# onboard-x.sh \xE2\x80\x94 onboard the recent repos\n", "onboard the recent repos", {}},
      {"hyphen and en dash do not count", "# a - b\n# c \xE2\x80\x93 d\n", "onboard-x.sh (no header description)", {}},
      {"an empty dash leaves it to a later line", "# word \xE2\x80\x94   \n# x \xE2\x80\x94 later one\n", "later one",
       {}},
      {"usage block",
       "# Usage: onboard-x.sh [options]\n#   --days N   how far back\n#   --dry-run  print only\n"
       "#   see the README\n#   -v\necho\n#   --after never\n",
       "onboard-x.sh (no header description)",
       {{"--days N", "how far back"}, {"--dry-run", "print only"}, {"-v", ""}}},
      {"metavariable needs text after it", "# Usage:\n#   --since DATE\n#   --owner Name of the owner\n"
                                           "#   --dir REPO_NAME-2 the dir\n",
       "onboard-x.sh (no header description)",
       {{"--since", "DATE"}, {"--owner", "Name of the owner"}, {"--dir REPO_NAME-2", "the dir"}}},
      {"a lone # ends the block", "#\n# Usage:\n#  --a x\n#\n#  --b y\n", "onboard-x.sh (no header description)",
       {{"--a", "x"}}},
      {"CR-LF and blank lines before", "\r\n# t \xE2\x80\x94 crlf\r\n# Usage\r\n# --z  zed\r\n", "crlf",
       {{"--z", "zed"}}},
      {"usage after line 120", lines119 + "# Usage:\n# --late x\n", "onboard-x.sh (no header description)", {}},
      {"usage on line 119", std::string(118, '\n') + "# Usage:\n# --late x\n",
       "onboard-x.sh (no header description)", {{"--late", "x"}}},
  };
  for (const auto& c : cases) {
    Tool t = tool_of_text("onboard-x.sh", "/t/onboard-x.sh", c.text);
    EXPECT_EQ(t.description, c.description) << c.name;
    EXPECT_EQ(t.flags, c.flags) << c.name;
  }
}

TEST(Tools, ReadAndJson) {
  qy::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  qy::testing::put(dir.path() / "real/script", "# onboard-a \xE2\x80\x94 does \"a\"\n# Usage:\n#  --n N count\n");
  // The tool keeps the name of the link, while its path is that of the file behind it, as the
  // expected JSON shows.
  std::filesystem::create_symlink(dir.path() / "real/script", dir.path() / "onboard-a");
  qy::testing::put(dir.path() / "onboard-bad", "# x \xE2\x80\x94 y\xff\n");
  auto tools = read_tools(dir.path());
  // An assertion that stops the test, because the lines below index both elements. The directory
  // "real" does not count, as its name matches nothing.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(qy::json::dump(tool_json(tools[0])),
            "{\"description\":\"does \\\"a\\\"\",\"flags\":[{\"flag\":\"--n N\",\"help\":\"count\"}],"
            "\"name\":\"onboard-a\",\"path\":\"" +
                std::filesystem::canonical(dir.path() / "real/script").string() + "\"}");
  // Not UTF-8: read as empty.
  EXPECT_EQ(tools[1].description, "onboard-bad (no header description)");
}

}  // namespace
}  // namespace harrowell
