// The IPFS card over block-store fixtures and the stand-in node: kinds from
// the block bytes, the five actions, fetch filling the store, the card's
// status line and escaping, and the action deadline.
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "lib/multiformats/dag_pb.hpp"
#include "server/cards_data/ipfs_card.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/tests/support/ipfs_standin.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "tests/support/support.hpp"

namespace {

namespace ic = quillory::plugins::ipfs;
namespace mf = qy::mf;
using quillory::ipfs_test::Mode;
using quillory::ipfs_test::Standin;
using quillory::plugin::PluginOutput;

// A CIDv0 and a CIDv1 that are in no store.
const std::string kV0 = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
const std::string kV1 = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";

// The UnixFS record is encoded first and becomes the Data field of a dag-pb node, so the result is
// the bytes of a whole block. No CID is made here; callers hash the bytes themselves or let put()
// do it.
mf::Bytes unixfs_node(mf::UnixfsData d, std::vector<mf::PbLink> links = {}) {
  mf::PbNode n;
  n.links = std::move(links);
  n.data = mf::encode_unixfs(d);
  return mf::encode_dag_pb(n);
}

// The parse result is dereferenced without a check, so cid must be a valid CID. The size is a
// number written into the link; no test here compares it with the block it points to, which is why
// 1 will do.
mf::PbLink link_to(const std::string& cid, const std::string& name, std::uint64_t size = 1) {
  return mf::PbLink{*mf::parse_cid(cid), name, size};
}

// Writes bytes under a CIDv1 of the given codec.
std::string put(const std::filesystem::path& repo, const mf::Bytes& bytes, std::uint64_t codec) {
  // The CID comes from the bytes and the codec together. The same bytes put under kDagPb and under
  // kRaw therefore get two different CIDs, which the stat test uses to show that the codec does
  // not decide the kind.
  std::string cid = mf::Cid::v1(codec, mf::sha2_256(bytes)).to_string();
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. After a failed write the CID still goes back, and the test then also fails where it
  // looks for the block.
  EXPECT_TRUE(quillory::ipfs::write_block_in(repo, cid, bytes));
  return cid;
}

class IpfsCard : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = dir.path() / "repo";
    std::filesystem::create_directories(repo);
    // The environment has to be set before the first run(). Tests that write fixtures straight
    // into repo rely on the card looking in this same directory.
    env.set("IPFS_PATH", repo.string());
    env.set("IPFS_NODE_API", node.url());
    // These two further API settings are pinned as well, so that values from the machine running
    // the tests cannot bring in another node.
    env.set("YEB_NFT_IPFS_API", quillory::ipfs_test::dead_url());
    env.set("JOLV_IPFS_API", quillory::ipfs_test::dead_url());
    // A lone comma is a list with a separator and no entry, so it names no gateway.
    env.set("IPFS_GATEWAYS", ",");
    // Unset, so that a time-out exported in the developer's shell does not change how long a fetch
    // may take.
    env.unset("IPFS_NODE_FETCH_TIMEOUT_SECS");
  }
  void TearDown() override {
    // The order matters. The mode leaves hang first, then release() lets go of requests still
    // held, and only then does the loop wait, for at most 500 × 10 ms = 5 s. Waiting first would
    // use up the whole 5 s after the deadline test, whose thread still hangs on the node.
    node.set_mode(Mode::not_found);
    node.release();
    // Threads left behind by a deadline finish before the environment goes.
    for (int i = 0; i < 500 && ic::running_threads() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Calls execute() directly, without asking input_problem() first, so the errors seen through
  // run() are those of the action itself. With no arguments beyond params, the paste is an empty
  // text with the id p1.
  quillory::plugin::PluginResult run(std::map<std::string, std::string> params, std::string content = "",
                                     std::string id = "p1") {
    quillory::plugin::PluginInput in{id, std::move(content), "text/plain", "", std::move(params)};
    return plugin.execute(in);
  }

  // Members are destroyed in reverse order: the plugin, then the node, then the environment is put
  // back, and the directory goes last. Keep dir first, so that the environment does not name a
  // deleted repo while the others still live.
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  std::filesystem::path repo;
  Standin node;
  ic::IpfsPlugin plugin;
};

// Two separate rules make the detector fire: the marker anywhere in the text, matched with its
// exact case, or a first word that is a CID from end to end. A trailing comma or a leading path
// spoils the second rule.
TEST(IpfsDetector, FirstWordOrMarker) {
  struct Case {
    std::string text;
    bool fires;
  } cases[] = {
      {"[[ipfs]]", true},
      {"see notes [[ipfs]] later", true},
      {kV0 + " is the root", true},
      {kV1, true},
      {"\u3000" + kV1 + "\nmore", true},  // U+3000 is white space
      {kV1 + ", a comma", false},         // the word is not a whole CID
      {"/ipfs/" + kV1, false},
      {"x/ipfs/" + kV1, false},
      {"look at " + kV1, false},  // only the first word counts
      {"", false},
      {"[[IPFS]]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ic::is_ipfs(c.text), c.fires) << c.text;
  // The card tries every word.
  EXPECT_EQ(ic::first_cid("look at " + kV1 + " now").value_or(""), kV1);
  // The marker makes is_ipfs() fire but is not itself a CID, so a paste can have a card and still
  // name no CID.
  EXPECT_FALSE(ic::first_cid("[[ipfs]] nothing here"));
}

// kind_of() is given the bytes alone, so nothing in a CID can influence the answer. Bytes that do
// not read as a UnixFS node, and UnixFS types without a kind of their own, come out as "block"
// rather than as an error.
TEST(IpfsKinds, FromTheBlockBytes) {
  // The CID of a block that is never stored. The entries and shards figures are counts of links,
  // so the targets need not exist.
  std::string leaf = mf::Cid::v1(mf::kRaw, mf::sha2_256(mf::as_bytes(std::string("x")))).to_string();
  struct Case {
    std::string label;
    mf::Bytes bytes;
    std::string kind;
    // For files the figure is the recorded filesize, not the length of the inline data: the raw
    // case holds one byte, claims 7 and gives file_bytes=7. A missing filesize gives 0.
    std::string extra;  // "key=value" or ""
  } cases[] = {
      {"text", mf::Bytes{'h', 'e', 'l', 'l', 'o'}, "block", ""},
      {"file", unixfs_node({.type = mf::UnixfsType::file, .data = mf::Bytes{'a'}, .filesize = 1}), "file",
       "file_bytes=1"},
      {"raw unixfs", unixfs_node({.type = mf::UnixfsType::raw, .data = mf::Bytes{'a'}, .filesize = 7}), "file",
       "file_bytes=7"},
      {"file without size", unixfs_node({.type = mf::UnixfsType::file}), "file", "file_bytes=0"},
      {"directory", unixfs_node({.type = mf::UnixfsType::directory}, {link_to(leaf, "a"), link_to(leaf, "b")}),
       "directory", "entries=2"},
      {"hamt", unixfs_node({.type = mf::UnixfsType::hamt_shard, .fanout = 256}, {link_to(leaf, "00a")}),
       "hamt-shard", "shards=1"},
      {"symlink", unixfs_node({.type = mf::UnixfsType::symlink, .data = mf::Bytes{'/', 'x'}}), "symlink", ""},
      {"metadata", unixfs_node({.type = mf::UnixfsType::metadata}), "block", ""},
      {"dag-pb without data", mf::encode_dag_pb(mf::PbNode{{link_to(leaf, "a")}, std::nullopt}), "block", ""},
  };
  for (const auto& c : cases) {
    auto k = ic::kind_of(c.bytes);
    EXPECT_EQ(k.name, c.kind) << c.label;
    // The optional pair is flattened to "key=value", and a missing one to "", so that one string
    // comparison covers both.
    EXPECT_EQ(k.extra ? k.extra->first + "=" + k.extra->second : "", c.extra) << c.label;
  }
}

TEST_F(IpfsCard, StatAndLinksOnStoreFixtures) {
  std::string a = quillory::ipfs_test::put_raw(repo, "alpha");
  std::string b = quillory::ipfs_test::put_raw(repo, "beta");
  // A directory over two stored leaves. It is written twice below, under two codecs and so under
  // two CIDs.
  mf::Bytes dir_bytes = unixfs_node({.type = mf::UnixfsType::directory}, {link_to(a, "a.txt"), link_to(b, "b.txt")});
  std::string dir_cid = put(repo, dir_bytes, mf::kDagPb);
  // A raw-codec CID whose bytes are a directory node is a directory.
  std::string raw_dir = put(repo, dir_bytes, mf::kRaw);

  // White space around the cid parameter is dropped, and the answer shows the trimmed CID.
  auto s = run({{"action", "stat"}, {"cid", " " + a + "\n"}});
  ASSERT_TRUE(s) << s.error();
  // The whole map is compared, so an additional key would fail too. "alpha" is 5 bytes and no
  // UnixFS node, hence kind "block" and no extra figure.
  EXPECT_EQ(*s, (PluginOutput{{"cid", a}, {"bytes", "5"}, {"source", "store"}, {"kind", "block"}}));

  auto d = run({{"cid", dir_cid}});  // no action: stat
  ASSERT_TRUE(d) << d.error();
  // The bytes figure is the size of the directory node itself, not the sum of the files it links
  // to.
  EXPECT_EQ(*d, (PluginOutput{{"cid", dir_cid},
                              {"bytes", std::to_string(dir_bytes.size())},
                              {"source", "store"},
                              {"kind", "directory"},
                              {"entries", "2"}}));
  EXPECT_EQ(run({{"cid", raw_dir}})->at("kind"), "directory");

  // The path has no effect on links: the answer lists the directory named by cid, not a.txt. Each
  // entry is the name, a tab and the CID, in link order.
  auto l = run({{"action", "links"}, {"cid", dir_cid}, {"path", "a.txt"}});
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(*l, (PluginOutput{{"cid", dir_cid}, {"count", "2"}, {"entry0", "a.txt\t" + a}, {"entry1", "b.txt\t" + b}}));
  // A block without links is an answer with count 0, not an error.
  auto none = run({{"action", "links"}, {"cid", a}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (PluginOutput{{"cid", a}, {"count", "0"}}));
  EXPECT_TRUE(node.requests().empty());
}

TEST_F(IpfsCard, CidSelectionAndActionErrors) {
  std::string a = quillory::ipfs_test::put_raw(repo, "alpha");
  // The stored header's CID line is no candidate; the body's first word is.
  const std::string stored = "--- p1 ---\nTitle: t\nCID: " + a + "\n\n" + a + " is here\n";
  auto d = run({{"action", "detect"}}, stored);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at("cid"), a);
  EXPECT_EQ(d->at("valid"), "true");
  EXPECT_EQ(d->at("in_store"), "true");
  EXPECT_NE(d->at("tile_html").find("in the local store"), std::string::npos);

  const std::string header_only = "--- p1 ---\nTitle: t\nCID: " + a + "\n\nplain words\n";
  // A blank cid parameter counts as none, so the content is searched and holds no CID in its body.
  // detect still succeeds: it answers the paste id in place of a CID, with valid=false and without
  // the in_store and tile_html keys.
  auto h = run({{"action", "detect"}, {"cid", " \t "}}, header_only);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (PluginOutput{{"cid", "p1"}, {"valid", "false"}}));

  // The same paste that detect answers is an error for stat, which needs a real CID.
  auto bad = run({{"action", "stat"}}, header_only);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a CID");
  // Action names are compared with their case, and the message repeats the name as it was given.
  auto unknown = run({{"action", "Stat"}, {"cid", a}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown action 'Stat'; ipfs answers detect, stat, fetch, links, cat");

  // The same mistakes are found before a run, so the route answers them 400.
  struct Problem {
    std::map<std::string, std::string> params;
    std::string content;
    // nullopt means that the input may run. detect gets it even without a CID, in line with its
    // answer above, and empty params are judged as stat on the CID in the content.
    std::optional<std::string> problem;
  } problems[] = {
      {{{"action", "stat"}}, header_only, "not a CID"},
      {{{"action", "cat"}, {"cid", "bafy-nope"}}, "", "not a CID"},
      {{{"action", "Stat"}, {"cid", a}}, "", "unknown action 'Stat'; ipfs answers detect, stat, fetch, links, cat"},
      {{{"action", "detect"}}, header_only, std::nullopt},
      {{{"action", "links"}, {"cid", a}}, "", std::nullopt},
      {{}, stored, std::nullopt},
  };
  for (const auto& c : problems) {
    // Built by hand because run() goes straight to execute(). Both must give the same text for the
    // same mistake.
    quillory::plugin::PluginInput in{"p1", c.content, "text/plain", "", c.params};
    EXPECT_EQ(plugin.input_problem(in), c.problem) << c.params.size();
  }
}

TEST_F(IpfsCard, CatCutsAtFourKilobytesAndAnswersTheRoot) {
  // The limit is inclusive: a block of exactly 4096 bytes comes back whole, and the missing
  // truncated_at key is what tells the reader so.
  std::string exact = quillory::ipfs_test::put_raw(repo, std::string(4096, 'x'));
  auto e = run({{"action", "cat"}, {"cid", exact}});
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->at("bytes"), "4096");
  EXPECT_EQ(e->count("truncated_at"), 0u);
  EXPECT_EQ(e->at("text"), std::string(4096, 'x'));

  // A two-byte character straddles byte 4096: one replacement character.
  std::string longer = quillory::ipfs_test::put_raw(repo, std::string(4095, 'y') + "\u00e9");
  // The block has 4095 + 2 = 4097 bytes. The cut keeps only the first byte of the last character,
  // which turns into U+FFFD, itself three bytes long, so the text is 4098 bytes. The bytes figure
  // still gives the uncut size.
  auto l = run({{"action", "cat"}, {"cid", longer}});
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(*l, (PluginOutput{{"cid", longer},
                              {"source", "store"},
                              {"bytes", "4097"},
                              {"text", std::string(4095, 'y') + "\uFFFD"},
                              {"truncated_at", "4096"}}));

  // root/sub/f.txt, the path with stray slashes.
  std::string f = quillory::ipfs_test::put_raw(repo, "leaf text");
  // Built from the leaf upwards, since a directory holds the CIDs of its children and its own CID
  // depends on them.
  std::string sub = put(repo, unixfs_node({.type = mf::UnixfsType::directory}, {link_to(f, "f.txt")}), mf::kDagPb);
  std::string root = put(repo, unixfs_node({.type = mf::UnixfsType::directory}, {link_to(sub, "sub")}), mf::kDagPb);
  auto c = run({{"action", "cat"}, {"cid", root}, {"path", "/sub//f.txt/"}});
  ASSERT_TRUE(c) << c.error();
  // Empty path segments are dropped, so the walk goes through sub to f.txt. The cid answered is
  // the root that was asked for, while the size and the text belong to the leaf, 9 bytes.
  EXPECT_EQ(*c, (PluginOutput{{"cid", root}, {"source", "store"}, {"bytes", "9"}, {"text", "leaf text"}}));
  auto missing = run({{"action", "cat"}, {"cid", root}, {"path", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), root + " has no entry \"nope\"");
}

TEST_F(IpfsCard, FetchFillsTheStoreFromTheNode) {
  std::string leaf = mf::Cid::v1(mf::kRaw, mf::sha2_256(mf::as_bytes(std::string("x")))).to_string();
  mf::Bytes dir_bytes = unixfs_node({.type = mf::UnixfsType::directory}, {link_to(leaf, "a"), link_to(leaf, "b")});
  // Only computed, not written with put(): the block must be absent from the store, so that the
  // node is the one place to get it.
  std::string cid = mf::Cid::v1(mf::kDagPb, mf::sha2_256(dir_bytes)).to_string();
  node.put_block(cid, std::string(dir_bytes.begin(), dir_bytes.end()));

  const std::string page = cid + "\n";
  // Rendering looks into the store as well, so this check has to come before the fetch.
  EXPECT_NE(ic::render_ipfs_tile_html("p1", "", page).find("not in the local store yet \u2014 fetch caches it"),
            std::string::npos);
  auto f = run({{"action", "fetch"}, {"cid", cid}});
  ASSERT_TRUE(f) << f.error();
  const std::string n = std::to_string(dir_bytes.size());
  // The source is "store" even though the block has just come from the node, because the figures
  // are those of the cached copy; cached_from keeps the origin. bytes and block_bytes agree, as
  // both measure this one block.
  EXPECT_EQ(*f, (PluginOutput{{"cid", cid},
                              {"bytes", n},
                              {"source", "store"},
                              {"kind", "directory"},
                              {"entries", "2"},
                              {"fetched", "true"},
                              {"cached_from", "node"},
                              {"block_bytes", n}}));
  EXPECT_TRUE(quillory::ipfs::has_block(cid));
  // The same page as before the fetch now renders differently, so the card follows the state of
  // the store and not just the text.
  std::string card = ic::render_ipfs_tile_html("p1", "", page);
  EXPECT_NE(card.find("\u2014 in the local store <a"), std::string::npos);

  // A CID nobody has: the chain's error text, unchanged.
  node.set_mode(Mode::not_found);
  auto miss = run({{"action", "fetch"}, {"cid", kV1}});
  ASSERT_FALSE(miss);
  // Only the start is compared: the CID on a line of its own, then the node's failure with its
  // address. What later sources add is left open.
  EXPECT_TRUE(miss.error().starts_with(kV1 + "\nnode store " + node.url() + ": HTTP 404 Not Found"))
      << miss.error();
}

TEST_F(IpfsCard, AHangingNodeIsCutAtTheDeadline) {
  node.set_mode(Mode::hang);
  // A plugin of its own with a short deadline, so the test need not wait for the default one of
  // the fixture's plugin.
  ic::IpfsPlugin quick(std::chrono::milliseconds(300));
  quillory::plugin::PluginInput in{"p1", "", "text/plain", "", {{"action", "stat"}, {"cid", kV1}}};
  auto t0 = std::chrono::steady_clock::now();
  auto r = quick.execute(in);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  // The 300 ms limit reads as 1 s in the message, so a limit below one second is not shown as 0.
  EXPECT_EQ(r.error(), "no answer for " + kV1 +
                           " within the card's 1 s; the fetch goes on in the background and keeps what it finds in "
                           "the local store, so a later try may answer at once");
  // The bound is far above 300 ms so that a slow machine still passes.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The deadline ends the wait, not the fetch: its thread is still blocked on the node here.
  // TearDown releases the node and waits for that thread.
  EXPECT_EQ(ic::running_threads(), 1u);
}

TEST(IpfsPluginIdentity, NameVersionDescription) {
  auto p = ic::make_plugin();
  EXPECT_EQ(p->name(), "ipfs");
  EXPECT_EQ(p->version(), "0.1.0");
  EXPECT_EQ(p->description(),
            "IPFS \u2014 fetch a CID into the internal node (store, then kubo, then gateways), or list what it holds");
}

TEST(IpfsRuntime, NamedThreadAndFailures) {
  // Ten seconds ahead, so that the three short functions below finish well before the deadline and
  // their own results are what comes back.
  auto far = ic::Clock::now() + std::chrono::seconds(10);
  auto name = ic::on_runtime<std::string>(
      []() -> ic::Result<std::string> {
        // Asked inside the function, since the name belongs to the thread that runs it. Linux
        // names take at most 16 bytes with the NUL, so 32 is ample, and the zeroed buffer reads as
        // "" if the call fails.
        char buf[32] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        return std::string(buf);
      },
      "late", far);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "ipfs-yeb");
  // An exception that left a thread's function would end the process. It is turned into a fixed
  // error instead, and "boom" does not reach the caller.
  auto thrown = ic::on_runtime<int>([]() -> ic::Result<int> { throw std::runtime_error("boom"); }, "late", far);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "the fetch thread panicked");
  // An error that the function returns itself passes through unchanged, unlike a thrown one.
  auto err = ic::on_runtime<int>([]() -> ic::Result<int> { return std::unexpected("its own text"); }, "late", far);
  EXPECT_EQ(err.error(), "its own text");
}

TEST(IpfsCardHtml, MarkerOnlyAndEscaping) {
  std::string card = ic::render_ipfs_tile_html("p1", "", "[[ipfs]]");
  EXPECT_NE(card.find("CID <code></code> \u2014 no CID named in this paste </div>"), std::string::npos);
  // Without a CID there is nothing to link to, so the link is left out, while the three buttons
  // stay and pass an empty CID.
  EXPECT_EQ(card.find("open /ipfs/"), std::string::npos);
  EXPECT_NE(card.find("onclick=\"runIpfs('p1','stat','')\""), std::string::npos);
  EXPECT_NE(card.find("onclick=\"runIpfs('p1','fetch','')\""), std::string::npos);
  EXPECT_NE(card.find("onclick=\"runIpfs('p1','links','')\""), std::string::npos);
  EXPECT_NE(card.find("id=\"ipfs-output-p1\""), std::string::npos);

  // The buttons carry the CID the card shows.
  std::string named = ic::render_ipfs_tile_html("p1", "/pb", "[[ipfs]] " + kV0);
  // The marker is the first word here, yet the CID after it is found, since the card searches
  // every word and not just the first.
  EXPECT_NE(named.find("onclick=\"runIpfs('p1','stat','" + kV0 + "')\""), std::string::npos);
  // The base path given as second argument goes in front of both the link and the URL that the
  // script fetches.
  EXPECT_NE(named.find("<a href=\"/pb/ipfs/" + kV0 + "\" style=\"color:#0ff\">open /ipfs/" + kV0 + "</a>"),
            std::string::npos);
  EXPECT_NE(named.find("fetch(\"/pb\" + '/plugin/ipfs/'"), std::string::npos);

  // The id and the base path both hold quotes and angle brackets, and they land in places with
  // different escaping rules, checked one by one below.
  std::string hostile = ic::render_ipfs_tile_html("a'b\"<c>", "/x'\"<y>", "[[ipfs]]");
  // Script text inside an onclick attribute. A browser decodes HTML entities there before the
  // script is read, so &#x27; would become a quote again and end the string; \x27 reaches the
  // script as an escape.
  EXPECT_NE(hostile.find("runIpfs('a\\x27b\\x22\\x3cc\\x3e','stat','')"), std::string::npos);
  // A plain attribute value, where entities are the right form.
  EXPECT_NE(hostile.find("id=\"ipfs-output-a&#x27;b&quot;&lt;c&gt;\""), std::string::npos);
  EXPECT_NE(hostile.find("fetch(\"/x'\\\"\\u003cy\\u003e\" + '/plugin/ipfs/'"), std::string::npos);
  EXPECT_EQ(hostile.find("<y>"), std::string::npos);
  EXPECT_EQ(hostile.find("<c>"), std::string::npos);
}

}  // namespace
