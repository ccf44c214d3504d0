/*
 * Checks the decoders, ZipReader and TarReader against archives that the fixtures build in memory.
 * Decoder tests use decode_all where the whole output matters and Decoder::read where the size of
 * the reads or the memory state does. Zip tests bend single fields of an archive and compare exact
 * error texts, so a reworded message breaks them. Tar tests mostly go through read_tar, which
 * flattens an archive into names, data and an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/archive/decode.hpp"
#include "lib/archive/tar_reader.hpp"
#include "lib/archive/zip_reader.hpp"
#include "lib/archive/tests/support/fixtures.hpp"

namespace qy::archive {
namespace {

namespace fx = fixtures;

TEST(Decoders, EachCodecDecodesItsFirstStreamOnly) {
  struct Case {
    Codec codec;
    std::string (*encode)(std::string_view);
  } cases[] = {{Codec::gzip, fx::gzip}, {Codec::bzip2, fx::bzip2}, {Codec::xz, fx::xz}, {Codec::zstd, fx::zstd}};
  for (const auto& c : cases) {
    // A second stream after the first is never read.
    const std::string two = c.encode("first stream\n") + c.encode("second\n");
    // No streams argument is given, so this pins the default, Streams::first.
    auto out = decode_all(c.codec, two, 1 << 20);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "first stream\n");
  }
}

// Streams::all reads the gzip members and the bzip2 and xz streams of one
// file in turn, whatever the size of the reads; bytes after the last gzip
// member that start none are left unread.
TEST(Decoders, AllStreamsFollowEachOther) {
  struct Case {
    Codec codec;
    std::string (*encode)(std::string_view);
  } cases[] = {{Codec::gzip, fx::gzip}, {Codec::bzip2, fx::bzip2}, {Codec::xz, fx::xz}};
  // Larger than one read, so the middle stream is spread over thousands of seven-byte reads.
  const std::string second(70'000, 's');
  for (const auto& c : cases) {
    const std::string three = c.encode("part one\n") + c.encode(second) + c.encode("part three\n");
    auto out = decode_all(c.codec, three, 1 << 20, UINT64_MAX, Streams::all);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "part one\n" + second + "part three\n");
    // Reads of a few bytes cross the members' ends.
    auto d = Decoder::make(c.codec, three, UINT64_MAX, Streams::all);
    std::string small;
    // The first part has 9 bytes, which is no multiple of 7, so its end falls off the read
    // boundary.
    char buf[7];
    for (;;) {
      auto got = d->read(buf, sizeof buf);
      ASSERT_TRUE(got) << got.error();
      // Zero has to mean the end of the last stream. A decoder that returned it between two
      // streams would stop this loop early and fail the comparison below.
      if (*got == 0) break;
      small.append(buf, *got);
    }
    EXPECT_EQ(small, *out);
    // A second stream cut short is an error, not an end.
    const std::string cut = c.encode("part one\n") + c.encode(second).substr(0, 30);
    EXPECT_FALSE(decode_all(c.codec, cut, 1 << 20, UINT64_MAX, Streams::all)) << static_cast<int>(c.codec);
  }
  // Sixteen zero bytes do not begin with the gzip magic, so they count as trailing bytes and not
  // as a damaged member.
  auto trailing = decode_all(Codec::gzip, fx::gzip("only\n") + std::string(16, '\0'), 1 << 20, UINT64_MAX, Streams::all);
  ASSERT_TRUE(trailing) << trailing.error();
  EXPECT_EQ(*trailing, "only\n");
}

TEST(Decoders, CutAndDamagedInputsFail) {
  // The cuts fall after each format's opening bytes; for gzip, 12 bytes are the 10-byte header and
  // two bytes of Deflate data. Of the two bad bzip2 inputs, one has a valid "BZh9" start and fails
  // at its first block, the other fails at the magic itself.
  const std::string text(5000, 'a');
  struct Case {
    Codec codec;
    std::string input;
    std::string error;
  } cases[] = {
      {Codec::gzip, fx::gzip(text).substr(0, 12), "truncated gzip input"},
      {Codec::bzip2, fx::bzip2(text).substr(0, 20), "decompression not finished but EOF reached"},
      {Codec::bzip2, "BZh9garbage-garbage-garbage", "invalid input: BZ_DATA_ERROR"},
      {Codec::bzip2, "not bzip2 at all", "invalid input: BZ_DATA_ERROR_MAGIC"},
      {Codec::xz, "not xz data, long enough", "xz: not in the xz format"},
      {Codec::xz, fx::xz(text).substr(0, 30), "xz: unexpected end of input"},
      {Codec::zstd, fx::zstd(text).substr(0, 8), "zstd: input ends inside the frame"},
  };
  for (const auto& c : cases) {
    auto out = decode_all(c.codec, c.input, 1 << 20);
    ASSERT_FALSE(out) << static_cast<int>(c.codec);
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(Decoders, StopAtTheLimit) {
  // 10,000 decoded bytes against a limit of 4096: the bound applies to the output, however small
  // the compressed input is.
  auto out = decode_all(Codec::bzip2, fx::bzip2_zeros(10'000), 4096);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "decoded data larger than 4096 bytes");
}

TEST(Decoders, MemoryIsBoundedBeforeItIsAllocated) {
  const std::string text(100'000, 'x');
  // A dictionary of 4 GiB declared by a 100 KB stream: refused at its header.
  const std::string huge = fx::xz_dictionary(fx::xz(text), 40);
  // The limit is 256 MiB, far under the declared dictionary.
  auto refused = Decoder::make(Codec::xz, huge, 256u << 20);
  char buf[4096];
  auto got = refused->read(buf, sizeof buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "xz: memory limit exceeded");
  EXPECT_TRUE(refused->memory_refused());
  // Less than 1 MiB in use shows that the refusal came before the dictionary was allocated.
  EXPECT_LT(refused->memory_used(), 1u << 20);
  // Within the limit the same stream decodes, and says what it holds.
  const std::string roomy = fx::xz_dictionary(fx::xz(text), 29);  // 96 MiB
  // The 96 MiB dictionary lies between the two limits tried here: 128 MiB lets it through, and 64
  // MiB, further down, refuses it.
  auto ok = decode_all(Codec::xz, roomy, 1 << 20, 128u << 20);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, text);
  auto d = Decoder::make(Codec::xz, roomy, 128u << 20);
  // One read is enough to get past the headers and have the dictionary counted.
  ASSERT_TRUE(d->read(buf, sizeof buf));
  EXPECT_GE(d->memory_used(), 96u << 20);
  EXPECT_FALSE(d->memory_refused());
  EXPECT_EQ(decode_all(Codec::xz, roomy, 1 << 20, 64u << 20).error(), "xz: memory limit exceeded");

  // A zstd frame whose window passes the limit.
  ZSTD_CCtx* cc = ZSTD_createCCtx();
  // A window log of 24 is a window of 16 MiB.
  ZSTD_CCtx_setParameter(cc, ZSTD_c_windowLog, 24);
  ZSTD_CCtx_setParameter(cc, ZSTD_c_enableLongDistanceMatching, 1);
  // The 20 MiB of input exceed the window on purpose, because zstd shrinks the window for a
  // smaller input of known size.
  const std::string big(20u << 20, 'z');
  std::string frame(ZSTD_compressBound(big.size()), '\0');
  frame.resize(ZSTD_compress2(cc, frame.data(), frame.size(), big.data(), big.size()));
  ZSTD_freeCCtx(cc);
  // The output limit of 32 MiB covers the 20 MiB decoded, so only the memory limit of 1 MiB can
  // refuse. The last check raises just that limit, and the same frame decodes.
  auto z = decode_all(Codec::zstd, frame, 32u << 20, 1u << 20);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error(), "zstd: memory limit exceeded");
  EXPECT_TRUE(decode_all(Codec::zstd, frame, 32u << 20, 32u << 20));
}

std::vector<std::string> names(const ZipReader& r) {
  std::vector<std::string> out;
  for (const auto& m : r.members()) out.push_back(m.name);
  return out;
}

TEST(ZipReader, MembersComeInDirectoryOrderWithNamesAsStored) {
  // Local headers first, second, third; the directory lists them reversed.
  const std::string z = fx::zip({{"first.txt", "1"}, {"w\\x.txt", "2"}, {"d\\", ""}, {"Привет.md", "3"}},
                                {3, 2, 1, 0});
  // Indexes follow the directory, not the file: member 0 here is the last one written, which is
  // why read(0) gives "3" and read(3) gives "1".
  auto r = ZipReader::open(z);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names(*r), (std::vector<std::string>{"Привет.md", "d\\", "w\\x.txt", "first.txt"}));
  // A trailing backslash marks a directory, while a backslash inside a name leaves the member a
  // file with its name unchanged.
  EXPECT_TRUE(r->members()[1].is_dir);
  EXPECT_FALSE(r->members()[2].is_dir);
  EXPECT_EQ(r->read(0).bytes, "3");
  EXPECT_EQ(r->read(3).bytes, "1");
  EXPECT_FALSE(r->read(3).error);
}

TEST(ZipReader, RefusesEncryptedAndUnknownMethodsAtCheck) {
  // The values after the data are method and flags. Bit 0 of the flags marks encryption.
  const std::string z = fx::zip({{"plain.txt", "ok"}, {"secret.txt", "x", 8, 0x0001}, {"aes.bin", "x", 99}});
  auto r = ZipReader::open(z);
  // Opening succeeds in spite of the two unreadable members; the refusal is made per member, so
  // plain.txt still passes.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->check(0));
  EXPECT_EQ(r->check(1).error(), "encrypted member: a password would be needed");
  EXPECT_EQ(r->check(2).error(), "unsupported compression method 99");
}

TEST(ZipReader, AMemberNeverDeliversMoreThanItDeclares) {
  const std::string big(10 * 1024 * 1024, '\0');
  // Deflate and stored data are both tried, as the 10 MiB body declares 100 bytes either way.
  for (std::uint16_t method : {std::uint16_t{8}, std::uint16_t{0}}) {
    const std::string z = fx::zip({{"liar.bin", big, method, 0, 100}});
    auto r = ZipReader::open(z);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->members()[0].size, 100u);
    // The result carries bytes and error together: the first 100 bytes are delivered, and the
    // error tells that more followed.
    auto d = r->read(0);
    EXPECT_EQ(d.bytes.size(), 100u) << method;
    EXPECT_EQ(d.error.value_or(""), "member delivers more than its declared size");
  }
  // A limit below the declared size reads only that far, without error.
  const std::string z = fx::zip({{"a.txt", "abcdef"}});
  auto d = ZipReader::open(z)->read(0, 3);
  EXPECT_EQ(d.bytes, "abc");
  EXPECT_FALSE(d.error);
}

TEST(ZipReader, DamagedArchivesAreRefusedAtOpen) {
  // The last six bytes of an archive without a comment are the directory offset (four) and the
  // comment length (two). The third case below writes 0x00FFFFFF as the offset and keeps the
  // length at 0.
  const std::string good = fx::zip({{"a.txt", "abc"}});
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "not a zip archive: no end of central directory record"},
      {std::string(100, 'x'), "not a zip archive: no end of central directory record"},
      // The directory offset pushed past the end.
      {good.substr(0, good.size() - 6) + std::string("\xff\xff\xff\x00\x00\x00", 6),
       "central directory lies outside the archive"},
  };
  for (const auto& c : cases) {
    auto r = ZipReader::open(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  std::vector<fx::ZipEntry> many(5, fx::ZipEntry{"a", "b"});
  // The second argument caps the number of entries; five against four is refused.
  auto r = ZipReader::open(fx::zip(many), 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "more than 4 entries");
}

TEST(ZipReader, MembersThatShareBytesAreRefusedAtOpen) {
  // A thousand records naming one stream.
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("f" + std::to_string(i) + ".txt");
  auto shared = ZipReader::open(fx::zip_shared(std::string(1 << 20, ' '), many));
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "members 0 and 1 overlap");
  // A member that starts inside another: a whole zip member stored as the
  // data of the first, with a record of its own.
  const std::string inner = fx::zip({{"in.txt", "inner text", 0}});
  // 30 bytes of local header, 6 of name and 10 of stored data: the inner member without its
  // directory.
  const std::string inner_member = inner.substr(0, 30 + 6 + 10);
  std::string outer = fx::zip({{"a.bin", inner_member, 0}, {"b.txt", "b", 0}});
  // Point record 1 (b.txt) at the member inside a.bin's data.
  const std::size_t dir = outer.size() - 22 - (46 + 5) * 2;
  // The data of a.bin begins after its 30-byte header and 5-byte name, and the inner member's
  // header stands there.
  const std::uint32_t inside = 30 + 5;
  std::string le;
  fx::put32(le, inside);
  // Skips record 0 (46 + 5 bytes); the local header offset lies 42 bytes into record 1.
  outer.replace(dir + 46 + 5 + 42, 4, le);
  auto nested = ZipReader::open(outer);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "members 0 and 1 overlap");
  // Members side by side, in any directory order, are fine.
  auto apart = ZipReader::open(fx::zip({{"a", "1"}, {"b", "2"}, {"c", "3"}}, {2, 0, 1}));
  ASSERT_TRUE(apart) << apart.error();
  EXPECT_EQ(apart->members().size(), 3u);
}

// One entry per index in names and data. An entry whose data could not be read has the text
// "error" there, and error itself holds only failures of open or next.
struct Read {
  std::vector<std::string> names;
  std::vector<std::string> data;
  std::string error;
};

// The source hands over the whole archive as one piece and then an empty one, which ends the
// stream. bytes must outlive the call, as the pieces are views of it.
Read read_tar(std::string_view bytes) {
  bool given = false;
  TarReader t([&]() -> std::expected<std::string_view, std::string> {
    if (given) return std::string_view();
    given = true;
    return bytes;
  });
  Read out;
  if (auto o = t.open(); !o) {
    out.error = o.error();
    return out;
  }
  for (;;) {
    TarHead h;
    auto n = t.next(h);
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (!*n) return out;
    out.names.push_back(h.path.value_or("?") + (h.is_dir ? "|dir" : "") + "|" + std::to_string(h.size));
    // The buffer is sized from the header and filled by a single read, so a short read shows up as
    // shorter data.
    std::string data(h.size, '\0');
    auto got = t.read(data.data(), data.size());
    out.data.push_back(got ? data.substr(0, *got) : "error");
  }
}

TEST(TarReader, EntriesLinksAndPaxNamesInTheCLocale) {
  const std::string t = fx::tar({{"dir/", "", '5'},
                                 {"dir/a.txt", "hello"},
                                 {"link", "", '2', "dir/a.txt"},
                                 {"Ünïcode/naïve.txt", "x", '0', "", true},
                                 {"bad\xff.txt", "y"}});
  // The header of the pax entry carries another name, so seeing the accented one proves that the
  // extended record was applied. The 0xFF byte is not valid UTF-8 and has to come back unchanged.
  auto r = read_tar(t);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.names, (std::vector<std::string>{"dir/|dir|0", "dir/a.txt|5", "link|0", "Ünïcode/naïve.txt|1",
                                               "bad\xff.txt|1"}));
  EXPECT_EQ(r.data[1], "hello");
}

TEST(TarReader, OneZeroBlockEndsTheArchiveAndSourceErrorsComeThrough) {
  // The first archive is built without end blocks, so exactly one zero block stands before b.txt,
  // which must not be listed.
  std::string t = fx::tar({{"a.txt", "1"}}, false) + std::string(512, '\0') + fx::tar({{"b.txt", "2"}});
  EXPECT_EQ(read_tar(t).names, (std::vector<std::string>{"a.txt|1"}));

  TarReader failing([]() -> std::expected<std::string_view, std::string> { return std::unexpected("source broke"); });
  // libarchive pulls from the source while opening, so the failure appears here and not at the
  // first next.
  auto o = failing.open();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "source broke");
}

}  // namespace
}  // namespace qy::archive
