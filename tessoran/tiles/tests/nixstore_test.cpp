// The Nix store survey kind: the grammar, the package split, the version
// order, the grouping and its sort, size labels, the plan's quoting, and one
// whole hand-written card.
#include <gtest/gtest.h>

#include "tessoran/tiles/catalogue.hpp"
#include "tessoran/tiles/nixstore.hpp"

namespace {

using namespace tessoran::tiles;
using namespace tessoran::tiles::nixstore;

// The digits and letters are the Nix base-32 alphabet, which has no e, o, t or u. The tests share
// this one hash, so paths differ just in what follows it, and H.size() serves to cut the prefix
// off again.
const std::string H = "/nix/store/0123456789abcdfghijklmnpqrsvwxyz-";  // 32-character hash and its dash

// The store comes first and is empty for the default store, so those rows begin with "|".
std::string entry_row(const Entry& e) {
  return e.store + "|" + e.path + "|" + e.name + "|" + e.version + "|" + std::to_string(e.size);
}

std::vector<std::string> rows(std::string_view text) {
  std::vector<std::string> out;
  for (const Entry& e : parse_survey(text)) out.push_back(entry_row(e));
  return out;
}

// A line that does not fit is dropped without disturbing its neighbours. That covers .drv paths,
// other store roots, names without a version, and sizes that are missing, negative or suffixed.
// The largest 64-bit size is kept, and one more is dropped rather than wrapped to 0. A "# store"
// line applies to the entries after it until the next one; /nix/store switches back to the empty
// default, a header without a path changes nothing, and an indented header is ignored.
TEST(NixStore, Grammar) {
  struct Case {
    std::string text;
    // Expected rows in input order, as entry_row() writes them; an empty list means that no line
    // was accepted.
    std::vector<std::string> entries;
  } cases[] = {
      {H + "hello-2.12 100", {"|" + H + "hello-2.12|hello|2.12|100"}},
      {"  " + H + "hello-2.12\t+7  extra fields\r\n", {"|" + H + "hello-2.12|hello|2.12|7"}},
      {H + "hello-2.12.drv 100", {}},
      {H + "hello-2.12 -5", {}},
      {H + "hello-2.12 12K", {}},
      {H + "hello-2.12", {}},
      {H + "hello-2.12 +", {}},
      {H + "hello-2.12 18446744073709551616", {}},
      {H + "hello-2.12 18446744073709551615", {"|" + H + "hello-2.12|hello|2.12|18446744073709551615"}},
      {"/gnu/store/x-hello-1 5", {}},
      {H + "hello-dev 5\n" + H + "7zip-16.02 5", {}},
      {"# store /mnt/other\n" + H + "a-1 1\n# store /nix/store\n" + H + "a-1 2",
       {"/mnt/other|" + H + "a-1|a|1|1", "|" + H + "a-1|a|1|2"}},
      {"#store  /x  \n" + H + "a-1 1\n# store\n" + H + "a-1 2\n# other comment\n" + H + "a-1 3",
       {"/x|" + H + "a-1|a|1|1", "/x|" + H + "a-1|a|1|2", "/x|" + H + "a-1|a|1|3"}},
      {" # store /y\n" + H + "a-1 1", {"|" + H + "a-1|a|1|1"}},
      {"/nix/store/short-hash-pkg-1.0 9", {"|/nix/store/short-hash-pkg-1.0|short-hash-pkg|1.0|9"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.text), c.entries) << c.text;
}

// The version starts at a dash followed by a digit, so "foo--1.0" leaves the name "foo-". The
// endings -dev, -lib and -out are removed, but -env stays in the version. The hash is cut off at
// exactly 32 characters: with 33 it remains part of the name, and with 31 the name would begin
// with a digit, which gives no package, just as for "7zip-16.02".
TEST(NixStore, SplitPackage) {
  struct Case {
    std::string component;
    const char* name;  // nullptr: no package
    const char* version;
  } cases[] = {
      {"0123456789abcdfghijklmnpqrsvwxyz-openssl-3.0.13-dev", "openssl", "3.0.13"},
      {"0123456789abcdfghijklmnpqrsvwxyz-hello-2.12.1-env", "hello", "2.12.1-env"},
      {"0123456789abcdfghijklmnpqrsvwxyz-foo--1.0", "foo-", "1.0"},
      {"0123456789abcdfghijklmnpqrsvwxyz-7zip-16.02", nullptr, nullptr},
      {"0123456789abcdfghijklmnpqrsvwxyz-hello-dev", nullptr, nullptr},
      {"0123456789abcdfghijklmnpqrsvwxyz-gcc-13-lib", "gcc", "13"},
      {"0123456789abcdfghijklmnpqrsvwxyz-gcc-13", "gcc", "13"},
      {"q0123456789abcdfghijklmnpqrsvwxyz-gcc-13", "q0123456789abcdfghijklmnpqrsvwxyz-gcc", "13"},
      {"0123456789abcdfghijklmnpqrsvwxy-gcc-13", nullptr, nullptr},
      {"python3-3.11.9", "python3", "3.11.9"},
      {"nodash", nullptr, nullptr},
      {"a-b-c-1-out", "a-b-c", "1"},
  };
  for (const Case& c : cases) {
    auto got = split_package(c.component);
    if (!c.name) {
      EXPECT_FALSE(got.has_value()) << c.component;
      continue;
    }
    // Stops the test before the pair is read if no package came back.
    ASSERT_TRUE(got.has_value()) << c.component;
    EXPECT_EQ(got->first, c.name);
    EXPECT_EQ(got->second, c.version);
  }
}

// Each piece of a version contributes its leading number: "2rc3" gives 2, "rc1" gives nothing, and
// a number too large for 64 bits is left out, so its neighbours 1 and 3 remain.
TEST(NixStore, VersionKeyAndOrder) {
  struct Key {
    const char* version;
    std::vector<std::uint64_t> key;
  } keys[] = {
      {"2.44-57", {2, 44, 57}}, {"1.2rc3", {1, 2}},   {"rc1", {}},
      {"1é2", {1, 2}},          {"1.99999999999999999999.3", {1, 3}}, {"", {}},
  };
  for (const Key& k : keys) EXPECT_EQ(version_key(k.version), k.key) << k.version;
  // Numbers are compared first, so 9 comes before 10, and a key that is a prefix of another is
  // older. "rc" has an empty key and precedes "0". With equal keys the text decides: "1.0a" and
  // "1.0b" both give 1, 0, and "01" and "1" both give 1.
  struct Order {
    const char* older;
    const char* newer;
  } orders[] = {{"1.9", "1.10"}, {"2.0", "2.0.1"}, {"1.0a", "1.0b"}, {"rc", "0"}, {"1.0", "1.0-2"}, {"01", "1"}};
  for (const Order& o : orders) {
    EXPECT_EQ(version_order(o.older, o.newer), std::strong_ordering::less) << o.older << " " << o.newer;
    // The reverse comparison makes sure that the order is consistent, which sorting relies on.
    EXPECT_EQ(version_order(o.newer, o.older), std::strong_ordering::greater) << o.older << " " << o.newer;
  }
  EXPECT_EQ(version_order("1.2", "1.2"), std::strong_ordering::equal);
}

TEST(NixStore, DuplicatePackages) {
  // Input order is mixed on purpose: b comes before a, and newer versions before older ones. The
  // two outputs of a-1.9 must merge into one version of 4 + 2 = 6 bytes, lone-1 must vanish for
  // having a single version, and the packages named a in the two stores must stay apart.
  const std::string survey = H + "b-2 5\n" + H + "a-1.10 1\n" + H + "b-1 5\n" + H + "a-1.9 4\n" + H + "a-1.9-dev 2\n" +
                             H + "lone-1 9\n# store /s\n" + H + "a-1 1\n" + H + "a-3 1";
  std::vector<std::string> got;
  for (const Package& p : duplicate_packages(parse_survey(survey))) {
    // The default store is empty, so its rows read "/a", while the other store gives "/s/a".
    std::string row = p.store + "/" + p.name + ":";
    for (const Version& v : p.versions) {
      row += " " + v.version + "=" + std::to_string(v.total) + "[";
      for (const auto& [path, size] : v.paths) row += path.substr(H.size()) + "@" + std::to_string(size) + ",";
      row += "]";
    }
    got.push_back(row);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/a: 1.9=6[a-1.9@4,a-1.9-dev@2,] 1.10=1[a-1.10@1,]",
                     "/b: 1=5[b-1@5,] 2=5[b-2@5,]",
                     "/s/a: 1=1[a-1@1,] 3=1[a-3@1,]",
                 }));
  EXPECT_TRUE(duplicate_packages({}).empty());
}

// The unit is chosen before rounding, so 1048575 bytes, or 1023.999 KiB, is shown as "1024.0 KiB"
// and not as 1.0 MiB. TiB is the last unit, so larger values just grow, up to 16777216.0 for the
// 64-bit maximum.
TEST(NixStore, SizeLabels) {
  struct Case {
    std::uint64_t bytes;
    const char* label;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {2684354560, "2.5 GiB"},
      {1099511627776, "1.0 TiB"},
      {1125899906842624, "1024.0 TiB"},
      {18446744073709551615ull, "16777216.0 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(size_label(c.bytes), c.label) << c.bytes;
}

std::string card_of(std::string_view text, std::string id = "s1") {
  return get("nixstore")->render(TileInput{std::move(id), "/b", std::string(text)}).value_or("<none>");
}
bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

TEST(NixStore, Detection) {
  const std::string one = H + "hello-2.12 100";
  EXPECT_FALSE(get("nixstore")->detect(one));
  EXPECT_EQ(card_of(one), "<none>");
  EXPECT_EQ(get("nixstore")->detect_answer(TileInput{"s1", "", one})->dump(), R"({"is_nix_store_survey":"false"})");

  // Two outputs of one version are enough for detection but are no duplicate, so the card carries
  // the plain message. The sizes add up to 2100 bytes, which is 2.05 KiB and rounds to 2.1.
  const std::string outputs = H + "openssl-3.0.13 100\n" + H + "openssl-3.0.13-dev 2000";
  EXPECT_TRUE(get("nixstore")->detect(outputs));
  auto answer = *get("nixstore")->detect_answer(TileInput{"s1", "", outputs});
  EXPECT_EQ(answer["is_nix_store_survey"], "true");
  // The answer must embed the same markup that render returns for the same text and id.
  EXPECT_EQ(answer["tile_html"], card_of(outputs));
  EXPECT_TRUE(has(card_of(outputs), "<p style=\"margin:0;color:#9c9\">No package appears at more than one version in "
                                    "this survey (2 entries, 2.1 KiB).</p>\n</div>"));
  EXPECT_EQ(get("nixstore")->action_answer("dedup", TileInput{"s1", "", outputs})->dump(),
            R"({"output":"nixstore dedup runs where the store lives: nix-store --delete for the older paths, nix store optimise for hardlinks — a paste spawns nothing","status":"error"})");
  EXPECT_FALSE(get("nixstore")->action_answer("Dedup", TileInput{}).has_value());
}

// The chips and the cell below are string views, so they are wrapped in std::string before being
// joined with +.
constexpr std::string_view kOlder =
    "<span style=\"display:inline-block;background:#3b1d1d;color:#e8a0a0;border-radius:4px;padding:2px 6px;"
    "margin:2px 4px 2px 0;font-size:12px\">";
constexpr std::string_view kNewest =
    "<span style=\"display:inline-block;background:#1d3b2a;color:#8fe3a8;border-radius:4px;padding:2px 6px;"
    "margin:2px 4px 2px 0;font-size:12px\">";
constexpr std::string_view kReclaim =
    "<td style=\"padding:6px 8px;border-bottom:1px solid #233;text-align:right;color:#e8c07d\">";

TEST(NixStore, Versions) {
  // Listed newest first, so the card has to sort them. The reclaimable 300 B is 100 + 200 from the
  // two older versions; that the newest is also 300 B has no part in it.
  const std::string card = card_of(H + "foo-2.0 300\n" + H + "foo-1.10 200\n" + H + "foo-1.9 100");
  EXPECT_TRUE(has(card, std::string(kOlder) + "<code>1.9</code> · 100 B · older</span>" + std::string(kOlder) +
                            "<code>1.10</code> · 200 B · older</span>" + std::string(kNewest) +
                            "<code>2.0</code> · 300 B · newest</span></td>\n" + std::string(kReclaim) + "300 B</td>"))
      << card;
  // The collector line directly after the delete of 1.10 proves that no command is written for the
  // newest version.
  EXPECT_TRUE(has(card, "# foo\nnix-store --delete " + H + "foo-1.9\nnix-store --delete " + H + "foo-1.10\nnix-collect"));
}

TEST(NixStore, StoresSortAndEscaping) {
  // The default store again after another: two packages named a, the later without --store.
  const std::string stores =
      "# store /mnt/other\n" + H + "a-1 10\n" + H + "a-2 10\n# store /nix/store\n" + H + "a-1 5\n" + H + "a-2 5";
  // Packages are ordered by reclaimable bytes, largest first, so the 10 held in /mnt/other come
  // before the 5 in the default store.
  EXPECT_TRUE(has(card_of(stores), "# a\nnix-store --store /mnt/other --delete " + H + "a-1\n# a\nnix-store --delete " +
                                       H + "a-1\nnix-collect"));
  // Equal reclaimable bytes: by name in byte order ("B" before "a").
  const std::string ties = H + "a-1 7\n" + H + "a-2 1\n" + H + "B-1 7\n" + H + "B-2 1\n" + H + "c-1 8\n" + H + "c-2 1";
  EXPECT_TRUE(has(card_of(ties), "# c\nnix-store --delete " + H + "c-1\n# B\nnix-store --delete " + H +
                                     "B-1\n# a\nnix-store --delete " + H + "a-1\nnix-collect"));
  // Markup characters escaped in table and plan; the path and label quoted as one shell word each.
  const std::string marks = "# store /mnt/a&b\n" + H + "x&<\"'y-1 1\n" + H + "x&<\"'y-2 1";
  const std::string card = card_of(marks, "<id>");
  EXPECT_TRUE(has(card, "<code>x&amp;&lt;&quot;&#x27;y</code>"));
  EXPECT_TRUE(has(card, "Nix store <span style=\"color:#667;font-size:12px\">&lt;id&gt;</span>"));
  // Two encodings stack up here. The shell quoting comes first and turns an inner quote into '\''
  // and then HTML escaping turns each quote into an entity, so the browser shows a command that
  // can be copied as it is. The label stands in a comment line and gets just the HTML escaping.
  EXPECT_TRUE(has(card, "# x&amp;&lt;&quot;&#x27;y\nnix-store --store &#x27;/mnt/a&amp;b&#x27; --delete &#x27;" + H +
                            "x&amp;&lt;&quot;&#x27;\\&#x27;&#x27;y-1&#x27;\n"))
      << card;
  // Fields end at white space, so a command in a path is written without spaces.
  const std::string subst = H + "p$(touch${IFS}x);|`-1 1\n" + H + "p$(touch${IFS}x);|`-2 1";
  // Inside single quotes the shell expands neither $( ) nor backticks and does not split at ";" or
  // "|".
  EXPECT_TRUE(has(card_of(subst), "nix-store --delete &#x27;" + H + "p$(touch${IFS}x);|`-1&#x27;\n"));
  // A real path and label come out as written.
  const std::string real = "# store /mnt/s_1+x=y:z@w\n" + H + "glibc-2.39-52 1\n" + H + "glibc-2.40-36 1";
  EXPECT_TRUE(has(card_of(real), "nix-store --store /mnt/s_1+x=y:z@w --delete " + H + "glibc-2.39-52\n"));
}

TEST(NixStore, SumsSaturate) {
  // Adding 5 to the 64-bit maximum would wrap to 4, so the total must stop at the maximum instead.
  // The same holds for the sum over the whole survey.
  const std::string big = H + "a-1 18446744073709551615\n" + H + "a-1-dev 5\n" + H + "a-2 1";
  EXPECT_TRUE(has(card_of(big), "<code>1</code> · 16777216.0 TiB · 2 outputs · older</span>"));
  EXPECT_TRUE(has(card_of(big), " · 16777216.0 TiB in the survey · "));
}

TEST(NixStore, WholeCard) {
  // foo holds 100 + 50 for 1.9 and 200 for 1.10, so 350 B are reclaimable. bar holds 2048 and
  // therefore comes first. Together that is 2398 bytes, or 2.3 KiB, out of 2708, or 2.6 KiB. The
  // first line is an ordinary comment and leaves the store unchanged.
  const std::string survey = "# survey of host\n" + H + "foo-2.0 300\n" + H + "foo-1.10 200\n" + H + "foo-1.9 100\n" +
                             H + "foo-1.9-dev 50\n# store /mnt/o'x\n" + H + "bar-1 2048\n" + H + "bar-2 10\n";
  // The style attribute is left open so that each cell can add a colour or close it at once.
  const std::string td = "<td style=\"padding:6px 8px;border-bottom:1px solid #233";
  const std::string th = "<th style=\"text-align:left;padding:4px 8px;border-bottom:1px solid #345;color:#9ab\">";
  EXPECT_EQ(
      card_of(survey, "s&1"),
      "<div class=\"nixstore-tile\" style=\"background:#1a1a2e;border:1px solid #4cc9f0;border-radius:8px;padding:15px;"
      "margin:15px 0;font-family:monospace\">\n"
      "<h3 style=\"color:#4cc9f0;margin:0 0 10px 0\">📦 Nix store <span style=\"color:#667;font-size:12px\">s&amp;1"
      "</span></h3>\n"
      "<p style=\"margin:0 0 10px 0;color:#ccc\">2 packages at more than one version · 2.6 KiB in the survey · "
      "<strong style=\"color:#e8c07d\">2.3 KiB</strong> held by older versions</p>\n"
      "<table style=\"width:100%;border-collapse:collapse;font-size:13px\">\n<thead><tr>\n" +
          th + "package</th>\n" + th +
          "versions (older → newest)</th>\n"
          "<th style=\"text-align:right;padding:4px 8px;border-bottom:1px solid #345;color:#9ab\">reclaimable</th>\n"
          "</tr></thead><tbody><tr>\n" +
          td + ";color:#4cc9f0\"><code>bar</code></td>\n" + td + "\">" + std::string(kOlder) +
          "<code>1</code> · 2.0 KiB · older</span>" + std::string(kNewest) + "<code>2</code> · 10 B · newest</span></td>\n" +
          std::string(kReclaim) + "2.0 KiB</td>\n</tr><tr>\n" + td + ";color:#4cc9f0\"><code>foo</code></td>\n" + td +
          "\">" + std::string(kOlder) + "<code>1.9</code> · 150 B · 2 outputs · older</span>" + std::string(kOlder) +
          "<code>1.10</code> · 200 B · older</span>" + std::string(kNewest) +
          "<code>2.0</code> · 300 B · newest</span></td>\n" + std::string(kReclaim) +
          "350 B</td>\n</tr></tbody></table>\n"
          "<details style=\"margin-top:10px\"><summary style=\"cursor:pointer;color:#9ab\">dedup plan — older versions, "
          "then GC / hardlink optimise</summary>\n"
          "<pre style=\"background:#0d0d1a;padding:8px;border-radius:4px;overflow:auto;font-size:12px;color:#cdd\">"
          "# bar\nnix-store --store &#x27;/mnt/o&#x27;\\&#x27;&#x27;x&#x27; --delete " +
          H + "bar-1\n# foo\nnix-store --delete " + H + "foo-1.9\nnix-store --delete " + H +
          "foo-1.9-dev\nnix-store --delete " + H +
          "foo-1.10\n"
          "nix-collect-garbage -d   # or: nix store gc --store &lt;root&gt;\n"
          "nix store optimise           # hardlink identical files across paths\n</pre>\n"
          "<p style=\"margin:6px 0 0 0;color:#889;font-size:12px\">nix-store --delete refuses a path that anything still "
          "references, so this is a candidate list: a refusal is the check, not a failure. The tile runs none of "
          "it.</p>\n</details>\n</div>");
}

}  // namespace
