// The search configuration: reading, environment defaults, validation,
// saving and the root check.
#include "server/search/search_config.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/fs/fs.hpp"
#include "tests/support/support.hpp"

namespace cfg = quillory::search_config;
namespace fs = std::filesystem;

namespace {

TEST(SearchConfigRead, Table) {
  // A budgets object has to name all eight fields. Leaving out budgets as a whole is fine and
  // gives the defaults, but a partial one is refused.
  const std::string budgets =
      R"({"git_max_files":1,"git_content_files":2,"git_content_bytes":3,"chat_max_files":4,)"
      R"("chat_max_read":5,"chat_max_bytes":6,"doc_max_files":7,"doc_max_bytes":8})";
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  } cases[] = {
      {R"({"docs":["/a"]})", true, ""},
      {R"({"docs":["/a"],"other":1,"budgets":)" + budgets + "}", true, ""},
      {R"(["/x"])", false, "invalid type"},
      {R"([["/a"],[],["/c"],[1,2,3,4,5,6,7,8]])", true, ""},
      {R"({"budgets":{"git_max_files":1}})", false, "missing field `git_content_files`"},
      {R"({"docs":[],"docs":[]})", false, "duplicate field `docs`"},
      {R"({"docs":[]} x)", false, ""},
      {R"({"docs":[1]})", false, "invalid type"},
      {R"({"budgets":[1,2,3]})", false, "invalid length 3"},
  };
  // An array at the top is read by position as docs, git, chats and budgets, which is why ["/x"]
  // fails: a string stands where the docs list belongs. An empty error_part is found in any
  // message, so the case with trailing text checks only that it is refused.
  for (const auto& c : cases) {
    auto r = cfg::read(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The second half of the condition keeps error() from being called on a result that
    // unexpectedly holds a value.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
  auto only_docs = cfg::read(R"({"docs":["/a"]})");
  ASSERT_TRUE(only_docs);
  EXPECT_TRUE(only_docs->git.empty());
  EXPECT_TRUE(only_docs->chats.empty());
  EXPECT_EQ(only_docs->budgets, cfg::Budgets{});
  auto positional = cfg::read(R"([["/a"],[],["/c"],[1,2,3,4,5,6,7,8]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->chats, std::vector<std::string>{"/c"});
  // The eighth number of a positional budgets list lands in the last field, doc_max_bytes.
  EXPECT_EQ(positional->budgets.doc_max_bytes, 8u);
}

TEST(SearchConfigWrite, PrettyFileLayout) {
  cfg::SearchConfig c;
  c.docs = {"/d"};
  EXPECT_EQ(cfg::write_pretty(c),
            "{\n  \"docs\": [\n    \"/d\"\n  ],\n  \"git\": [],\n  \"chats\": [],\n  \"budgets\": {\n"
            "    \"git_max_files\": 200000,\n    \"git_content_files\": 5000,\n"
            "    \"git_content_bytes\": 67108864,\n    \"chat_max_files\": 80000,\n    \"chat_max_read\": 400,\n"
            "    \"chat_max_bytes\": 33554432,\n    \"doc_max_files\": 20000,\n    \"doc_max_bytes\": 67108864\n"
            "  }\n}\n");
  // Thirty-six characters end on the quote that opens the fourth key. Both writers keep the order
  // docs, git, chats, budgets, which is not alphabetical.
  EXPECT_EQ(cfg::write_compact(c).substr(0, 36), R"({"docs":["/d"],"git":[],"chats":[],")");
}

TEST(SearchConfigEnv, Table) {
  qy::testing::TempDir tmp;
  const std::string home = "/home/quillory-test-nonexistent";
  qy::testing::ScopedEnv env;
  env.set("HOME", home);  // not a directory: the fallback home is used
  env.unset("JOLV_CAPTURE_DIR");
  const std::string fb(cfg::kFallbackHome);
  struct Case {
    std::optional<std::string> dirs;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, {fb + "/DOCS/search"}},
      {" ", {fb + "/DOCS/search"}},
      {":", {}},
      {" /a : /b :", {"/a", "/b"}},
  };
  // A blank value counts as unset and gives the default folder, but ":" is a value with no entries
  // and gives an empty list. Entries are trimmed and empty ones dropped, so " /a : /b :" leaves
  // two.
  for (const auto& c : cases) {
    if (c.dirs) env.set("SEARCH_DIRS", *c.dirs);
    else env.unset("SEARCH_DIRS");
    EXPECT_EQ(cfg::from_env().docs, c.want) << c.dirs.value_or("unset");
  }
  // Unlike a blank SEARCH_DIRS, an empty JOLV_CHAT_LOGS does not bring back a default: it means no
  // chat folders.
  env.set("JOLV_CHAT_LOGS", "");
  EXPECT_TRUE(cfg::from_env().chats.empty());
  env.set("JOLV_CHAT_LOGS", tmp.path().string() + ": ");
  EXPECT_EQ(cfg::from_env().chats, std::vector<std::string>{tmp.path().string()});
  env.unset("JOLV_CHAT_LOGS");
  env.set("JOLV_CAPTURE_DIR", tmp.path().string());
  // With JOLV_CHAT_LOGS unset the capture folder leads the list. Only the front is compared, so
  // entries after it are left open.
  EXPECT_EQ(cfg::from_env().chats.front(), tmp.path().string());
  env.set("HOME", "relative/home");
  EXPECT_EQ(cfg::home(), fb);
  EXPECT_EQ(cfg::from_env().git, std::vector<std::string>{fb + "/tarquel"});
  // A home outside /home/ is the operator's as much as one inside it.
  env.set("HOME", tmp.path().string());
  EXPECT_EQ(cfg::home(), tmp.path().string());
  EXPECT_EQ(cfg::from_env().git, std::vector<std::string>{tmp.path().string() + "/tarquel"});
}

TEST(SearchConfigValidate, Table) {
  qy::testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  {
    cfg::SearchConfig c;
    // The second entry repeats the first once trimmed, which is no error. The relative path is
    // what stops validation, and the message names both the list and the entry.
    c.docs = {dir, "  " + dir + " ", "relative/x", "/later"};
    auto r = cfg::validate(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "docs: 'relative/x' is not an absolute path");
  }
  {
    cfg::SearchConfig c;
    // The blank entry is passed over, and " / " is trimmed to the root folder before it is judged;
    // spaces must not hide it.
    c.git = {" ", " / "};
    auto r = cfg::validate(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "git: refusing to search the whole machine");
  }
  {
    cfg::SearchConfig c;
    c.docs = {dir, " " + dir};
    c.chats = {"/no/such/dir", "/no/such/dir"};
    // Each zero is raised to the lower bound of its own field, and the ten thousand million is cut
    // to 2147483648, which is 2 GiB.
    c.budgets = cfg::Budgets{0, 0, 0, 0, 0, 10'000'000'000ull, 0, 0};
    // validate changes the configuration in place, so the checks below read c itself. A folder
    // that does not exist is a warning in the result, not a failure, and appears once because
    // repeats are removed.
    auto r = cfg::validate(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<std::string>{"chats: /no/such/dir does not exist (saved anyway)"});
    EXPECT_EQ(c.docs, std::vector<std::string>{dir});
    EXPECT_EQ(c.chats, std::vector<std::string>{"/no/such/dir"});
    EXPECT_EQ(c.budgets, (cfg::Budgets{1'000, 100, 1'048'576, 1'000, 10, 2'147'483'648ull, 100, 1'048'576}));
    EXPECT_EQ(cfg::missing_roots(c), std::vector<std::string>{"chats: /no/such/dir"});
  }
}

TEST(SearchConfigFile, SaveThenLoadAndFallbacks) {
  qy::testing::TempDir tmp;
  qy::testing::ScopedEnv env;
  // The folder "sub" does not exist yet; save has to create it.
  const std::string target = (tmp.path() / "sub" / "x.yaml").string();
  env.set("SEARCH_CONFIG", target);
  env.set("SEARCH_DIRS", "/from/env");
  cfg::SearchConfig c;
  c.docs = {"relative"};  // loaded unchanged: bounds apply before a save only
  c.budgets.doc_max_files = 0;
  ASSERT_TRUE(cfg::save(c));
  EXPECT_FALSE(fs::exists(tmp.path() / "sub" / "x.json.tmp"));
  EXPECT_EQ(cfg::load(), c);
  // A file that does not read as a whole is ignored.
  std::ofstream(target) << R"({"docs":["/a"],"budgets":{"git_max_files":1}})";
  EXPECT_EQ(cfg::load().docs, std::vector<std::string>{"/from/env"});
  fs::remove(target);
  EXPECT_EQ(cfg::load().docs, std::vector<std::string>{"/from/env"});
  env.set("SEARCH_CONFIG", "");
  auto r = cfg::save(c);
  ASSERT_FALSE(r);
  // The message starts with the configured path, which is empty here, hence the leading space.
  EXPECT_EQ(r.error(), " has no directory");
}

TEST(SearchConfigRoots, UnderRoots) {
  qy::testing::TempDir tmp;
  const fs::path root = tmp.path() / "a" / "b";
  fs::create_directories(root / "in");
  fs::create_directories(tmp.path() / "a" / "bc");
  std::ofstream(root / "in" / "f.txt") << "x";
  std::ofstream(tmp.path() / "a" / "bc" / "g.txt") << "x";
  fs::create_symlink(root, tmp.path() / "link");
  // A root that does not exist comes first on purpose: it must be skipped without ending the
  // search through the rest.
  const std::vector<std::string> roots = {"/no/such/root", root.string()};
  EXPECT_TRUE(cfg::under_roots((root / "in" / "f.txt").string(), roots));
  // The path runs through a link but ends inside the root, so where it leads decides, not how it
  // is spelled.
  EXPECT_TRUE(cfg::under_roots((tmp.path() / "link" / "in" / "f.txt").string(), roots));
  // "a/bc" begins with the same characters as the root "a/b". Comparing plain text prefixes would
  // let it in; whole path components must match.
  EXPECT_FALSE(cfg::under_roots((tmp.path() / "a" / "bc" / "g.txt").string(), roots));
  EXPECT_FALSE(cfg::under_roots((root / "missing").string(), roots));
  // Spelled out, this path starts with the root, but ".." leads to the neighbouring folder, so it
  // has to be resolved before the comparison.
  EXPECT_FALSE(cfg::under_roots((root / ".." / "bc" / "g.txt").string(), roots));
  EXPECT_FALSE(cfg::under_roots((root / "in" / "f.txt").string(), {}));
}

TEST(SearchConfigEsc, Table) {
  // The apostrophe is left alone, so the result suits double-quoted attributes only. Text that is
  // already escaped is escaped again, as "&amp;" shows; call it once per value.
  EXPECT_EQ(cfg::esc("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;&quot;d'&amp;amp;");
}

}  // namespace
