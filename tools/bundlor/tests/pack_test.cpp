/*
 * Tests a reader for git pack files, their indexes, delta application and object ids, mostly by
 * the exact text of the fault each bad input gives. Two kinds of input feed it: packs written by
 * the real git program, whose listing is the reference, and packs put together byte by byte to
 * hold one chosen defect. A pack comes from Pack::open on disk or Pack::parse on bytes in memory,
 * and is then read through entry (one header), walk (the whole body in order), object_at (a
 * resolved object) or verify (hashing against the index). Several tests rely on faults staying
 * hidden until the call that needs the bad part.
 */
#include "tools/bundlor/pack.hpp"

#include <gtest/gtest.h>

#include "tests/support/needs.hpp"
#include "tools/bundlor/tests/fixture.hpp"

namespace bundlor {
namespace {

namespace bt = bundlor::testing;
namespace stdfs = std::filesystem;
using qy::testing::put;
using qy::testing::slurp;
using qy::testing::TempDir;

std::string fault(const Error& e) { return e.display(); }

// Gives a good result a text of its own, so a test that expects a fault and gets none fails on a
// readable string comparison instead of calling error() on a success.
template <typename T>
std::string fault_of(const Result<T>& r) {
  return r ? std::string("(no fault)") : r.error().display();
}

// Throws because gtest's ASSERT macros can't be used in a function that returns a value; the
// exception fails the test that called it. The pack is moved out of the local Result.
Pack open_ok(const stdfs::path& p) {
  auto pack = Pack::open(p);
  if (!pack) throw std::runtime_error(pack.error().display());
  return std::move(*pack);
}

// ---- packs made by git ---------------------------------------------------

class BundlorGitPackTest : public ::testing::TestWithParam<bool> {};

// The parameter picks how git stores deltas: false gives bases by distance (ofs-delta), true gives
// bases by id (ref-delta). Resolved objects must come out the same either way, while the stored
// kinds differ.
TEST_P(BundlorGitPackTest, WalkListAndVerifyAgreeWithGit) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  const auto gp = bt::make_git_pack(tmp.path() / "repo", GetParam());
  // A floor on the fixture: with few or no objects the loops below would pass while checking next
  // to nothing. The delta count further down has its own floor for the same reason.
  ASSERT_GT(gp.entries.size(), 20u);
  const Pack pack = open_ok(gp.pack);
  ASSERT_TRUE(pack.index());
  EXPECT_EQ(pack.count(), gp.entries.size());

  auto walked = pack.walk();
  // The part after << is evaluated only when the assertion fails, so error() is not reached on a
  // good result.
  ASSERT_TRUE(walked) << fault(walked.error());
  ASSERT_EQ(walked->size(), gp.entries.size());
  std::size_t deltas = 0;
  for (std::size_t i = 0; i < walked->size(); ++i) {
    const Entry& e = (*walked)[i];
    // Pairs the two lists by position, so gp.entries has to be in the order walk yields, which is
    // the order in the pack.
    const bt::GitEntry& g = gp.entries[i];
    SCOPED_TRACE(g.id);
    EXPECT_EQ(e.offset, g.offset);
    EXPECT_EQ(e.size, g.size);
    if (g.delta) {
      ++deltas;
      // An entry reports the kind as stored, so a delta shows as a delta here. Its final type,
      // such as blob, appears only once object_at has resolved it.
      EXPECT_EQ(name(e.kind), GetParam() ? "ref-delta" : "ofs-delta");
    } else {
      EXPECT_EQ(name(e.kind), g.type);
    }
    // Looks up the index both ways, offset to id and id to offset. value_or turns a failed lookup
    // into a text mismatch instead of a read from an empty optional.
    EXPECT_EQ(pack.index()->oid_at(e.offset).value_or(Oid{}).hex(), g.id);
    EXPECT_EQ(pack.index()->offset_of(*Oid::from_hex(g.id)), g.offset);
  }
  EXPECT_GT(deltas, 5u);

  // Every object's kind and bytes as git gives them.
  std::uint64_t total = 0;
  for (const bt::GitEntry& g : gp.entries) {
    auto obj = pack.object_at(g.offset);
    ASSERT_TRUE(obj) << g.id << ": " << fault(obj.error());
    EXPECT_EQ(name((*obj)->kind), g.type) << g.id;
    // With a type given, cat-file prints an object's raw content, trees included; the
    // pretty-printed form would not match the stored bytes.
    EXPECT_EQ((*obj)->content, gp.repo.git({"cat-file", g.type, g.id})) << g.id;
    // Sums resolved sizes, which is what verify reports as bytes. The sizes from walk would not
    // do: for a delta they measure the instructions, not the object.
    total += (*obj)->content.size();
  }

  const Report r = pack.verify();
  EXPECT_TRUE(r.trailer);
  EXPECT_EQ(r.hashed, gp.entries.size());
  EXPECT_EQ(r.bytes, total);
  EXPECT_TRUE(r.mismatches.empty());
  EXPECT_TRUE(r.failures.empty());
}

INSTANTIATE_TEST_SUITE_P(OffsetAndRefDeltas, BundlorGitPackTest, ::testing::Values(false, true));

TEST(BundlorGitPack, ARefDeltaWithoutItsIndexNamesTheMissingBase) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  const auto gp = bt::make_git_pack(tmp.path() / "repo", true);
  // Points at the first delta inside gp.entries, so gp has to stay unchanged while the pointer is
  // in use.
  const bt::GitEntry* delta = nullptr;
  for (const auto& g : gp.entries)
    if (g.delta && !delta) delta = &g;
  ASSERT_TRUE(delta);
  // The copy has a new name with no .idx beside it, which is how open ends up with a pack and no
  // index.
  const stdfs::path lone = tmp.path() / "lone.pack";
  stdfs::copy_file(gp.pack, lone);
  const Pack pack = open_ok(lone);
  EXPECT_FALSE(pack.index());
  // Reading one header needs no index: the base id sits in the entry itself. Only turning that id
  // into an offset does, so the fault comes from object_at.
  auto e = pack.entry(delta->offset);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->base_oid);
  EXPECT_EQ(fault_of(pack.object_at(delta->offset)), "delta: base " + e->base_oid->hex() + " is not in this pack");
  // The pack is intact, but without an index there are no expected ids to compare with, so nothing
  // counts as hashed.
  EXPECT_EQ(pack.verify().hashed, 0u);
}

// ---- damaged files -------------------------------------------------------

TEST(BundlorDamage, OpeningFaults) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  const auto gp = bt::make_git_pack(tmp.path() / "repo");
  const std::string good = slurp(gp.pack);
  const std::string good_idx = slurp(gp.idx);
  struct Case {
    std::string name;
    std::string pack;
    std::optional<std::string> idx;
    std::string want;  // "" when it opens
  };
  // Takes s by value, so the good bytes stay as they are for the next case, and overwrites the
  // same number of bytes, so later fields keep their offsets.
  auto with = [&](std::string s, std::size_t at, std::string_view bytes) {
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::string p = (tmp.path() / "x.pack").string();
  const std::string empty_idx = bt::index_bytes({});
  // The limits come from the formats. A pack needs a 12-byte header and a 20-byte trailer, so 31
  // bytes is one short. An index needs 8 header bytes, 1024 of fan-out and 40 of checksums, so
  // 1071 is one short of 1072. The fan-out's last word, at 8 + 255 * 4 = 1028, holds the id count.
  // Version 3 opens although the edit no longer matches the trailer hash, and a bad pack version
  // is reported ahead of a bad index.
  const std::vector<Case> cases = {
      {"truncated to 31 bytes", good.substr(0, 31), std::nullopt, "pack: " + p + " is too short"},
      {"bad magic", with(good, 0, "PACJ"), std::nullopt, "pack: " + p + " does not start with PACK"},
      {"version 3", with(good, 4, bt::be32(3)), std::nullopt, ""},
      {"version 4", with(good, 4, bt::be32(4)), std::nullopt, "pack: version 4"},
      {"version 4 before a bad index", with(good, 4, bt::be32(4)), "junk", "pack: version 4"},
      {"index too short", good, good_idx.substr(0, 1071),
       "index: " + (tmp.path() / "x.idx").string() + " is too short"},
      {"index bad magic", good, with(good_idx, 0, "\xff\x74\x4f\x64"), "index: not a v2 index (bad magic)"},
      {"index version 1", good, with(good_idx, 4, bt::be32(1)), "index: version 1, only 2 is read"},
      {"index count past the file", good, with(good_idx, 1028, bt::be32(100000)), "index: truncated offset table"},
      {"index with no ids", good, empty_idx, ""},
      {"missing file", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the previous case's files first: a leftover x.idx would be picked up by a case that
    // writes none, and a leftover pack would spoil the missing-file case.
    stdfs::remove(tmp.path() / "x.idx", ec);
    stdfs::remove(tmp.path() / "x.pack", ec);
    if (c.name != "missing file") put(tmp.path() / "x.pack", c.pack);
    if (c.idx) put(tmp.path() / "x.idx", *c.idx);
    auto pack = Pack::open(p);
    // Has to come before the empty-want branch, since this case also leaves want empty and would
    // otherwise be expected to open.
    if (c.name == "missing file") {
      EXPECT_EQ(fault_of(pack), "No such file or directory (os error 2)");
    } else if (c.want.empty()) {
      EXPECT_TRUE(pack) << fault(pack.error());
    } else {
      EXPECT_EQ(fault_of(pack), c.want);
    }
  }

  // An index without ids opens with empty lists; nothing is hashed.
  put(tmp.path() / "x.pack", good);
  put(tmp.path() / "x.idx", empty_idx);
  const Pack none = open_ok(p);
  EXPECT_TRUE(none.index()->names().empty());
  // The trailer covers the pack alone, so it still holds; with no ids listed, the hashed count
  // stays at zero.
  const Report r = none.verify();
  EXPECT_TRUE(r.trailer);
  EXPECT_EQ(r.hashed, 0u);
}

TEST(BundlorDamage, TrailerFlippedHashesNothing) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  const auto gp = bt::make_git_pack(tmp.path() / "repo");
  std::string bytes = slurp(gp.pack);
  // Changes one bit in the last byte, which belongs to the trailer, so the objects themselves are
  // untouched. Opening still succeeds, and verify stops at the trailer without listing a mismatch
  // or failure for any object.
  bytes.back() ^= 1;
  put(gp.pack, bytes);
  const Pack pack = open_ok(gp.pack);
  EXPECT_FALSE(pack.trailer_ok());
  const Report r = pack.verify();
  EXPECT_FALSE(r.trailer);
  EXPECT_EQ(r.hashed, 0u);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(r.mismatches.empty());
  EXPECT_TRUE(r.failures.empty());
}

TEST(BundlorDamage, LargeOffsets) {
  const std::string id = bt::raw_id("1234567890abcdef1234567890abcdef12345678");
  // One id whose offset word points at large-offset slot 0.
  std::string with_slot = bt::index_bytes({{id, 0x1'0000'0000ull}});
  // An index offset word has 31 bits for a plain offset. 2^32 doesn't fit, so the word sets its
  // top bit and the low bits number a slot in a table of 8-byte offsets.
  auto ok = Index::parse("t.idx", with_slot);
  ASSERT_TRUE(ok) << fault(ok.error());
  EXPECT_EQ(ok->offsets(), std::vector<std::uint64_t>{0x1'0000'0000ull});
  EXPECT_EQ(ok->oid_at(0x1'0000'0000ull)->hex(), "1234567890abcdef1234567890abcdef12345678");

  // Slot 1 does not exist: its 8 bytes would lie in the trailing checksums.
  std::string past = with_slot;
  // With one id, the offset word follows the 1032 bytes of header and fan-out, the 20-byte id and
  // a 4-byte CRC, so it starts at 1056. The value 0x80000001 is the top bit plus slot 1.
  past.replace(1032 + 24, 4, bt::be32(0x80000001u));
  EXPECT_EQ(fault_of(Index::parse("t.idx", past)), "index: large offset past the table");
  // No table at all: slot 0 reaches into the trailer.
  std::string none = bt::index_bytes({{id, 99}});
  // Offset 99 fits in the plain word, so this index has no large-offset table, and even slot 0 is
  // out of range.
  none.replace(1032 + 24, 4, bt::be32(0x80000000u));
  EXPECT_EQ(fault_of(Index::parse("t.idx", none)), "index: large offset past the table");
}

TEST(BundlorDamage, TruncatedPackEndsTheWalk) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  const auto gp = bt::make_git_pack(tmp.path() / "repo");
  const std::string good = slurp(gp.pack);
  const stdfs::path cut = tmp.path() / "cut.pack";
  // Cut inside the last object's stream; the last 20 bytes left stand as
  // the trailer.
  put(cut, good.substr(0, gp.entries.back().offset + 30));
  // Of the 30 bytes kept past the last offset, 20 pass for the trailer and 10 are left for the
  // entry's header and the start of its stream. walk meets the fault because it has to inflate
  // each stream to find where the next entry begins.
  EXPECT_EQ(fault_of(open_ok(cut).walk()), "zlib: ran out of pack before the stream ended");
}

TEST(BundlorDamage, HeaderCountsThatDisagreeWithTheBody) {
  bt::PackBuilder b;
  b.blob("first blob\n");
  const std::uint64_t second = b.blob("second blob\n");
  // The body starts after the 12-byte header, so this is the offset of the trailer.
  const std::uint64_t end = 12 + b.body.size();
  b.count = 1;
  auto fewer = Pack::parse("t.pack", b.bytes());
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fault_of(fewer->walk()),
            "walk: 1 objects end at " + std::to_string(second) + ", trailer begins at " + std::to_string(end));
  // walk reads two good objects, then looks for the third at the offset where the trailer begins.
  // bytes() has to be called again after each change of count to write it into the header.
  b.count = 3;
  auto more = Pack::parse("t.pack", b.bytes());
  EXPECT_EQ(fault_of(more->walk()), "entry: offset " + std::to_string(end) + " past the pack body");
  // A count of four billion is only a number: the walk fails at the trailer.
  b.count = 0xffffffffu;
  EXPECT_EQ(fault_of(Pack::parse("t.pack", b.bytes())->walk()),
            "entry: offset " + std::to_string(end) + " past the pack body");
}

TEST(BundlorDamage, EntryFaults) {
  bt::PackBuilder b;
  b.blob("0123456789");
  const std::string bytes = b.bytes();
  const Pack pack = *Pack::parse("t.pack", bytes);
  const std::uint64_t len = bytes.size();
  // The trailer begins at len - 20. Offset len - 21 leaves a single body byte and is refused; len
  // - 22 leaves two and gets past the offset check.
  EXPECT_EQ(fault_of(pack.entry(len - 21)), "entry: offset " + std::to_string(len - 21) + " past the pack body");
  // rfind with position 0 returns 0 only when the text starts with the prefix, so whatever else
  // happens at this offset, it must not be the offset fault.
  EXPECT_NE(fault_of(pack.entry(len - 22)).rfind("entry: offset", 0), 0u);
  // This is 2^64 - 1, where adding even 1 wraps to 0, so a bounds check that adds to the offset
  // first could let it through.
  EXPECT_EQ(fault_of(pack.entry(~std::uint64_t{0})), "entry: offset 18446744073709551615 past the pack body");

  struct Case {
    std::string name;
    std::string entry;
    std::string want;
  };
  // The first header byte holds a continue bit, three type bits and the low four size bits: 0x55
  // is type 5, size 5. 0xb0 is type 3 with the continue bit set, so eight of them never finish the
  // size. 0x81 likewise keeps a base distance going. In the last case 10 of the base id's 20 bytes
  // are present, and the other 10 must not be taken from the trailer behind them.
  const std::vector<Case> cases = {
      {"type 0", std::string("\x05", 1) + bt::deflated("hello"), "object type: unknown type 0"},
      {"type 5", "\x55" + bt::deflated("hello"), "object type: unknown type 5"},
      {"2^40 bytes declared", bt::obj_header(3, 1ull << 40) + bt::deflated("x"),
       "entry: object of 1099511627776 bytes is over the 4 GiB cap"},
      {"size bytes to the trailer", std::string(8, '\xb0'), "entry: header at offset 12 runs past the pack body"},
      {"base distance to the trailer", bt::obj_header(6, 5) + std::string(8, '\x81'),
       "entry: header at offset 12 runs past the pack body"},
      {"base id cut short", bt::obj_header(7, 5) + std::string(10, 'a'),
       "entry: header at offset 12 runs past the pack body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bt::PackBuilder d;
    d.raw(c.entry);
    // Dereferenced unchecked because parse doesn't look into the entries; the bad one only shows
    // when it is read. Offset 12 is the first entry, so entry and walk have to report the same
    // fault.
    const Pack p = *Pack::parse("t.pack", d.bytes());
    EXPECT_EQ(fault_of(p.entry(12)), c.want);
    EXPECT_EQ(fault_of(p.walk()), c.want);
  }
}

TEST(BundlorDamage, DeclaredSizesAndStreams) {
  const std::string text = bt::lines_text(1, 60, "text");  // 60 lines, 14 bytes each at most
  const std::string z = bt::deflated(text);
  std::string bad_check = z;
  bad_check.back() ^= 0x55;  // the Adler-32 sum
  std::string dict_stream = z;
  dict_stream[1] = static_cast<char>(dict_stream[1] | 0x20);  // FDICT
  // The first two bytes of a zlib stream, read as one big-endian number, must divide by 31.
  // Setting the flag breaks that, so the remainder is taken off again. For example 78 9c becomes
  // 78 bc, or 30908, with remainder 1, and then 78 bb. Without this step the header check would
  // fail before the dictionary request is seen.
  dict_stream[1] = static_cast<char>(dict_stream[1] - ((((static_cast<unsigned char>(dict_stream[0]) << 8) |
                                                           static_cast<unsigned char>(dict_stream[1])) % 31)));
  struct Case {
    std::string name;
    std::uint64_t declared;
    std::string stream;
    bool followed;  // another object after it
    std::string want;
  };
  // One byte too few declared still gets the stream's true length reported; at 100 the text is far
  // longer, and the fault only says the stream goes on. The bad checksum fails although the data
  // before it is whole. "hello world" fails at the zlib header: its first two bytes make 26725,
  // which leaves 3 when divided by 31.
  const std::vector<Case> cases = {
      {"exact", text.size(), z, true, ""},
      {"declared too large", text.size() + 5, z, true,
       "zlib: stream inflated to " + std::to_string(text.size()) + " bytes, header says " +
           std::to_string(text.size() + 5)},
      {"declared one too small", text.size() - 1, z, true,
       "zlib: stream inflated to " + std::to_string(text.size()) + " bytes, header says " +
           std::to_string(text.size() - 1)},
      {"declared too small, input remains", 100, z, true, "zlib: stream longer than the size in the header"},
      {"stream cut", text.size(), z.substr(0, z.size() / 2), false, "zlib: ran out of pack before the stream ended"},
      {"bad checksum", text.size(), bad_check, true, "zlib: deflate decompression error"},
      {"not zlib", 5, "hello world", true, "zlib: deflate decompression error"},
      {"asks for a dictionary", text.size(), dict_stream, true,
       "zlib: deflate decompression error: requires a dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bt::PackBuilder b;
    // Writes the header by hand so that the declared size can disagree with the stream.
    b.raw(bt::obj_header(3, c.declared) + c.stream);
    if (c.followed) b.blob("after\n");
    const Pack p = *Pack::parse("t.pack", b.bytes());
    auto obj = p.object_at(12);
    if (c.want.empty()) {
      ASSERT_TRUE(obj) << fault(obj.error());
      EXPECT_EQ((*obj)->content, text);
    } else {
      EXPECT_EQ(fault_of(obj), c.want);
    }
  }
}

TEST(BundlorDamage, TooSmallAtTheEndOfTheInput) {
  // A stream without its checksum, longer than declared: the output passes
  // the size just as the input runs out, and the input's end is reported.
  const std::string z = bt::deflated("hello");
  bt::PackBuilder b;
  // Declares 4 bytes for a 5-byte text and drops the last 4 bytes, the Adler-32 sum. The pack's
  // own trailer comes straight after and must not be read as that sum.
  b.raw(bt::obj_header(3, 4) + z.substr(0, z.size() - 4));
  const Pack p = *Pack::parse("t.pack", b.bytes());
  EXPECT_EQ(fault_of(p.object_at(12)), "zlib: ran out of pack before the stream ended");
}

TEST(BundlorDamage, DeltaBasesOutsideTheBodyOrLoops) {
  // Expects a 5-byte base, gives a 5-byte result, and copies all of it: 0x90 is a copy with one
  // size byte and no offset bytes, so offset 0 and size 5.
  const std::string copy_all = bt::delta_varint(5) + bt::delta_varint(5) + "\x90\x05";
  {  // Distances reaching before the pack, into the header, or to the entry itself.
    struct Case {
      std::uint64_t distance;
      std::string want;
    };
    // The entry sits at 12 and its base at 12 minus the distance. 13 wraps round to 2^64 - 1, 5
    // lands at 7 inside the header, and 0 gives the entry itself. All three are refused with the
    // same wording, though two lie before the body or at its start.
    for (const Case& c : std::vector<Case>{{13, "entry: offset 18446744073709551615 past the pack body"},
                                           {5, "entry: offset 7 past the pack body"},
                                           {0, "entry: offset 12 past the pack body"}}) {
      bt::PackBuilder b;
      b.raw(bt::obj_header(6, copy_all.size()) + bt::ofs_distance(c.distance) + bt::deflated(copy_all));
      const Pack p = *Pack::parse("t.pack", b.bytes());
      // walk passes since it inflates the delta without following its base; only object_at does
      // that.
      EXPECT_TRUE(p.walk());
      EXPECT_EQ(fault_of(p.object_at(12)), c.want) << c.distance;
    }
  }
  {  // Two reference deltas naming each other, and one naming itself.
    // Made-up ids are enough here: a reference delta finds its base through the index, and no
    // content is hashed before the loop is found.
    const std::string a = bt::raw_id("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    const std::string bb = bt::raw_id("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    const std::string c = bt::raw_id("cccccccccccccccccccccccccccccccccccccccc");
    bt::PackBuilder b;
    const std::uint64_t at_a = b.ref_delta(bb, copy_all);
    const std::uint64_t at_b = b.ref_delta(a, copy_all);
    const std::uint64_t at_c = b.ref_delta(c, copy_all);
    const std::string idx = bt::index_bytes({{a, at_a}, {bb, at_b}, {c, at_c}});
    const Pack p = *Pack::parse("t.pack", b.bytes(), idx);
    // From at_a the chain goes to at_b and back to at_a, so the offset named is the one where the
    // lookup began. The third delta comes back to itself after one step.
    EXPECT_EQ(fault_of(p.object_at(at_a)), "delta: chain loops back to offset " + std::to_string(at_a));
    EXPECT_EQ(fault_of(p.object_at(at_b)), "delta: chain loops back to offset " + std::to_string(at_b));
    EXPECT_EQ(fault_of(p.object_at(at_c)), "delta: chain loops back to offset " + std::to_string(at_c));
    // One broken object doesn't end the run: verify records a failure for each of the three and
    // hashes none.
    const Report r = p.verify();
    EXPECT_EQ(r.failures.size(), 3u);
    EXPECT_EQ(r.hashed, 0u);
  }
}

TEST(BundlorDamage, ChainLimit) {
  // A blob, then deltas each copying the one before: 10,000 resolve, the
  // 10,001st does not.
  const std::string copy_all = bt::delta_varint(5) + bt::delta_varint(5) + "\x90\x05";
  bt::PackBuilder b;
  std::uint64_t last = b.blob("hello");
  // at[i] is the delta with i + 1 links down to the blob, so at[9999] is exactly at the limit and
  // at[10000] is one over.
  std::vector<std::uint64_t> at;
  for (int i = 0; i < 10001; ++i) {
    last = b.ofs_delta(last, copy_all);
    at.push_back(last);
  }
  {
    // Uses a pack of its own because the cache changes the answer: once at[9999] has been
    // resolved, the same request succeeds, as the end of this test shows. The second parse starts
    // with nothing cached.
    const Pack p = *Pack::parse("t.pack", b.bytes());
    EXPECT_EQ(fault_of(p.object_at(at[10000])), "delta: chain longer than 10000");
  }
  const Pack p = *Pack::parse("t.pack", b.bytes());
  auto ok = p.object_at(at[9999]);
  ASSERT_TRUE(ok) << fault(ok.error());
  EXPECT_EQ((*ok)->content, "hello");
  EXPECT_EQ((*ok)->kind, Kind::Blob);
  // With the chain cached, the last link is one step away.
  EXPECT_TRUE(p.object_at(at[10000]));
}

TEST(BundlorDamage, ObjectsResolveOnceAndShareTheCache) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  bt::PackBuilder b;
  const std::uint64_t base = b.blob("hello");
  // Copies the 5 base bytes, then inserts 3, for a result of 8. The literal is split because
  // "\x03abc" would be read as one long hex escape, a, b and c being hex digits.
  const std::uint64_t d = b.ofs_delta(base, bt::delta_varint(5) + bt::delta_varint(8) + "\x90\x05\x03" "abc");
  const Pack p = *Pack::parse("t.pack", b.bytes());
  auto x = p.object_at(d);
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)->content, "helloabc");
  EXPECT_EQ(Pack::oid_of((*x)->kind, (*x)->content).hex(), bt::git_blob_id(tmp.path(), "helloabc"));
  // Compares addresses, not content: a second request has to hand back the very same object rather
  // than resolve it again.
  EXPECT_EQ(p.object_at(d)->get(), x->get());
  EXPECT_EQ((*p.object_at(base))->content, "hello");
}

// ---- apply_delta ---------------------------------------------------------

TEST(BundlorApplyDelta, Table) {
  // Longer than 65536 so that a full-size copy fits. The letters repeat every 26 bytes, which
  // makes a wrong offset visible: 10000 % 26 is 16, so a copy from there starts with q.
  std::string big_base(70000, '\0');
  for (std::size_t i = 0; i < big_base.size(); ++i) big_base[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    std::string base;
    std::string delta;
    std::string want;  // the result, or the fault when `fails`
    bool fails;
  };
  // In a copy opcode the low four bits say which offset bytes follow and the next three which size
  // bytes. 0x91 06 05 copies 5 bytes from offset 6, "world", and 0x03 inserts the next 3 bytes.
  // 0x80 has no size bytes; that size of 0 stands for 65536. The cap case has no instructions at
  // all, yet reports the cap and not a short result, so the declared size is checked before
  // anything is produced.
  const std::vector<Case> cases = {
      {"copy then insert", "hello world", bt::delta_varint(11) + bt::delta_varint(8) + "\x91\x06\x05" + "\x03!!!",
       "world!!!", false},
      // Offset 0x2710 (10000) from offset bytes 0 and 1, size 3 from size byte 0.
      {"copy offset bytes 0 and 1", big_base,
       bt::delta_varint(70000) + bt::delta_varint(3) + std::string("\x93\x10\x27\x03", 4), "qrs", false},
      {"0x80 copies 65536 bytes", big_base, bt::delta_varint(70000) + bt::delta_varint(65536) + "\x80",
       big_base.substr(0, 65536), false},
      {"0x80 past a short base", "short", bt::delta_varint(5) + bt::delta_varint(65536) + "\x80",
       "delta: copy past the end of the base", true},
      {"copy past the base", "hello", bt::delta_varint(5) + bt::delta_varint(3) + "\x91\x04\x03",
       "delta: copy past the end of the base", true},
      {"opcode 0", "hello", bt::delta_varint(5) + bt::delta_varint(1) + std::string(1, '\0'),
       "delta: opcode 0 is reserved", true},
      {"insert past the end", "", bt::delta_varint(0) + bt::delta_varint(5) + "\x05" + "ab",
       "delta: insert past the end of the delta", true},
      {"base size mismatch", "abc", bt::delta_varint(4) + bt::delta_varint(1) + "\x01x",
       "delta: base is 3 bytes, delta expects 4", true},
      {"result size mismatch", "", bt::delta_varint(0) + bt::delta_varint(5) + "\x02xy",
       "delta: produced 2 bytes, header says 5", true},
      {"result longer than declared", "hello", bt::delta_varint(5) + bt::delta_varint(2) + "\x90\x05",
       "delta: produced 5 bytes, header says 2", true},
      {"empty delta", "", "", "varint: ran off the end", true},
      {"base size cut", "", "\x80", "varint: ran off the end", true},
      {"result size cut", "", bt::delta_varint(0) + "\xff", "varint: ran off the end", true},
      {"copy size bytes cut", "hello", bt::delta_varint(5) + bt::delta_varint(5) + "\x91\x00",
       "delta: copy instruction past the end of the delta", true},
      {"copy offset bytes cut", "hello", bt::delta_varint(5) + bt::delta_varint(5) + "\x93\x00",
       "delta: copy instruction past the end of the delta", true},
      {"result over the cap", "", bt::delta_varint(0) + bt::delta_varint((1ull << 32) + 1),
       "delta: result of 4294967297 bytes is over the 4 GiB cap", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply_delta(c.base, c.delta);
    if (c.fails) {
      EXPECT_EQ(fault_of(r), c.want);
    } else {
      ASSERT_TRUE(r) << fault(r.error());
      EXPECT_EQ(*r, c.want);
    }
  }
}

// ---- ids -----------------------------------------------------------------

TEST(BundlorOidText, FromHex) {
  const std::string lower = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string text;
    std::optional<std::string> hex;
  };
  // A plus sign counts as a leading sign when it comes first in a pair, so "+f" reads as 0f, while
  // "f+", "++" and a minus are refused. The case with c3 a9 is 40 bytes long, so it gets past a
  // length check and has to fail on its characters.
  const std::vector<Case> cases = {
      {lower, lower},
      {"0123456789ABCDEF0123456789ABCDEF01234567", lower},
      {"+f23456789abcdef0123456789abcdef01234567", "0f23456789abcdef0123456789abcdef01234567"},
      {lower.substr(0, 39), std::nullopt},
      {lower + "0", std::nullopt},
      {"f+23456789abcdef0123456789abcdef01234567", std::nullopt},
      {"++23456789abcdef0123456789abcdef01234567", std::nullopt},
      {"g123456789abcdef0123456789abcdef01234567", std::nullopt},
      {"\xc3\xa9" "23456789abcdef0123456789abcdef01234567", std::nullopt},
      {"-123456789abcdef0123456789abcdef01234567", std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = Oid::from_hex(c.text);
    // Stops the test on a disagreement, so below, whenever o holds an id, c.hex holds a text to
    // compare it with.
    ASSERT_EQ(o.has_value(), c.hex.has_value()) << c.text;
    if (o) {
      EXPECT_EQ(o->hex(), *c.hex);
    }
  }
}

TEST(BundlorOidText, KindsAndIds) {
  EXPECT_EQ(name(Kind::Commit), "commit");
  EXPECT_EQ(name(Kind::OfsDelta), "ofs-delta");
  EXPECT_EQ(name(Kind::RefDelta), "ref-delta");
  // git hash-object -t tree /dev/null and of an empty blob.
  EXPECT_EQ(Pack::oid_of(Kind::Tree, "").hex(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  // Git hashes a header with the type and length ahead of the content, which is why an empty blob
  // and an empty tree have different ids.
  EXPECT_EQ(Pack::oid_of(Kind::Blob, "").hex(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

}  // namespace
}  // namespace bundlor
