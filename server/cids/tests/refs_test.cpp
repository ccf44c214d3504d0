/*
 * Checks how CIDs are picked out of paste text and how each is tied to a paste. Tables cover the
 * tokens, the header and the ids. The RefSpool tests then run resolve() on a spool that links CIDs
 * by different routes: a token in a file name, a .cid alias file, or a line in index.jsonl. The
 * last tests cover bodies larger than one read window, the cap on references, and CidScanner,
 * which takes text in pieces and must agree with cids_in().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/multiformats/multiformats.hpp"
#include "server/cids/refs.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "server/model/spool.hpp"
#include "tests/support/support.hpp"

namespace cc = quillory::cid_collection;

namespace {

const std::string kV1 = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";
const std::string kV1Upper = "BAFKREIF2PALL7DYBZ7VECQKA3ZO24IRDWABWDI4WC55JZNAQ75Q7EAAVVU";
const std::string kV0 = "QmatYkNGZnELf8cAGdyJpUca2PyY4szai3RHyyWofNY1pY";
const std::string kZ = "zb2rhjCBERUodVMcKTiFjjbWP12nfh2nNKKcpDNHeQPReWC2G";
const std::string kOther = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";

using List = std::vector<std::string>;

}  // namespace

TEST(CidsIn, TokensTable) {
  // A CID counts when separators and surrounding punctuation leave it standing alone. "cid:" or
  // "?cid=" in front, or "-x" or "=" behind, keep it part of a longer token and give nothing.
  // Repeats are dropped, and first appearance sets the order.
  struct Case {
    std::string text;
    List want;
  } cases[] = {
      {"see " + kV1 + ".", {kV1}},
      {"(" + kV1 + ") and [" + kOther + "]", {kV1, kOther}},
      {"https://gw.example/ipfs/" + kV1 + "/readme", {kV1}},
      {"cid:" + kV1, {}},
      {"https://x/?cid=" + kV1, {}},
      {kV1 + "-x " + kV1 + "=", {}},
      {"!?" + kV1 + "#@:", {kV1}},
      {"about=\"#" + kV1 + "\"", {kV1}},
      {kV1Upper + " f01551220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", {}},
      {"bafkqadtypb4hq6dypb4hq6dypb4hq bafkqad3ypb4hq6dypb4hq6dypb4hq6a", {"bafkqad3ypb4hq6dypb4hq6dypb4hq6a"}},
      {kV1 + " " + kV1 + "\n" + kV1, {kV1}},
      {kV0 + " " + kV1 + " " + kZ + " " + kV0, {kV0, kV1, kZ}},
      {"x\u3000" + kV1 + "\u00a0" + kOther + "\u2029y", {kV1, kOther}},
      {"a;" + kV1 + "|" + kOther + "`", {kV1, kOther}},
      // Traversal in front of a CID splits at "/": only the CID is taken.
      {"../../x/ipfs/" + kV1, {kV1}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::cids_in(c.text), c.want) << c.text;
}

// ---- header ----------------------------------------------------------------

TEST(ParseHeader, Table) {
  // The wanted Header lists title, description, keywords, CID, witness, IPFS, reply-to and length.
  // Keys match by exact case, so "title: lower" is ignored; a repeated key keeps its last value,
  // and empty keywords are dropped. Without the marker as first line, nothing is read.
  struct Case {
    std::string text;
    cc::Header want;
  } cases[] = {
      {"--- paste ---\nTitle: T\nKeywords: a, b, , c\nIPFS:  " + kV1 + " \n\nbody", {"T", "", {"a", "b", "c"}, "", "", kV1, "", 0}},
      {"--- paste ---\r\ntitle: lower\r\nno colon here\r\nCID: x\r\n \t\r\nbody", {"", "", {}, "x", "", "", "", 0}},
      {"--- p ---\nTitle: one\nTitle: two\nReply-To: r\nWitness: w\nDescription: d\nAuthor: a", {"two", "d", {}, "", "w", "", "r", 0}},
      {"Title: no marker\n\nbody", {}},
      {"", {}},
  };
  // Lengths written out: header bytes up to and including the blank line.
  const std::uint64_t lengths[] = {112, 56, 79, 0, 0};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto want = cases[i].want;
    // In the second case the four CRLF lines take 15 + 14 + 15 + 8 bytes and the blank one takes
    // 4, which makes 56. The third has no blank line, so its header is the whole text, 79 bytes.
    want.length = lengths[i];
    EXPECT_EQ(cc::parse_header(cases[i].text), want) << cases[i].text;
  }
}

TEST(SafeId, Table) {
  // With ".txt" added, 251 bytes make a 255-byte file name, the usual limit on Linux.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"2025_paste", true}, {std::string(251, 'a'), true}, {std::string(252, 'a'), false},
      {".x", false},        {"a/b", false},                {"a\\b", false},
      {std::string("a\0b", 3), false}, {"a\nb", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::safe_id(c.id), c.ok) << c.id;
}

TEST(OwnIpfsCid, OnlyAWholeCidText) {
  cc::Header h;
  h.ipfs = kV1;
  EXPECT_EQ(cc::own_ipfs_cid(h), kV1);
  h.ipfs = kV1 + std::string(71, 'a');  // 129 bytes
  EXPECT_EQ(cc::own_ipfs_cid(h), std::nullopt);
  h.ipfs = "/ipfs/" + kV1;
  EXPECT_EQ(cc::own_ipfs_cid(h), std::nullopt);
}

// ---- resolution --------------------------------------------------------------

namespace {

// The paste name x_f2pall7dybz7 holds the 12 characters that follow "bafkrei" in this CID. Copying
// kV1 here works because it is defined earlier in the same file and so is initialised first.
const std::string kTokenCid = kV1;            // carried through a file-name token
const std::string kAliasCid = kOther;         // carried through an alias file
const std::string kCarried = "bafkreihz3tz4xjsflrlpu2upwh24zq2sxvm3banrmfca7v3ifrrzucjh6u";
const std::string kLoose = "bafkreia7utbblkyvyamt4ibyij6blfrpek5ibzlty3e76yegbdxur4os54";
const std::string kOwn = "bafkreifhve3uyat7gxpnend37ngy6ciyykmcxpyhmaab55ymz3yqxvuoie";
const std::string kSelfCarried = "bafkreifex3gbviq3a4wennoedkopfhfio4wngztaymvoinqb3o5iepwmiy";
const std::string kSheafOnly = "bafkreifiyhnlszddspbll27eq6sqtzp7xewhqoqa4gf6t2wpkjixsgudqa";

using qy::testing::put;

// Builds the spool anew for each test. The paste main cites CIDs linked by token, alias and
// catalogue, one that nothing links, two of its own and one repeat.
struct RefSpool : ::testing::Test {
  qy::testing::TestHome home;
  std::string spool;
  void SetUp() override {
    home.apply_env();
    spool = home.spool().string();
    // The "abc" block is local.
    EXPECT_EQ(quillory::ipfs_test::put_raw(home.state() / "ipfs", "abc"), kTokenCid);
    quillory::handlers::PasteFileFields f;
    f.id = "main";
    f.title = "Main";
    f.ipfs = kOwn;
    f.sheaf_header = "Sheaf: text";
    f.content = "see " + kTokenCid + ", (" + kAliasCid + ") and /ipfs/" + kCarried + ".\n" + kLoose + " " + kOwn +
                " " + kSelfCarried + " " + kTokenCid;
    f.sheaf_section = "&lt;div typeof=\"vunst:SheafSection tarquel:TypeText\" about=\"#" + kSheafOnly + "\"&gt;&lt;/div&gt;";
    put(home.spool() / "main.txt", quillory::handlers::render_paste_file(f));
    put(home.spool() / "x_f2pall7dybz7.txt", "--- paste ---\nTitle: T\n\nx\n");
    put(home.spool() / (kAliasCid + ".cid"), "  aliased\n");
    put(home.spool() / "aliased.txt", "no header " + kTokenCid + "\n");
    // Two lines name x_f2pall7dybz7 and the first gives the title; two carry kCarried and a
    // reference takes the later one. The line that is not JSON is skipped. The entry for main
    // makes kSelfCarried one of its own CIDs, as the IPFS header does for kOwn.
    put(home.spool() / "index.jsonl",
        "{\"id\":\"x_f2pall7dybz7\",\"title\":\"First\"}\n"
        "{\"id\":\"x_f2pall7dybz7\",\"title\":\"Second\"}\n"
        "{\"id\":\"old\",\"title\":\"Old\",\"ipfs_cid\":\"" + kCarried + "\"}\n"
        "not json\n"
        "{\"id\":\"new\",\"title\":\"New\",\"ipfs_cid\":\"" + kCarried + "\"}\n"
        "{\"id\":\"main\",\"title\":\"Main\",\"ipfs_cid\":\"" + kSelfCarried + "\"}\n");
  }
};

}  // namespace

TEST_F(RefSpool, ResolvesEachReferenceByItsRule) {
  auto r = cc::resolve(spool, "  main \t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->paste_id, "main");
  EXPECT_EQ(r->ipfs_cid, kOwn);
  // Of the seven CIDs in the body, the repeat and main's own two drop out, which leaves four.
  // kCarried links to "new" though no new.txt exists: the catalogue line is enough. Only the block
  // stored in SetUp() is available.
  EXPECT_EQ(cc::resolution_json(*r),
            "{\"paste_id\":\"main\",\"ipfs_cid\":\"" + kOwn + "\",\"refs\":["
            "{\"cid\":\"" + kTokenCid + "\",\"paste_id\":\"x_f2pall7dybz7\",\"title\":\"First\",\"available\":true},"
            "{\"cid\":\"" + kAliasCid + "\",\"paste_id\":\"aliased\",\"title\":null,\"available\":false},"
            "{\"cid\":\"" + kCarried + "\",\"paste_id\":\"new\",\"title\":\"New\",\"available\":false},"
            "{\"cid\":\"" + kLoose + "\",\"paste_id\":null,\"title\":null,\"available\":false}"
            "],\"linked\":3,\"available\":1}");
}

TEST_F(RefSpool, TargetsTable) {
  // A CID given as the target goes to the first catalogue entry that carries it, while a reference
  // in a body goes to the last. So kCarried leads to "old" here and to "new" in the test above. A
  // target also needs a paste file, which a reference does not.
  struct Case {
    std::string target;
    std::optional<std::string> id;
  } cases[] = {
      {"main", "main"},
      {kSelfCarried, "main"},          // the first catalogue entry carrying it
      {kTokenCid, "x_f2pall7dybz7"},   // file-name token
      {kAliasCid, "aliased"},          // alias file
      {kCarried, std::nullopt},        // its first carrier, "old", has no paste file
      {".x", std::nullopt},
      {"a/b", std::nullopt},
      {std::string(252, 'm'), std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = cc::resolve(spool, c.target);
    if (!c.id) {
      EXPECT_FALSE(r) << c.target;
      continue;
    }
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->paste_id, *c.id) << c.target;
  }
}

TEST_F(RefSpool, WithoutACatalogueOnlyTokensAndAliasesLink) {
  auto r = cc::resolve_with_entries(spool, {}, "main");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->refs.size(), 5u);  // the self-carried CID is no longer known as its own
  EXPECT_EQ(r->refs[0].paste_id, "x_f2pall7dybz7");
  // Titles come from the catalogue: the file itself says "Title: T", and that is not used.
  EXPECT_EQ(r->refs[0].title, std::nullopt);
  EXPECT_EQ(r->refs[2].paste_id, std::nullopt);
  EXPECT_EQ(r->linked, 2u);
}

TEST_F(RefSpool, AnAliasOutsideTheSpoolOrALinkedPasteFileIsNotFollowed) {
  // A paste file that is a link to another file reads as no paste.
  std::filesystem::create_symlink(home.spool() / "main.txt", home.spool() / "link.txt");
  EXPECT_FALSE(cc::resolve(spool, "link"));
  // An alias whose content leaves the spool names nothing.
  put(home.spool() / (kLoose + ".cid"), "../main");
  auto r = cc::resolve(spool, "main");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refs[3].cid, kLoose);
  EXPECT_EQ(r->refs[3].paste_id, std::nullopt);
}

// ---- large pastes ------------------------------------------------------------

namespace {

std::string nth_cid(int i) {
  const std::string text = "ref " + std::to_string(i);
  return quillory::ipfs::paste_cid(qy::mf::as_bytes(text));
}

}  // namespace

TEST_F(RefSpool, ALargePasteIsReadInWindowsWithTheSameReferences) {
  // Windows of 1 MiB from the body's start: one CID lies across the first
  // window end and a two-byte character across the second.
  const std::string a = nth_cid(1), b = nth_cid(2), c = nth_cid(3);
  quillory::handlers::PasteFileFields f;
  f.id = "large";
  f.title = "Large";
  f.ipfs = kOwn;
  f.sheaf_header = "Sheaf: text";
  std::string content(std::size_t{1} << 20, 'f');
  // The space ends the run of f's, and the first ten characters of a fill the last ten bytes of
  // the window; the rest follows in the next one.
  content.replace(content.size() - 11, 11, " " + a.substr(0, 10));
  content += a.substr(10) + " " + kOwn + " " + b + " ";
  // Pads to one byte short of 2 MiB, so C3 is the last byte of the second window and A9 the first
  // of the third.
  content.append((std::size_t{2} << 20) - 1 - content.size(), 'g');
  content += "\xC3\xA9" + c + " " + c + " (" + kTokenCid + ")";
  f.content = content;
  f.sheaf_section = "&lt;div typeof=\"vunst:SheafSection tarquel:TypeText\" about=\"#" + kSheafOnly + "\"&gt;&lt;/div&gt;";
  const std::string file = quillory::handlers::render_paste_file(f);
  // Body offsets are file offsets past the header.
  ASSERT_EQ(cc::parse_header(file).length + (std::size_t{1} << 20) - 10, file.find(a));
  put(home.spool() / "large.txt", file);
  auto r = cc::resolve(spool, "large");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ipfs_cid, kOwn);
  EXPECT_FALSE(r->truncated);
  List got;
  for (const auto& ref : r->refs) got.push_back(ref.cid);
  // "é" and the run before it join the token after it, which is then no
  // CID; the sheaf section's CID and the paste's own stay out.
  EXPECT_EQ(got, (List{a, b, c, kTokenCid}));
}

TEST_F(RefSpool, AListPastTheCapIsTruncated) {
  for (int extra : {0, 1}) {
    std::string content;
    const int n = static_cast<int>(cc::kMaxRefs) + extra;
    for (int i = 0; i < n; ++i) content += nth_cid(i) + "\n";
    // With extra at 0 the body holds exactly kMaxRefs different CIDs, and counting this repeat
    // would wrongly set truncated.
    content += nth_cid(0);  // a repeat is no further reference
    put(home.spool() / "many.txt", "--- many ---\nTitle: Many\n\n" + content + "\n");
    auto r = cc::resolve(spool, "many");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->refs.size(), cc::kMaxRefs) << extra;
    EXPECT_EQ(r->truncated, extra == 1);
    EXPECT_EQ(r->refs.back().cid, nth_cid(static_cast<int>(cc::kMaxRefs) - 1));
  }
}

TEST(CidScanner, PiecesGiveWhatTheWholeTextGives) {
  const std::string text = "see (" + kV1 + ") and " + kOther + ".\n" + kV0 + " " + kV1 + " x" + kZ;
  for (std::size_t step : {1u, 2u, 7u, 33u}) {
    cc::CidScanner scan;
    List got;
    for (std::size_t at = 0; at < text.size(); at += step) {
      scan.feed(std::string_view(text).substr(at, step), at + step >= text.size());
      // Results are taken after each piece, yet kV1 occurs twice in the text and must come out
      // once, so the scanner has to remember what it has already given.
      for (auto& c : scan.take()) got.push_back(c);
    }
    EXPECT_EQ(got, cc::cids_in(text)) << step;
  }
  // A token too long to hold is passed over, and the next one counts.
  cc::CidScanner scan;
  // The dots end without a separator, so kV1 in the next piece still belongs to the overlong token
  // and is lost with it.
  scan.feed(std::string(70 * 1024, '.'), false);
  scan.feed(kV1 + " " + kOther, true);
  EXPECT_EQ(scan.take(), List{kOther});
}
