// The Meta record, its JSON form and summary, `ago`, and README line
// cleaning.
#include "harrowell/src/meta/meta.hpp"

#include <gtest/gtest.h>

#include "harrowell/src/meta/markup.hpp"
#include "harrowell/src/meta/reader.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"

namespace {

using namespace harrowell::meta;

constexpr std::int64_t kMarch1st2024 = 1709251200;  // 2024-03-01T00:00:00Z

// Ages count whole calendar days up to 2024-03-01, ignoring time of day and offset. January 31 is
// 30 days back and still shown in days, January 30 is 31 days back and becomes a month, and
// 2023-01-26 is 400 days back and becomes a year. Later dates read as today. A date needs ten
// bytes, which is why "+2024-1-01" passes and "2024-3-1" does not.
TEST(HarrowellMetaAgo, Table) {
  struct Row {
    const char* date;
    std::optional<std::string> want;
  } rows[] = {
      {"2024-01-31T10:00:00+02:00", "30d ago"},
      {"2024-01-30", "1mo ago"},
      {"2024-01-16T23:59:59Z", "1mo ago"},
      {"2023-01-26", "1y ago"},
      {"2024-03-05T00:00:00Z", "today"},
      {"2024-03-01", "today"},
      {"2024-02-29", "yesterday"},
      {"2024-02-28", "2d ago"},
      {"+2024-1-01", "2mo ago"},
      {"2024-3-1", std::nullopt},
      {"", std::nullopt},
      {"2024-01xxx", std::nullopt},
      {"abcd-01-01", std::nullopt},
      {"2024-01-3\xC3\xA9", std::nullopt},  // the tenth byte splits "é"
  };
  for (const auto& r : rows) EXPECT_EQ(ago(r.date, kMarch1st2024), r.want) << r.date;
  // A negative current time gives no age, even for a valid date.
  EXPECT_EQ(ago("2024-03-01", -1), std::nullopt);
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 19783 days times 86400 seconds is 1709251200, the constant above, which ties the two together.
  EXPECT_EQ(days_from_civil(2024, 3, 1), 19783);
}

// The same record is changed step by step, so each expectation builds on the members set before
// it. The error text shows only while there is nothing else to say: once a branch is set it gives
// way, although error itself stays set.
TEST(HarrowellMetaSummary, Cases) {
  Meta m;
  m.dir = "/r";
  EXPECT_EQ(m.summary(kMarch1st2024), "");
  m.error = "not a git checkout or bare repo";
  EXPECT_EQ(m.summary(kMarch1st2024), "not a git checkout or bare repo");
  m.branch = "main";
  EXPECT_EQ(m.summary(kMarch1st2024), "main");
  m.commit = Commit{"abc", "2024-03-01T09:00:00+00:00", "s", "a"};
  m.readme = Readme{"README.md", "/r/README.md", "T", "", 1, 0};
  // The parts come in the order age, branch, README mark, joined by a middle dot.
  EXPECT_EQ(m.summary(kMarch1st2024), "today \xC2\xB7 main \xC2\xB7 \xF0\x9F\x93\x84");
  // An unreadable date drops only the age, and the README mark alone is still enough to keep the
  // error text out.
  m.commit->date = "garbage";
  m.branch.reset();
  EXPECT_EQ(m.summary(kMarch1st2024), "\xF0\x9F\x93\x84");
}

// Fills the optional members other than error, with values that would show a loss: a subject with
// quotes to escape, an excerpt with a non-ASCII character, two remotes whose order matters.
Meta full_meta() {
  Meta m;
  m.dir = "/srv/o/r";
  m.git_dir = "/srv/o/r/.git";
  m.branch = "main";
  m.sha = "0123456789ab";
  m.commit = Commit{"0123456789abcdef", "2026-01-01T00:00:00+00:00", "first \"one\"", "Quillory Test"};
  m.branches = 2;
  m.tags = 1;
  m.remotes = {{"origin", "https://h/o/r"}, {"up", "git@h:o/r"}};
  m.readme = Readme{"README.md", "/srv/o/r/README.md", "R", "Words here …", 42, 1767225600};
  m.stamp = "1-2-3-1767225600";
  return m;
}

TEST(HarrowellMetaJson, GoldenAndRoundTrip) {
  Meta m = full_meta();
  // Keys are in alphabetical order with no spaces between tokens, and the comparison is on exact
  // text, so a renamed or added member fails here.
  const std::string golden =
      R"({"branch":"main","branches":2,"commit":{"author":"Quillory Test","date":"2026-01-01T00:00:00+00:00",)"
      R"("sha":"0123456789abcdef","subject":"first \"one\""},"detached":false,"dir":"/srv/o/r","error":null,)"
      R"("git_dir":"/srv/o/r/.git","readme":{"bytes":42,"excerpt":"Words here …","file":"README.md",)"
      R"("path":"/srv/o/r/README.md","title":"R"},"remotes":[{"name":"origin","url":"https://h/o/r"},)"
      R"({"name":"up","url":"git@h:o/r"}],"sha":"0123456789ab","stamp":"1-2-3-1767225600","tags":1})";
  EXPECT_EQ(qy::json::dump(m.to_json()), golden);

  auto back = Meta::from_json(*qy::json::parse(golden));
  ASSERT_TRUE(back);
  m.readme->modified = 0;  // not part of the JSON form
  EXPECT_EQ(*back, m);

  // Unset optional members are written as null rather than left out, and the list, counts and
  // stamp appear with their empty values.
  Meta bare;
  bare.dir = "/x";
  bare.error = "path is gone (No such file or directory (os error 2))";
  EXPECT_EQ(qy::json::dump(bare.to_json()),
            R"j({"branch":null,"branches":0,"commit":null,"detached":false,"dir":"/x",)j"
            R"j("error":"path is gone (No such file or directory (os error 2))","git_dir":null,)j"
            R"j("readme":null,"remotes":[],"sha":null,"stamp":"","tags":0})j");
}

TEST(HarrowellMetaJson, MalformedMembers) {
  // The end of a dumped record from "detached" on, with defaults throughout, including the closing
  // brace. Rows append it when their input changes nothing past that point.
  const std::string empty_tail =
      R"("detached":false,"dir":"d","error":null,"git_dir":null,"readme":null,"remotes":[],"sha":null,"stamp":"","tags":0})";
  // Only a missing or non-string dir rejects the whole record. Elsewhere a bad member falls back
  // to its default: -3 and 1.5 both become 0, and a commit given as a string becomes null. A
  // commit with a sha survives a bad date, which turns empty. A README without a path is dropped,
  // and of the four remotes only the one with a string name and a string url is kept.
  struct Row {
    const char* in;
    std::optional<std::string> want;  // dump of the record read, or rejected
  } rows[] = {
      {R"({"dir":5})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"branch":"b"})", std::nullopt},
      {R"({"dir":"d","branches":-3,"tags":1.5,"detached":"yes","git_dir":1,"stamp":2})",
       R"({"branch":null,"branches":0,"commit":null,)" + empty_tail},
      {R"({"dir":"d","commit":{"sha":"abc","date":7}})",
       R"({"branch":null,"branches":0,"commit":{"author":"","date":"","sha":"abc","subject":""},)" + empty_tail},
      {R"({"dir":"d","commit":"x","branch":["m"]})", R"({"branch":null,"branches":0,"commit":null,)" + empty_tail},
      {R"({"dir":"d","remotes":[{"name":"o","url":"u"},{"name":"o"},5,{"name":1,"url":"v"}]})",
       R"({"branch":null,"branches":0,"commit":null,"detached":false,"dir":"d","error":null,"git_dir":null,)"
       R"("readme":null,"remotes":[{"name":"o","url":"u"}],"sha":null,"stamp":"","tags":0})"},
      {R"({"dir":"d","remotes":{"name":"o","url":"u"}})", R"({"branch":null,"branches":0,"commit":null,)" + empty_tail},
      {R"({"dir":"d","readme":{"file":"R","path":"p","bytes":-1,"title":3}})",
       R"({"branch":null,"branches":0,"commit":null,"detached":false,"dir":"d","error":null,"git_dir":null,)"
       R"("readme":{"bytes":0,"excerpt":"","file":"R","path":"p","title":""},"remotes":[],"sha":null,"stamp":"","tags":0})"},
      {R"({"dir":"d","readme":{"file":"R"}})", R"({"branch":null,"branches":0,"commit":null,)" + empty_tail},
  };
  for (const auto& r : rows) {
    auto v = qy::json::parse(r.in);
    // The row must be valid JSON, so that a rejection comes from from_json and not from the
    // parser.
    ASSERT_TRUE(v) << r.in;
    auto m = Meta::from_json(*v);
    if (!r.want) {
      EXPECT_FALSE(m) << r.in;
      continue;
    }
    ASSERT_TRUE(m) << r.in;
    EXPECT_EQ(qy::json::dump(m->to_json()), *r.want) << r.in;
  }
}

// Images vanish entirely while links leave their text, also when nested. An unclosed image is
// dropped, but an unclosed bracket or tag stays as written. A "<" followed by a space opens no tag
// and is kept, whereas the stray ">" goes. Runs of blanks, including the no-break space, shrink to
// one space.
TEST(HarrowellMetaMarkup, StripMarkup) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"# Title **bold** [link](http://x/y) ![img](y.png) <b>tag</b>", "Title bold link tag"},
      {"[a [b] c](u) d", "a b c d"},
      {"[outer [inner](x)](y) z", "outer inner z"},
      {"text ![unclosed(", "text"},
      {"a <unclosed", "a <unclosed"},
      {"a < b > c", "a < b c"},
      {"x|y `code` _u_", "xy code u"},
      {"[no close", "[no close"},
      {"  many \t  spaces\xC2\xA0here ", "many spaces here"},
      {"<!-- c --> after", "after"},
  };
  for (const auto& r : rows) EXPECT_EQ(strip_markup(r.in), r.want) << r.in;
  // Unmatched brackets and tags do not make the scan quadratic.
  std::string many;
  // Makes 300,000 bytes in which no bracket or tag ever closes; searching to the end again from
  // each opener would take billions of steps. With nothing matched, the text must come back
  // unchanged.
  for (int i = 0; i < 100000; ++i) many += "[<a";
  EXPECT_EQ(strip_markup(many), many);
}

// The number in each input row is the offset of the opening bracket, and the one in the result is
// where scanning resumes. "[a](b) c" resumes at 6, past the address; when the address is detached
// or unclosed only the bracket part is consumed, so it resumes at 3. In the last row both the
// inner brackets and the inner parentheses are balanced, giving 14.
TEST(HarrowellMetaMarkup, LinkText) {
  struct Row {
    const char* in;
    std::size_t open;
    std::optional<std::pair<std::string, std::size_t>> want;
  } rows[] = {
      {"[a](b) c", 0, std::pair<std::string, std::size_t>{"a", 6}},
      {"[a] (b)", 0, std::pair<std::string, std::size_t>{"a", 3}},
      {"[a](b", 0, std::pair<std::string, std::size_t>{"a", 3}},
      {"[a](", 0, std::pair<std::string, std::size_t>{"a", 3}},
      {"[a", 0, std::nullopt},
      {"x [a[b]](c(d))e", 2, std::pair<std::string, std::size_t>{"a[b]", 14}},
  };
  for (const auto& r : rows) {
    auto got = link_text(r.in, r.open);
    if (!r.want) {
      EXPECT_FALSE(got) << r.in;
      continue;
    }
    ASSERT_TRUE(got) << r.in;
    EXPECT_EQ(std::string(got->first), r.want->first) << r.in;
    EXPECT_EQ(got->second, r.want->second) << r.in;
  }
}

// Dots, colons and white space are removed from the end in any mixture, which can leave nothing; a
// dot inside the text stays.
TEST(HarrowellMetaMarkup, TrimEnd) {
  EXPECT_EQ(trim_end("Title: . \t"), "Title");
  EXPECT_EQ(trim_end("a.b..."), "a.b");
  EXPECT_EQ(trim_end(".:"), "");
  EXPECT_EQ(trim_end("ends\xE3\x80\x80"), "ends");  // ideographic space
}

// A ref must start with "refs/", have no "." or ".." component and hold no control character; a
// dot within a component, as in a.b, is fine.
TEST(HarrowellMetaReader, RefAndUrlRules) {
  struct RefRow {
    const char* ref;
    bool ok;
  } refs[] = {{"refs/heads/main", true}, {"refs/heads/a.b", true},  {"../x", false},
              {"refs/../x", false},       {"refs/./x", false},       {"/refs/x", false},
              {"heads/main", false},      {"refs/heads/a\tb", false}, {"refs/x\x7f", false}};
  for (const auto& r : refs) EXPECT_EQ(followable_ref(r.ref), r.ok) << r.ref;
  // The explicit length keeps the NUL inside the view; built from a plain C string it would end at
  // "refs/a" and miss the case.
  EXPECT_FALSE(followable_ref(std::string_view("refs/a\0b", 8)));

  // Only the part between "://" and the next "/" or "?" is searched, up to its last "@". So "a@b@"
  // goes as a whole, while an "@" in a path or query stays, and so does the scp-like form, which
  // has no scheme.
  struct UrlRow {
    const char* in;
    const char* want;
  } urls[] = {
      {"https://u:t@h/r", "https://h/r"},
      {"https://tok@h.example:8443/o/r.git", "https://h.example:8443/o/r.git"},
      {"ssh://git@h/o/r", "ssh://h/o/r"},
      {"https://h/o/r@2", "https://h/o/r@2"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"/srv/git/r.git", "/srv/git/r.git"},
      {"https://a@b@h?x@y", "https://h?x@y"},
  };
  for (const auto& r : urls) EXPECT_EQ(strip_userinfo(r.in), r.want) << r.in;
}

}  // namespace
