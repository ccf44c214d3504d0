/*
 * Builds small UnixFS trees block by block in a temporary repository and checks the tar archives
 * and HTTP answers made from them. The fixture's helpers store a node and return its CID, so a
 * tree grows from its leaves up to the root that is handed to ipfs_archive::build or to the route
 * handler. The first test unpacks the result with the system's tar, so an independent reader
 * judges the format. The others pin the refusal texts, the exact limits, and the match between the
 * streamed archive and the one built in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/multiformats/dag_pb.hpp"
#include "lib/proc/proc.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_archive.hpp"
#include "server/ipfs/tests/support/ipfs_standin.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
namespace fsys = std::filesystem;
using qy::mf::Bytes;
using nlohmann::json;

namespace {

qy::mf::ByteSpan span(std::string_view s) { return qy::mf::as_bytes(s); }
using ipfs_test::dead_url;

// A tree of UnixFS nodes written straight into a temporary repository.
class IpfsArchive : public ::testing::Test {
 protected:
  // IPFS_PATH must name the repository before anything is built, since the trees are read back
  // through it. The three node variables all get dead_url(), so a missing block surfaces as an
  // error text.
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    fsys::create_directories(repo_);
    env_.set("IPFS_PATH", repo_.string());
    for (const char* v : {"IPFS_NODE_API", "YEB_NFT_IPFS_API", "JOLV_IPFS_API"}) env_.set(v, dead_url());
    env_.set("IPFS_GATEWAYS", ",");
  }
  std::string raw(std::string_view content) { return ipfs_test::put_raw(repo_, content); }
  using Links = std::vector<std::pair<std::string, std::string>>;  // name, CID
  // Appending `extra` to the encoded UnixFS data works because protobuf lets the fields of one
  // message be concatenated: the reader sees a single message with the added fields. Each link
  // gets the size 1 whatever it points to, and the manifest test relies on that number.
  std::string node(const qy::mf::UnixfsData& d, const Links& links, std::optional<Bytes> extra = {}) {
    qy::mf::PbNode n;
    for (const auto& [name, cid] : links) n.links.push_back({qy::mf::parse_cid(cid).value(), name, 1});
    n.data = qy::mf::encode_unixfs(d);
    if (extra) n.data->insert(n.data->end(), extra->begin(), extra->end());
    return ipfs_test::put_pb_node(repo_, n);
  }
  std::string dir(const Links& links, std::optional<Bytes> meta = {}) {
    qy::mf::UnixfsData d;
    d.type = qy::mf::UnixfsType::directory;
    return node(d, links, meta);
  }
  // A file of the given leaves (raw CIDs), declaring `size` bytes.
  std::string file(const std::vector<std::string>& leaves, std::uint64_t size, std::uint64_t leaf_size) {
    // Nothing ties `size` to what the leaves really hold, so a test can declare 10 bytes over a
    // leaf of 5 and expect the mismatch to be reported.
    qy::mf::UnixfsData d;
    d.filesize = size;
    d.blocksizes.assign(leaves.size(), leaf_size);
    Links l;
    for (const auto& c : leaves) l.push_back({"", c});
    return node(d, l);
  }
  std::string symlink(std::string_view target) {
    qy::mf::UnixfsData d;
    d.type = qy::mf::UnixfsType::symlink;
    d.data = Bytes(target.begin(), target.end());
    return node(d, {});
  }
  // Success becomes the text "(built)", so passing and failing trees are compared the same way and
  // an unexpected error shows its message in the test output.
  std::string error_of(const std::string& root) {
    auto b = ipfs_archive::build(root);
    return b ? std::string("(built)") : b.error();
  }

  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
  fsys::path repo_;
};

// mode 0700 (field 7) and mtime 1,700,000,000 s (field 8, seconds in field 1).
Bytes meta_0700() {
  // 0x38 is field 7 as a varint, and C0 03 is 64 + 3 × 128 = 448, which is octal 0700. 0x42 is
  // field 8 with a length, and its 0x06 is replaced below; 0x08 opens the seconds.
  Bytes m{0x38, 0xC0, 0x03, 0x42, 0x06, 0x08};
  qy::mf::put_uvarint(m, 1'700'000'000);
  // The length counts what follows index 4. The seconds take 5 varint bytes, so the total is 11
  // and the length is 11 - 5 = 6: the 0x08 tag and those five.
  m[4] = static_cast<std::uint8_t>(m.size() - 5);
  return m;
}

TEST_F(IpfsArchive, TreeReadBackByTar) {
  std::string big(300'000, 'q');
  // Letters strewn through the filler make swapped, lost or repeated stretches show up when the
  // unpacked file is compared.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  std::string first = raw(big.substr(0, 200'000)), second = raw(big.substr(200'000));
  std::string bigfile = file({first, second}, big.size(), 200'000);
  std::string small = raw("small file\n");
  std::string longname(120, 'n');  // no "/" to split at: a GNU long-name entry
  std::string deep_dir = dir({{longname, small}});
  std::string sub = dir({{"inner.txt", small}, {"link", symlink("../big.bin")}, {"deep", deep_dir}}, meta_0700());
  std::string root = dir({{"big.bin", bigfile}, {"sub", sub}, {"/lead.txt", small}});

  auto built = ipfs_archive::build(root);
  ASSERT_TRUE(built) << built.error();
  // The four files are big.bin, inner.txt, the long name and /lead.txt; directories and the
  // symbolic link are not counted.
  EXPECT_EQ(built->files, 4u);
  EXPECT_EQ(built->bytes, big.size() + 3 * 11);
  // A block counts once per use: root, sub, deep and the link node make 4, big.bin's node and two
  // leaves make 3, and the shared small leaf is met three times, 10 in all.
  EXPECT_EQ(built->blocks, 10u);
  EXPECT_EQ(built->tar.size() % 512, 0u);

  fsys::path tarfile = dir_.path() / "out.tar", out = dir_.path() / "x";
  fsys::create_directories(out);
  { std::ofstream(tarfile, std::ios::binary) << built->tar; }
  qy::proc::Command cmd;
  cmd.program = "tar";
  cmd.args = {"-xf", tarfile.string(), "-C", out.string()};
  cmd.search_path = true;
  auto ran = qy::proc::run(cmd);
  ASSERT_TRUE(ran);
  ASSERT_TRUE(ran->success()) << ran->err.bytes;
  EXPECT_EQ(*qy::fs::read_file(out / "big.bin"), big);
  EXPECT_EQ(*qy::fs::read_file(out / "sub/inner.txt"), "small file\n");
  // The link was named "/lead.txt", yet the file lands inside the target directory, not at the
  // filesystem's root.
  EXPECT_EQ(*qy::fs::read_file(out / "lead.txt"), "small file\n");
  EXPECT_EQ(*qy::fs::read_file(out / "sub/deep" / longname), "small file\n");
  EXPECT_EQ(fsys::read_symlink(out / "sub/link"), "../big.bin");
  struct stat st{};
  ASSERT_EQ(::stat((out / "sub").c_str(), &st), 0);
  // The mode and time come from meta_0700(). Unpacking files into sub changes its time, so this
  // holds because tar sets a directory's time after its contents.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtime, 1'700'000'000);
  // The file node carries no mode, so this is the default the archive gives.
  EXPECT_EQ(fsys::status(out / "big.bin").permissions() & fsys::perms::all, fsys::perms(0644));

  // A root that is a single file: one entry named by the CID.
  auto single = ipfs_archive::build(bigfile);
  ASSERT_TRUE(single);
  // A tar header begins with the entry's name, so the CID must be the first bytes of the archive.
  EXPECT_EQ(single->tar.substr(0, bigfile.size()), bigfile);
  EXPECT_EQ(single->files, 1u);
}

TEST_F(IpfsArchive, RefusalsAndLimits) {
  std::string x = raw("x");
  struct Case { std::string root; std::string error; };
  std::string sym = symlink("t");
  // One byte more than the 100 that a tar header's link name field can hold.
  std::string longlink = symlink(std::string(101, 't'));
  std::string short_file = file({raw("12345")}, 10, 5);
  std::vector<Case> cases{
      {dir({{"..", x}}), "refusing to archive the path \"..\": it would escape the archive"},
      {dir({{"a", dir({{".", x}})}}), "refusing to archive the path \"a/.\": it would escape the archive"},
      {dir({{"", x}}), "refusing to archive the path \"\": it would escape the archive"},
      {sym, "refusing to archive the path \"\": it would escape the archive"},
      {dir({{"l", longlink}}), "symlink l -> " + std::string(101, 't') + ": link name is longer than 100 bytes"},
      {dir({{"s", short_file}}), "s: UnixFS says 10 bytes but the blocks held 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.root), c.error);

  Links many;
  // All names share one block, but it counts per use: 4096 files need 4097 blocks with the
  // directory, far below the block limit, so the file limit is the one tested.
  for (int i = 0; i < 4096; ++i) many.push_back({"f" + std::to_string(i), x});
  EXPECT_EQ(error_of(dir(many)), "(built)");
  many.push_back({"one-more", x});
  EXPECT_EQ(error_of(dir(many)), "the tree holds more than 4096 files");

  // 8192 leaves and the node above them make 8193 blocks, one too many.
  std::string wide = file(std::vector<std::string>(8192, x), 8192, 1);
  EXPECT_EQ(error_of(wide), "the tree needs more than 8192 blocks for one archive");

  // Declared content: 2 × 64 MiB passes, one byte more does not.
  std::string mib(1 << 20, 'm');
  std::string leaf = raw(mib);
  // 64 uses of one 1 MiB leaf declare 67,108,864 bytes while the repository stores a single MiB;
  // two such files meet the limit of 134,217,728 exactly.
  std::string f64 = file(std::vector<std::string>(64, leaf), 64u << 20, 1 << 20);
  EXPECT_EQ(error_of(dir({{"a", f64}, {"b", f64}})), "(built)");
  EXPECT_EQ(error_of(dir({{"a", f64}, {"b", f64}, {"c", x}})), "the tree holds more than 134217728 bytes of file content");

  // The CID is computed but no block is stored under it.
  std::string absent = ipfs::paste_cid(span("absent"));
  EXPECT_TRUE(error_of(dir({{"gone", absent}})).starts_with("block " + absent + ": " + absent + "\n"));
}

TEST_F(IpfsArchive, RouteAnswers) {
  std::string small = raw("abc");
  std::string root = dir({{"a.txt", small}, {"b", file({small}, 3, 3)}});
  // The handler is called without a router, so the "cid" parameter that a route match would supply
  // is set by hand.
  auto call = [&](std::string cid, std::string query) {
    auto req = qy::http::Request::with_body("GET", "/api/ipfs/archive/" + cid + query, "");
    req.params = {{"cid", cid}};
    return handlers::api_ipfs_archive(req);
  };
  auto tar = call(root, "");
  EXPECT_EQ(tar.status, 200);
  EXPECT_EQ(tar.headers.get("content-type"), "application/x-tar");
  EXPECT_EQ(tar.headers.get("x-archive-files"), "2");
  EXPECT_EQ(tar.headers.get("x-archive-bytes"), "6");
  // The root, the node of "b", and the shared leaf counted twice.
  EXPECT_EQ(tar.headers.get("x-archive-blocks"), "4");
  EXPECT_EQ(tar.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(tar.headers.get("content-disposition"), "attachment; filename=\"" + root + ".tar\"");
  // Written out as it goes, the archive is the one built in memory.
  struct Collect : qy::http::Sink {
    std::string bytes;
    bool write(std::string_view b) override {
      bytes.append(b);
      return true;
    }
  } sent;
  ASSERT_TRUE(tar.producer);
  EXPECT_TRUE(tar.producer(sent));
  auto built = ipfs_archive::build(root);
  ASSERT_TRUE(built);
  EXPECT_EQ(sent.bytes, built->tar);
  // A client that goes part way stops the walk.
  struct Gone : qy::http::Sink {
    int writes = 0;
    bool write(std::string_view) override { return ++writes < 2; }
  } gone_sink;
  EXPECT_FALSE(tar.producer(gone_sink));
  // A count of 2 shows that nothing more was written after the sink refused its second piece.
  EXPECT_EQ(gone_sink.writes, 2);
  // A path in front of the CID stays out of the header.
  auto prefixed = call("..%2F/ipfs/" + root, "");
  EXPECT_EQ(prefixed.headers.get("content-disposition"), "attachment; filename=\"" + root + ".tar\"");

  for (std::string q : {"?manifest", "?manifest=yes"}) {
    auto m = call(root, q);
    EXPECT_EQ(m.status, 200);
    // These sizes are the links' own, 1 each as node() sets them, not the 3 bytes of content: a
    // directory's manifest adds up 1 + 1 = 2 where the archive reported 6.
    EXPECT_EQ(m.body, R"({"cid":")" + root +
                          R"(","kind":"directory","bytes":2,"entries":[{"name":"a.txt","bytes":1},{"name":"b","bytes":1}]})");
  }
  std::string f = file({small}, 3, 3);
  EXPECT_EQ(call(f, "?manifest").body, R"({"cid":")" + f + R"(","kind":"file","bytes":3,"entries":[]})");
  EXPECT_EQ(call(small, "?manifest").body, R"({"cid":")" + small + R"(","kind":"block","bytes":3,"entries":[]})");
  // A repeated parameter is refused even though either one alone is accepted.
  EXPECT_EQ(call(root, "?manifest&manifest=1").status, 400);

  auto bad = call("word", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"word is not a CID"})");
  std::string absent = ipfs::paste_cid(span("absent"));
  auto gone = call(absent, "?manifest");
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(gone.body.starts_with(R"({"cid":")" + absent + R"(","error":")")) << gone.body;
}

}  // namespace
