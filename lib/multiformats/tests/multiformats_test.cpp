/*
 * Tests the varint, multibase, CID, dag-pb and file adder code against stored reference vectors,
 * fixed texts and its own round trips. Content comes from a seeded generator, so the vectors need
 * to store just a size and a seed. Adder tests push the rest of the content until it is consumed,
 * then call finish(), and take the last block as the root. Refusal cases sit in tables beside the
 * accepted ones.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/multiformats/dag_pb.hpp"
#include "lib/multiformats/multiformats.hpp"

using namespace qy::mf;

namespace {

// The same seed gives the same bytes on any platform, and the stored CIDs depend on this exact
// sequence. Seed 1 turns the state into 0x42021, whose low byte is 33. A seed of 0 would stay 0
// and give zero bytes throughout.
Bytes xorshift_bytes(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x & 0xff);
  }
  return out;
}

// Returns the CID text of the root and, if asked, the number of distinct blocks. Empty content
// skips the loop, so its blocks come from finish() alone.
std::string root_of(ByteSpan content, std::size_t* count = nullptr) {
  FileAdder adder;
  std::vector<Block> all;
  std::size_t off = 0;
  while (off < content.size()) {
    auto p = adder.push(content.subspan(off));
    // Without this stop, a push that takes nothing would repeat the loop for ever.
    if (p.consumed == 0) break;
    off += p.consumed;
    for (auto& b : p.blocks) all.push_back(std::move(b));
  }
  for (auto& b : adder.finish()) all.push_back(std::move(b));
  if (count) {
    // Equal chunks give equal CIDs and count once. Sorting comes first because std::unique removes
    // only neighbouring duplicates.
    std::vector<std::string> distinct;
    for (auto& b : all) distinct.push_back(b.first.to_string());
    std::sort(distinct.begin(), distinct.end());
    *count = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
  }
  // Every block hashes to its CID.
  for (auto& [cid, bytes] : all) EXPECT_EQ(cid.hash, sha2_256(bytes));
  return all.empty() ? std::string() : all.back().first.to_string();
}

}  // namespace

// Pins the generator on its own, so that a wrong byte sequence is not mistaken for a fault in the
// adder.
TEST(Vectors, GeneratorMatchesItsDescription) {
  auto b = xorshift_bytes(8, 1);
  EXPECT_EQ(b, (Bytes{33, 1, 197, 79, 209, 208, 26, 178}));
}

TEST(Vectors, UnixfsRootsMatchReference) {
  std::ifstream in(std::string(QL_VECTORS_DIR) + "/unixfs-cids.json");
  ASSERT_TRUE(in) << "vectors file missing";
  auto doc = nlohmann::json::parse(in);
  // An empty list would skip the loop below and let the test pass without checking anything.
  ASSERT_FALSE(doc["cases"].empty());
  for (const auto& c : doc["cases"]) {
    std::size_t size = c["size"];
    auto content = xorshift_bytes(size, c["seed"].get<std::uint32_t>());
    SCOPED_TRACE("size " + std::to_string(size));
    // The paste CID hashes the whole content as one raw block, whatever its size, unlike the
    // chunked root below.
    Cid paste = Cid::v1(kRaw, sha2_256(content));
    EXPECT_EQ(paste.to_string(), c["paste_cid"].get<std::string>());
    std::size_t blocks = 0;
    // This call also fills in blocks, so the count can be compared only after it.
    EXPECT_EQ(root_of(content, &blocks), c["root_cid"].get<std::string>());
    EXPECT_EQ(blocks, c["blocks"].get<std::size_t>());
  }
}

TEST(Adder, DagPbRootDecodesToItsLeaves) {
  // One byte more than the default chunk size gives two leaves, of 262144 bytes and 1 byte, and so
  // one dag-pb root above them: three blocks.
  auto content = xorshift_bytes(262145, 7);
  FileAdder adder;
  std::vector<Block> all;
  std::size_t off = 0;
  while (off < content.size()) {
    auto p = adder.push(ByteSpan(content).subspan(off));
    off += p.consumed;
    for (auto& b : p.blocks) all.push_back(std::move(b));
  }
  for (auto& b : adder.finish()) all.push_back(std::move(b));
  ASSERT_EQ(all.size(), 3u);
  auto node = decode_dag_pb(all.back().second);
  ASSERT_TRUE(node) << node.error();
  ASSERT_EQ(node->links.size(), 2u);
  EXPECT_EQ(*node->links[0].hash, all[0].first);
  // A raw leaf has no wrapping, so its total size equals its content, here 1 byte.
  EXPECT_EQ(*node->links[1].tsize, 1u);
  auto ud = decode_unixfs(*node->data);
  ASSERT_TRUE(ud) << ud.error();
  EXPECT_EQ(ud->type, UnixfsType::file);
  EXPECT_EQ(*ud->filesize, 262145u);
  EXPECT_EQ(ud->blocksizes, (std::vector<std::uint64_t>{262144, 1}));
  EXPECT_EQ(encode_dag_pb(*node), all.back().second);
}

TEST(Varint, RoundTripsAndRefusesBadForms) {
  // The values lie at the steps in length: 127 takes one byte, 128 two and 16384 three, while 2^63
  // - 1 is the largest that fits in nine.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16384ull, (1ull << 63) - 1}) {
    Bytes b;
    put_uvarint(b, v);
    std::size_t pos = 0;
    auto r = read_uvarint(b, pos);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, v);
    EXPECT_EQ(pos, b.size());
  }
  // In order: cut off after a continuation byte, a superfluous zero group, and ten bytes where
  // nine are the limit.
  struct Bad { Bytes in; } bad[] = {{{0x80}}, {{0x80, 0x00}}, {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}}};
  for (auto& c : bad) {
    std::size_t pos = 0;
    EXPECT_FALSE(read_uvarint(c.in, pos));
  }
}

TEST(Multibase, EveryBaseRoundTrips) {
  // The leading zero bytes matter for the big-number bases, where they would be lost if not
  // counted apart from the value.
  const Bytes samples[] = {{}, {0}, {0, 0, 1}, {0xff}, {'h', 'e', 'l', 'l', 'o'}, xorshift_bytes(37, 3)};
  // Walks the enumerators by number, so a base added after base64urlpad would not be covered until
  // the end of this loop is moved.
  for (int b = static_cast<int>(Base::identity); b <= static_cast<int>(Base::base64urlpad); ++b) {
    for (const auto& s : samples) {
      auto text = multibase_encode(static_cast<Base>(b), s);
      auto back = multibase_decode(text);
      ASSERT_TRUE(back) << text << ": " << back.error();
      EXPECT_EQ(*back, s) << text;
    }
  }
}

TEST(Multibase, KnownTexts) {
  // "yes mani !" in several bases, as published with the multibase tables.
  const Bytes yes{'y', 'e', 's', ' ', 'm', 'a', 'n', 'i', ' ', '!'};
  struct Case { Base base; const char* text; } cases[] = {
      {Base::base16, "f796573206d616e692021"},
      {Base::base32, "bpfsxgidnmfxgsibb"},
      {Base::base32upper, "BPFSXGIDNMFXGSIBB"},
      {Base::base32pad, "cpfsxgidnmfxgsibb"},
      {Base::base32hex, "vf5in683dc5n6i811"},
      {Base::base32z, "hxf1zgedpcfzg1ebb"},
      {Base::base36, "k2lcpzo5yikidynfl"},
      {Base::base58btc, "z7paNL19xttacUY"},
      {Base::base58flickr, "Z7Pznk19XTTzBtx"},
      {Base::base64, "meWVzIG1hbmkgIQ"},
      {Base::base64pad, "MeWVzIG1hbmkgIQ=="},
      {Base::base64url, "ueWVzIG1hbmkgIQ"},
      {Base::base10, "9573277761329450583662625"},
      {Base::base8, "7362625631006654133464440102"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(multibase_encode(c.base, yes), c.text);
    auto d = multibase_decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, yes);
  }
  // The reasons differ: no text, unknown prefix, wrong case, a symbol outside base32, 15
  // characters where padding needs a multiple of 4, one character too many, and non-zero trailing
  // bits.
  for (const char* bad : {"", "x123", "bPFSX", "b1", "MeWVzIG1hbmkgIQ=", "bpfsxgidnmfxgsibbb", "bmf"})
    EXPECT_FALSE(multibase_decode(bad)) << bad;
}

TEST(Cid, AbcAndItsForms) {
  Bytes abc{'a', 'b', 'c'};
  Cid c = Cid::v1(kRaw, sha2_256(abc));
  const std::string text = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";
  EXPECT_EQ(c.to_string(), text);
  // This is the multihash alone, without version, codec or multibase prefix, so the text differs
  // from the CID text.
  EXPECT_EQ(base32_upper(c.hash.bytes()), "CIQLU6AWX6HQDT7KIFAUBXS5VYRCHMADMGRZMF32TS2BB73B6IABLLI");

  Cid v0 = Cid::v0(c.hash);
  std::string v0text = v0.to_string();
  EXPECT_TRUE(v0text.starts_with("Qm"));
  EXPECT_EQ(v0text.size(), 46u);

  // An empty want means the text must be refused. "hello world" does get past the prefix, since
  // "h" stands for base32z, and fails at the "l", which that alphabet lacks. The last case is one
  // character over kMaxCidText.
  struct Case { std::string in; std::optional<Cid> want; } cases[] = {
      {text, c},
      {"/ipfs/" + text, c},
      {"https://host/ipfs/" + text + "", c},
      {c.to_string(Base::base58btc), c},
      {c.to_string(Base::base32upper), c},
      {c.to_string(Base::base36), c},
      {v0text, v0},
      {"/ipfs/" + v0text, v0},
      {multibase_encode(Base::base32, v0.bytes()), v0},
      {"", std::nullopt},
      {"/ipfs/", std::nullopt},
      {"bafkrei", std::nullopt},
      {text.substr(0, 58), std::nullopt},
      {text + "a", std::nullopt},
      {"Qm" + std::string(44, '0'), std::nullopt},
      {"hello world", std::nullopt},
      {c.to_string(Base::base2), c},
      // Refused before any decoding, which would take seconds.
      {"/ipfs/z" + std::string(200000, '2'), std::nullopt},
      {"z" + std::string(kMaxCidText, '2'), std::nullopt},
  };
  for (auto& cs : cases) {
    auto r = parse_cid(cs.in);
    if (cs.want) {
      ASSERT_TRUE(r) << cs.in << ": " << r.error();
      EXPECT_EQ(*r, *cs.want) << cs.in;
    } else {
      EXPECT_FALSE(r) << cs.in;
    }
  }
  // A binary CID with trailing bytes is refused.
  auto raw = c.bytes();
  raw.push_back(0);
  EXPECT_FALSE(cid_from_bytes(raw));
}

TEST(DagPb, DecoderRefusesBrokenInput) {
  PbNode n;
  n.links.push_back(PbLink{Cid::v1(kRaw, sha2_256(Bytes{1})), std::string("a"), 5});
  n.data = Bytes{8, 2};
  auto enc = encode_dag_pb(n);
  auto back = decode_dag_pb(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
  Bytes truncated(enc.begin(), enc.end() - 1);
  // After the truncated node come an unknown field 3, a link that holds an empty name but no hash,
  // and field 1 with a fixed 32-bit wire type.
  const Bytes bad[] = {truncated, {0x1a, 0x00}, {0x12, 0x02, 0x12, 0x00}, {0x0d, 0, 0, 0, 0}};
  for (const auto& b : bad) EXPECT_FALSE(decode_dag_pb(b));
}

TEST(Cid, StrictTextTakesOnlyWholeCanonicalTexts) {
  const std::string v1 = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {v1, true},
      {"BAFKREIF2PALL7DYBZ7VECQKA3ZO24IRDWABWDI4WC55JZNAQ75Q7EAAVVU", true},
      {"zb2rhjCBERUodVMcKTiFjjbWP12nfh2nNKKcpDNHeQPReWC2G", true},
      {"QmatYkNGZnELf8cAGdyJpUca2PyY4szai3RHyyWofNY1pY", true},
      // Paths and prefixes.
      {"/ipfs/" + v1, false},
      {"../../x/ipfs/" + v1, false},
      {"ipfs/" + v1, false},
      {v1 + "/", false},
      {"/ipfs/QmatYkNGZnELf8cAGdyJpUca2PyY4szai3RHyyWofNY1pY", false},
      // Case against the base.
      {"bAFKREIF2PALL7DYBZ7VECQKA3ZO24IRDWABWDI4WC55JZNAQ75Q7EAAVVU", false},
      {"Bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu", false},
      {"bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaaVVU", false},
      // Stray low bits in the last character.
      {"bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvv", false},
      // Other bases, and a v0 dressed as a multibase text.
      {"f01551220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", false},
      {"bciqlu6awx6hqdt7kifaubxs5vyrchmadmgrzmf32ts2bb73b6iablli", false},
      // Lengths: the identity CID, a 33-character one, a cut v0, a long one.
      {"bafkqaaa", false},
      {"bafkqaebqgezdgnbvgy3tqolbmjrwizlg", true},
      {"QmatYkNGZnELf8cAGdyJpUca2PyY4szai3RHyyWofNY1p", false},
      {"b" + std::string(128, 'a'), false},
      {"", false},
      {" " + v1, false},
  };
  // The table checks acceptance only. In the stray-bits case the last letter changes from u
  // (10100) to v (10101), which sets one of the two fill bits left after 288 bits of CID. The run
  // of 128 letters behind "b" is one character over the strict limit.
  for (const auto& c : cases) EXPECT_EQ(is_cid_text(c.in), c.ok) << c.in;
  auto cid = parse_cid_text(v1);
  ASSERT_TRUE(cid);
  EXPECT_EQ(cid->codec, kRaw);
  EXPECT_EQ(cid->to_string(), v1);
}
