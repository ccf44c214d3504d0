/*
 * Tests how IPFS content is read back: choosing a content type, scanning protobuf fields,
 * resolving paths through directories, joining file trees and rendering listing pages. The
 * fixture's tests write blocks into a temporary repository and read them through ipfs_get, while
 * the others pass fixed input straight to the function under test. The fixture steers reads
 * through environment variables, so these must be set before a read. Blocks then come from the
 * temporary store, except where a test starts a gateway of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/multiformats/dag_pb.hpp"
#include "lib/text/text.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_get.hpp"
#include "server/ipfs/tests/support/ipfs_standin.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
namespace fsys = std::filesystem;
using qy::mf::Bytes;

namespace {

qy::mf::ByteSpan span(std::string_view s) { return qy::mf::as_bytes(s); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
using ipfs_test::dead_url;

// Builds UnixFS trees straight into a temporary repository.
class IpfsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    fsys::create_directories(repo_);
    env_.set("IPFS_PATH", repo_.string());
    // The node addresses have no listener and the gateway list is a bare separator, so a block
    // missing from the store cannot be supplied by a real node on the machine.
    env_.set("IPFS_NODE_API", dead_url());
    env_.set("YEB_NFT_IPFS_API", dead_url());
    env_.set("JOLV_IPFS_API", dead_url());
    env_.set("IPFS_GATEWAYS", ",");
    env_.unset("BASE_PATH");
  }
  std::string put(const qy::mf::Cid& cid, const Bytes& bytes) {
    std::string c = cid.to_string();
    EXPECT_TRUE(ipfs::write_block_in(repo_, c, bytes));
    return c;
  }
  std::string put_node(const qy::mf::PbNode& node) { return ipfs_test::put_pb_node(repo_, node); }
  // A file through the adder; tiny chunks make a tree of several levels.
  std::string add_file(std::string_view content, std::size_t chunk = 4, std::size_t links = 3) {
    // push() may take just part of what it is offered, so the loop resumes after the bytes it
    // reports as consumed. finish() hands over the remaining blocks, and the last of them is taken
    // as the root. For empty content the loop is skipped and the root comes from finish() alone.
    qy::mf::FileAdder adder({chunk, links});
    std::vector<qy::mf::Block> blocks;
    std::size_t off = 0;
    while (off < content.size()) {
      auto p = adder.push(span(content.substr(off)));
      off += p.consumed;
      for (auto& b : p.blocks) blocks.push_back(std::move(b));
    }
    for (auto& b : adder.finish()) blocks.push_back(std::move(b));
    for (auto& [cid, bytes] : blocks) put(cid, bytes);
    return blocks.back().first.to_string();
  }
  // Links keep the given order and the given sizes; nothing is checked against the children.
  // Passing another type builds nodes such as a HAMT shard.
  std::string add_dir(const std::vector<std::tuple<std::string, std::string, std::uint64_t>>& links,
                      qy::mf::UnixfsType type = qy::mf::UnixfsType::directory) {
    qy::mf::PbNode node;
    for (const auto& [name, cid, size] : links)
      node.links.push_back({qy::mf::parse_cid(cid).value(), name, size});
    qy::mf::UnixfsData d;
    d.type = type;
    node.data = qy::mf::encode_unixfs(d);
    return put_node(node);
  }
  // The content sits inside the node and there are no links, so this one block is the whole file.
  std::string inline_file(std::string_view content) {
    qy::mf::UnixfsData d;
    d.type = qy::mf::UnixfsType::file;
    d.data = Bytes(content.begin(), content.end());
    d.filesize = content.size();
    qy::mf::PbNode node;
    node.data = qy::mf::encode_unixfs(d);
    return put_node(node);
  }

  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
  fsys::path repo_;
};

TEST(IpfsContentType, ExtensionsThenSniffing) {
  using V = std::vector<std::string>;
  // A known ending of the last segment decides, in either letter case and even for a bare name
  // such as "json"; otherwise the bytes do. So "page.HTML" is HTML though its data is empty, while
  // "Makefile" falls through to its control byte.
  struct Case { V segs; std::string data; std::string_view type; };
  // 8,191 + 2 = 8,193 bytes, so a window of 8,192 ends after \xC3. The cut character is not valid
  // UTF-8, and the data counts as binary.
  std::string utf8_cut = std::string(8191, 'a') + "\xC3\xA9";  // é split by the window
  for (const auto& c : std::vector<Case>{
           {{"README.MD"}, "x", "text/markdown; charset=utf-8"},
           {{"style.css"}, "{", "text/plain; charset=utf-8"},
           {{"archive.tar.gz"}, "plain", "text/plain; charset=utf-8"},
           {{"json"}, "", "application/json"},
           {{"Makefile"}, "\x01", "application/octet-stream"},
           {{}, "%PDF-1.7", "application/pdf"},
           {{}, "%PD", "text/plain; charset=utf-8"},
           {{}, "<svg/>", "text/html; charset=utf-8"},
           {{}, "{\"a\":1}", "application/json"},
           {{}, "\x89PNG\r\n", "image/png"},
           {{}, "\xFF\xD8", "image/jpeg"},
           {{}, "tab\tand\r\nreturn\x7F", "text/plain; charset=utf-8"},
           {{}, "", "text/plain; charset=utf-8"},
           {{}, utf8_cut, "application/octet-stream"},
           {{"a", "page.HTML"}, "", "text/html; charset=utf-8"},
       })
    EXPECT_EQ(ipfs_get::content_type(c.segs, span(c.data)), c.type) << c.data.substr(0, 16);
}

TEST(IpfsProtobuf, VarintsAndLengthDelimitedFields) {
  auto v = [](std::initializer_list<int> b) {
    Bytes out;
    for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
    return out;
  };
  // Seven bits per byte, lowest first: 0x16 is 22, plus 1 x 128 makes 150, with two bytes used.
  EXPECT_EQ(ipfs_get::pb_varint(v({0x96, 0x01}), 0), (std::pair<std::uint64_t, std::size_t>{150, 2}));
  // The high bit promises another byte and none follows, so there is no value.
  EXPECT_FALSE(ipfs_get::pb_varint(v({0x96}), 0));
  EXPECT_FALSE(ipfs_get::pb_varint(v({1}), 1));
  Bytes ten = v({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // Nine bytes carry 63 bits and the tenth supplies the last one, which fills 64 bits exactly.
  EXPECT_EQ(ipfs_get::pb_varint(ten, 0)->first, UINT64_MAX);
  // With its high bit set the tenth byte asks for an eleventh, more than a 64-bit value can need.
  ten[9] = 0x81;
  EXPECT_FALSE(ipfs_get::pb_varint(ten, 0));

  // field 1 as a varint, then field 1 length-delimited "ab": the second wins.
  Bytes msg = v({0x08, 0x05, 0x0A, 0x02, 'a', 'b'});
  // The result is offset and length. Tag and value of the varint take bytes 0 and 1, the second
  // tag and its length bytes 2 and 3, so "ab" starts at 4.
  EXPECT_EQ(ipfs_get::pb_bytes(msg, 1), (std::pair<std::size_t, std::size_t>{4, 2}));
  EXPECT_FALSE(ipfs_get::pb_bytes(msg, 3));
  EXPECT_FALSE(ipfs_get::pb_bytes(v({0x0A, 0x05, 'a'}), 1));  // runs past the end
  EXPECT_FALSE(ipfs_get::pb_bytes(v({0x0B, 0x0A, 0x01, 'a'}), 1));  // wire type 3 ends the scan
  // Fixed-width fields are stepped over: 1 + 8 bytes, then 1 + 4, put the wanted tag at 14 and its
  // data at 16. A length of zero is still a found field.
  EXPECT_EQ(ipfs_get::pb_bytes(v({0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x15, 1, 2, 3, 4, 0x0A, 0x00}), 1),
            (std::pair<std::size_t, std::size_t>{16, 0}));
}

TEST_F(IpfsTree, ReadsAnAddedTreeBackThroughPaths) {
  std::string big;
  // 70 + 720 + 900 = 1,690 bytes, which in 4-byte chunks makes 423 leaves, joined three at a time
  // over several levels.
  for (int i = 0; i < 200; ++i) big += "line " + std::to_string(i) + "\n";
  std::string a = add_file(big);
  std::string b = add_file("# small\n", 262144, 174);
  // Directories are built from the inside out, since a link needs the CID of its child.
  std::string sub = add_dir({{"b.md", b, 8}});
  std::string root = add_dir({{"a.txt", a, big.size()}, {"sub", sub, 100}});

  auto r = ipfs_get::resolve_path(root, {});
  ASSERT_TRUE(r) << r.error();
  // With no segments the root itself is the result.
  EXPECT_EQ(r->first, root);

  auto rb = ipfs_get::resolve_path(root, {"sub", "b.md"});
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(rb->first, b);
  auto fb = ipfs_get::file_bytes(rb->first);
  ASSERT_TRUE(fb) << fb.error();
  EXPECT_EQ(text(fb->first), "# small\n");
  EXPECT_EQ(fb->second, ipfs_get::Source::Store);

  auto ra = ipfs_get::resolve_path(root, {"a.txt"});
  ASSERT_TRUE(ra) << ra.error();
  auto fa = ipfs_get::file_bytes(ra->first);
  ASSERT_TRUE(fa) << fa.error();
  EXPECT_EQ(text(fa->first), big);
  EXPECT_EQ(text(*ipfs_get::assemble_from_store(a)), big);

  auto missing = ipfs_get::resolve_path(root, {"sub", "no \"such\""});
  ASSERT_FALSE(missing);
  // The error names the directory in which the search failed, not the root, and escapes quotes in
  // the entry name.
  EXPECT_EQ(missing.error(), sub + " has no entry \"no \\\"such\\\"\"");
  auto through = ipfs_get::resolve_path(root, {"a.txt", "x"});
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), a + " is not a directory (2 or File)");
  std::string raw = ipfs::paste_cid(span("raw"));
  put(qy::mf::parse_cid(raw).value(), Bytes{'r', 'a', 'w'});
  std::string with_raw = add_dir({{"r", raw, 3}});
  auto into_raw = ipfs_get::resolve_path(with_raw, {"r", "x"});
  ASSERT_FALSE(into_raw);
  // A raw block has no links to follow. Only the start of the message is compared; the rest is
  // printed on failure.
  EXPECT_TRUE(into_raw.error().starts_with(raw + ": cannot resolve \"x\": ")) << into_raw.error();
  std::string hamt = add_dir({}, qy::mf::UnixfsType::hamt_shard);
  EXPECT_EQ(ipfs_get::resolve_path(hamt, {"x"}).error(),
            hamt + " is a HAMT-sharded directory; shard traversal is not implemented");

  EXPECT_EQ(ipfs_get::file_bytes(root).error(), root + " is a directory");
  EXPECT_EQ(text(ipfs_get::file_bytes(raw)->first), "raw");
}

TEST_F(IpfsTree, FileNodesNeverPassAsTheirOwnBytes) {
  // Leaves that no store or node holds: reported, not the node's bytes.
  std::string content(64, 'z');
  std::string f = add_file(content, 16, 4);
  auto node = qy::mf::decode_dag_pb(*ipfs::ipfs_cat(f));
  ASSERT_TRUE(node);
  // The 64 bytes make four equal 16-byte leaves, which share one CID and so one stored block.
  // Removing that block takes away all four.
  fsys::remove(*ipfs::block_path_in(repo_, node->links.front().hash->to_string()));
  auto r = ipfs_get::file_bytes(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), f + " is a 64-byte file spread over blocks no local node holds");

  // A single-node file fetched without a store: its inline data.
  std::string single = inline_file("inline content");
  // Read the block while IPFS_PATH still points at the repository; below, the gateway is the one
  // place that holds it. It is the encoded node, so file_bytes() must unwrap the inline data.
  Bytes block = *ipfs::ipfs_cat(single);
  ipfs_test::Standin gateway;
  gateway.put_block(single, text(block));
  env_.set("IPFS_GATEWAYS", gateway.url());
  env_.set("IPFS_PATH", (dir_.path() / "absent").string());
  auto s = ipfs_get::file_bytes(single);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(text(s->first), "inline content");
  EXPECT_EQ(s->second, ipfs_get::Source::Gateway);
}

TEST_F(IpfsTree, JoinDepthAndSizeLimits) {
  // Puts a node with a single unnamed link above the child, making the tree one level deeper per
  // call.
  auto wrap = [&](std::string child) {
    qy::mf::PbNode n;
    n.links.push_back({qy::mf::parse_cid(child).value(), std::string(), 1});
    qy::mf::UnixfsData d;
    n.data = qy::mf::encode_unixfs(d);
    return put_node(n);
  };
  std::string leaf = ipfs::paste_cid(span("x"));
  put(qy::mf::parse_cid(leaf).value(), Bytes{'x'});
  std::string top = leaf, at65;
  for (int i = 0; i < 64; ++i) top = wrap(top);
  EXPECT_EQ(text(*ipfs_get::assemble_from_store(top)), "x");  // leaf at depth 64
  // One more wrap puts the leaf at depth 65, just past the limit.
  EXPECT_EQ(ipfs_get::assemble_from_store(wrap(top)).error(), leaf + ": the tree is deeper than 64 levels");

  std::string half(4'500'000, 'h');
  std::string h = ipfs::paste_cid(span(half));
  put(qy::mf::parse_cid(h).value(), Bytes(half.begin(), half.end()));
  qy::mf::PbNode two;
  // One stored block linked twice: 4,500,000 bytes fit under the cap, 9,000,000 do not. The cap
  // must therefore count joined bytes, not distinct blocks.
  two.links = {{qy::mf::parse_cid(h).value(), "", half.size()}, {qy::mf::parse_cid(h).value(), "", half.size()}};
  two.data = qy::mf::encode_unixfs({});
  EXPECT_EQ(ipfs_get::assemble_from_store(put_node(two)).error(),
            "assembled bytes exceed the 8388608 byte file cap");
  // Every level links its child twice: 2^17 leaf reads for one byte each.
  std::string shared = leaf;
  // Just 18 distinct blocks are stored, but walking them needs 2^17 = 131,072 leaf reads. Depth 17
  // and 131,072 bytes stay within the other two limits, so the read limit is the one that trips.
  for (int i = 0; i < 17; ++i) {
    qy::mf::PbNode n;
    n.links = {{qy::mf::parse_cid(shared).value(), "", 1}, {qy::mf::parse_cid(shared).value(), "", 1}};
    n.data = qy::mf::encode_unixfs({});
    shared = put_node(n);
  }
  auto wide = ipfs_get::assemble_from_store(shared);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), leaf + ": the tree needs more than 65536 block reads");
  EXPECT_EQ(ipfs_get::assemble_from_store(ipfs::paste_cid(span("absent"))).error(),
            ipfs::paste_cid(span("absent")) + " is not in the store");
}

TEST(IpfsListing, PageRowsAndLinks) {
  qy::testing::ScopedEnv env;
  env.set("BASE_PATH", "/b");
  // 1,536 bytes show as 1.5 KiB and 3 x 1,048,576 as 3.0 MiB. The angle brackets in the first name
  // must be HTML-escaped in the text and percent-encoded in the link.
  std::vector<ipfs_get::Entry> entries{{"a<b>.txt", "bafyfile", 1536}, {"big", "bafybig", 3 * 1048576}};
  std::string page = ipfs_get::render_listing("bafyroot", {"docs", "x"}, entries, ipfs_get::Source::Node);
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 22);
  EXPECT_FALSE(page.ends_with("\n"));
  EXPECT_NE(page.find("<title>docs/x — IPFS directory</title>"), std::string::npos);
  // "up" drops the last path segment, so from docs/x it leads to docs, while the download link
  // keeps the root CID alone.
  EXPECT_NE(page.find("<p class=\"src\">2 entries · served from the node · <a href=\"/b/ipfs/bafyroot/docs\">up</a>"
                      " · <a href=\"/b/ipfs/download?cid=bafyroot\">background download</a></p>"),
            std::string::npos);
  EXPECT_NE(page.find("<table><tr><td><a href=\"/b/ipfs/bafyroot/docs\">..</a></td><td class=\"sz\">—</td>"
                      "<td class=\"tg\">parent</td></tr>"
                      "<tr><td><a href=\"/b/ipfs/bafyroot/docs/x/a%3Cb%3E.txt\">a&lt;b&gt;.txt</a></td>"
                      "<td class=\"sz\">1.5 KiB</td><td class=\"tg\"><a class=\"cid\" "
                      "href=\"/b/ipfs/bafyroot/docs/x/a%3Cb%3E.txt\">bafyfile</a></td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td class=\"sz\">3.0 MiB</td>"), std::string::npos);

  // Names that would end a path or start a query or fragment are encoded in
  // links, the segments of the page's own path too; the text stays as named.
  std::string odd = ipfs_get::render_listing("bafyroot", {"my dir", "50%"},
                                             {{"q?#x.txt", "bafyq", 1}}, ipfs_get::Source::Store);
  EXPECT_NE(odd.find("<a href=\"/b/ipfs/bafyroot/my%20dir/50%25/q%3F%23x.txt\">q?#x.txt</a>"), std::string::npos)
      << odd;
  EXPECT_NE(odd.find("<a href=\"/b/ipfs/bafyroot/my%20dir\">..</a>"), std::string::npos);
  EXPECT_NE(odd.find("<title>my dir/50% — IPFS directory</title>"), std::string::npos);

  env.unset("BASE_PATH");
  std::string empty = ipfs_get::render_listing("bafyroot", {}, {}, ipfs_get::Source::Store);
  // At the root there is no segment to drop, so "up" leads to the /ipfs page, here without a
  // prefix as BASE_PATH is unset.
  EXPECT_NE(empty.find("0 entries · served from the store · <a href=\"/ipfs\">up</a>"), std::string::npos);
  EXPECT_NE(empty.find("<table><tr><td colspan=\"3\" class=\"empty\">empty directory</td></tr></table>"),
            std::string::npos);
  std::string sub = ipfs_get::render_listing("bafyroot", {"sub"}, {}, ipfs_get::Source::Gateway);
  EXPECT_NE(sub.find("<table><tr><td><a href=\"/ipfs/bafyroot\">..</a>"), std::string::npos);
  // Below the root the table always has its parent row, so a directory without entries does not
  // get the "empty directory" text.
  EXPECT_EQ(sub.find("empty directory"), std::string::npos);
}

}  // namespace
