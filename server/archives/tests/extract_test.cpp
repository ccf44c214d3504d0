// Archive extraction: the suffix table, the entry rules, zip, tar and single
// files, nesting, titles, the bounds, and the record's JSON forms.
#include "server/archives/extract.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "lib/archive/tests/support/fixtures.hpp"
#include "lib/fs/fs.hpp"
#include "tests/support/support.hpp"

namespace quillory::archive {
namespace {

namespace fx = qy::archive::fixtures;

// A success yields a marker instead of an error text, so a comparison fails readably and error()
// is not called on a result that has none.
std::string error_of(std::string_view data, const std::string& name, const Limits& lim = {}) {
  auto r = extract(data, name, lim);
  return r ? "<extracted>" : r.error();
}

// A failure is recorded but does not stop the caller, which gets an empty result; a test that then
// indexes entries needs its own size check.
ArchiveResult ok(std::string_view data, const std::string& name, const Limits& lim = {}) {
  auto r = extract(data, name, lim);
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
  return r ? *r : ArchiveResult{};
}

// The size is the member's, the content figure is the length of the kept text, and the two can
// differ. "content=0" means an empty text was kept, "none" that nothing was.
std::string describe(const ArchiveEntry& e) {
  return e.path + "|" + std::to_string(e.size) + (e.is_dir ? "|dir" : "") +
         (e.content ? "|content=" + std::to_string(e.content->size()) : "|none");
}

std::vector<std::string> describe(const ArchiveResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(describe(e));
  return out;
}

// Follows the order of the list, so the tests also pin the order in which left-out members are
// reported.
std::vector<std::string> left_out(const ArchiveResult& r) {
  std::vector<std::string> out;
  for (const auto& l : r.left_out) out.push_back(l.path + "|" + std::to_string(l.size) + "|" + l.why);
  return out;
}

TEST(Extract, TheNameChoosesTheReader) {
  EXPECT_EQ(error_of("hello", "notes.txt"), "Unsupported archive format: notes.txt");
  const std::string tgz = fx::gzip(fx::tar({{"a.txt", "hi"}}));
  // Upper case still selects the reader, but the title keeps the whole name: choosing ignores case
  // and stripping the suffix does not.
  auto r = ok(tgz, "Backup.TAR.GZ");
  EXPECT_EQ(r.title, "Backup.TAR.GZ");
  EXPECT_EQ(r.filename, "Backup.TAR.GZ");
  EXPECT_EQ(r.description, "Archive extracted from Backup.TAR.GZ with 1 entries");
  // Every tar form and the zip, by name only.
  const std::string t = fx::tar({{"x.txt", "x"}});
  // Each row holds the same single member in another container, so one expected list serves them
  // all.
  for (auto [bytes, name] : std::vector<std::pair<std::string, std::string>>{{t, "p.tar"},
                                                                              {fx::gzip(t), "p.tgz"},
                                                                              {fx::bzip2(t), "p.tar.bz2"},
                                                                              {fx::bzip2(t), "p.tbz"},
                                                                              {fx::xz(t), "p.txz"},
                                                                              {fx::zip({{"x.txt", "x"}}), "p.zip"}})
    EXPECT_EQ(describe(ok(bytes, name)), (std::vector<std::string>{"x.txt|1|content=1"})) << name;
}

TEST(Extract, ZipLeavesOutSvgJsonAndHugeMembers) {
  const std::string readme = "# Read me\n";
  const std::string z = fx::zip({{"a/", ""},
                                 {"a/readme.md", readme},
                                 {"a/logo.svg", "<svg/>"},
                                 {"a/data.json", "{}"},
                                 {"a/big.bin", std::string(2 * 1024 * 1024, 'b')}});
  auto r = ok(z, "site.zip");
  EXPECT_EQ(describe(r), (std::vector<std::string>{"a/|0|dir|none", "a/readme.md|10|content=10",
                                                   "a/big.bin|2097152|none"}));
  // Only listed members count: 10 bytes of readme plus the 2 MiB file, whose content was not kept.
  // The svg and json bytes are not in the sum, while the directory does count as one of the 3
  // entries.
  EXPECT_EQ(r.total_size, 10u + 2'097'152u);
  EXPECT_EQ(r.entry_count, 3u);
  EXPECT_EQ(r.description, "Zip archive extracted from site.zip with 3 entries");
  EXPECT_EQ(r.title, "site");
}

// A stream written in several members (or streams) is one file, decoded
// whole; every member left out is listed with why; members of one path stay
// two entries.
TEST(Extract, WholeStreamsLeftOutMembersAndRepeatedPaths) {
  // Tar works in 512-byte blocks, so a.txt takes bytes 0 to 1023 and the cut at 700 falls before
  // b.txt. A reader that stopped at the end of the first compressed member would lose b.txt.
  const std::string tar = fx::tar({{"a.txt", "alpha\n"}, {"b.txt", std::string(3000, 'b')}});
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> entries;
    std::string content;  // of the first entry
  } cases[] = {
      {"notes.txt.gz", fx::gzip("part one\n") + fx::gzip("part two\n"), {"notes.txt|18|content=18"},
       "part one\npart two\n"},
      {"notes.txt.bz2", fx::bzip2("part one\n") + fx::bzip2("part two\n"), {"notes.txt|18|content=18"},
       "part one\npart two\n"},
      {"notes.txt.xz", fx::xz("part one\n") + fx::xz("part two\n"), {"notes.txt|18|content=18"},
       "part one\npart two\n"},
      {"two.tar.gz", fx::gzip(tar.substr(0, 700)) + fx::gzip(tar.substr(700)), {"a.txt|6|content=6", "b.txt|3000|content=3000"},
       "alpha\n"},
      {"two.tar.bz2", fx::bzip2(tar.substr(0, 700)) + fx::bzip2(tar.substr(700)),
       {"a.txt|6|content=6", "b.txt|3000|content=3000"}, "alpha\n"},
      {"two.tar.xz", fx::xz(tar.substr(0, 700)) + fx::xz(tar.substr(700)), {"a.txt|6|content=6", "b.txt|3000|content=3000"},
       "alpha\n"},
  };
  for (const auto& c : cases) {
    auto r = ok(c.bytes, c.name);
    EXPECT_EQ(describe(r), c.entries) << c.name;
    // The list comparison above has already reported an empty result; the guard only keeps the
    // index valid.
    if (!r.entries.empty()) EXPECT_EQ(r.entries[0].content.value_or(""), c.content) << c.name;
  }

  // A member past the bound (zeros deflate to a few KiB).
  const std::string z = fx::zip({{"keep.txt", "k"}, {"huge.log", std::string(kLeaveOutAbove + 1, '\0')},
                                 {"a.svg", "<svg/>"}});
  auto big = extract(z, "big.zip");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(describe(*big), (std::vector<std::string>{"keep.txt|1|content=1"}));
  // One byte past the bound is enough to leave a member out. The reported size is the member's
  // own, and the svg is listed for its name although it is only 6 bytes.
  EXPECT_EQ(left_out(*big), (std::vector<std::string>{"huge.log|10485761|larger than 10485760 bytes",
                                                      "a.svg|6|svg and json members are not extracted"}));

  // The sizes differ, 8 and 9 bytes, so the check shows that both members survive and in which
  // order.
  auto twice = ok(fx::tar({{"a.txt", "first a\n"}, {"a.txt", "second a\n"}}), "twice.tar");
  EXPECT_EQ(describe(twice), (std::vector<std::string>{"a.txt|8|content=8", "a.txt|9|content=9"}));
}

// Pairs of rows sit on either side of each limit. Content must be shorter than 10 MiB for .md and
// 1 MiB for .bin, while the entry itself survives up to exactly 10 MiB. More than 90% of the bytes
// must be text: 9 of 10 is refused. The Russian row has 2 ASCII bytes out of 20, so it gets no
// content despite its .txt name.
TEST(Extract, SizeLimitsAndTheTextRule) {
  struct Case {
    std::string name;
    std::string data;
    std::string entry;  // "" when left out
  } cases[] = {
      {"x.md", std::string(10'485'760, 'a'), "x.md|10485760|none"},
      {"x.md", std::string(10'485'761, 'a'), ""},
      {"x.bin", std::string(1'048'575, 'a'), "x.bin|1048575|content=1048575"},
      {"x.bin", std::string(1'048'576, 'a'), "x.bin|1048576|none"},
      {"empty.bin", "", "empty.bin|0|content=0"},
      {"nine.bin", "abcdefghi\x01", "nine.bin|10|none"},
      {"ten.bin", "abcdefghij", "ten.bin|10|content=10"},
      {"ru.txt", "Привет, мир", "ru.txt|20|none"},
  };
  for (const auto& c : cases) {
    auto r = ok(fx::tar({{c.name, c.data}}), "t.tar");
    if (c.entry.empty()) {
      EXPECT_TRUE(r.entries.empty()) << c.name;
      // A member that is left out adds nothing to the total.
      EXPECT_EQ(r.total_size, 0u);
    } else {
      ASSERT_EQ(r.entries.size(), 1u) << c.name;
      EXPECT_EQ(describe(r.entries[0]), c.entry);
    }
  }
}

TEST(Extract, IsTextBySuffixThenNinetyOnePercent) {
  // 901 text bytes of 1000 lie between the two thresholds: enough to keep the content at
  // extraction, too few for is_text, which wants 91 whole percent.
  std::string almost(1000, 'a');
  for (int i = 0; i < 99; ++i) almost[i] = '\x01';  // 901 text bytes
  auto r = ok(fx::tar({{"m.bin", almost}, {"e.bin", ""}, {"e.md", ""}, {"ok.bin", std::string(91, 'a') + std::string(9, '\x02')}}), "t.tar");
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_TRUE(r.entries[0].content);  // 901 > 900 passes extraction
  EXPECT_FALSE(is_text(r.entries[0]));  // floor(90.1) = 90 < 91
  EXPECT_FALSE(is_text(r.entries[1]));
  EXPECT_TRUE(is_text(r.entries[2]));
  EXPECT_TRUE(is_text(r.entries[3]));
  // The suffix alone decides here, in any case, even for an entry with no content.
  EXPECT_TRUE(is_text(ArchiveEntry{"DATA.JSON", 0, false, std::nullopt}));
}

TEST(Extract, ZipEdgeCases) {
  // An archive with no members is a valid result, not an error.
  auto empty = ok(fx::zip({}), "e.zip");
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.total_size, 0u);
  EXPECT_EQ(empty.description, "Zip archive extracted from e.zip with 0 entries");

  // One encrypted member fails the whole archive, so the readable ok.txt is not returned either.
  // Entry numbers start at 0, which makes the second member entry 1.
  EXPECT_EQ(error_of(fx::zip({{"ok.txt", "x"}, {"secret.txt", "x", 8, 1}}), "s.zip"),
            "Zip entry 1: encrypted member: a password would be needed");
  // Unknown methods fail at open, before the entry rules (even for a left-out name).
  EXPECT_EQ(error_of(fx::zip({{"pic.svg", "x", 99}}), "m.zip"), "Zip entry 0: unsupported compression method 99");
  EXPECT_EQ(error_of("not a zip", "n.zip"), "Zip error: not a zip archive: no end of central directory record");

  // Names as stored, in directory order; "\" ends a directory; a lying
  // member gives only what it declares.
  auto r = ok(fx::zip({{"w\\x.txt", "w"}, {"d\\", ""}, {"Привет.md", "hi"}, {"liar.txt", "hello world", 8, 0, 5}},
                      {3, 2, 1, 0}),
              "z.zip");
  // The list {3, 2, 1, 0} reverses the directory, so the last member comes first. liar.txt holds
  // 11 bytes but declares 5, and the directory keeps its backslash in the path.
  EXPECT_EQ(describe(r), (std::vector<std::string>{"liar.txt|5|content=5", "Привет.md|2|content=2", "d\\|0|dir|none",
                                                   "w\\x.txt|1|content=1"}));
  EXPECT_EQ(*r.entries[0].content, "hello");
}

TEST(Extract, TarEdgeCases) {
  // Links and special files are no members' text: left out, and listed.
  auto links = ok(fx::tar({{"link", "", '2', "target"}, {"fifo", "", '6'}}), "l.tar");
  // An archive of nothing but links and special files still extracts, with an empty entry list.
  EXPECT_EQ(describe(links), (std::vector<std::string>{}));
  EXPECT_EQ(left_out(links), (std::vector<std::string>{"link|0|a link", "fifo|0|a device or other special file"}));
  // A pax name with UTF-8 (this process never sets a locale) and a GNU-style raw invalid byte.
  auto names = ok(fx::tar({{"Ünïcode/naïve.txt", "x", '0', "", true}, {"bad\xff.txt", "y"}}), "n.tar");
  EXPECT_EQ(names.entries[0].path, "Ünïcode/naïve.txt");
  // 0xFF cannot occur in UTF-8, so that one byte becomes U+FFFD, the three bytes EF BF BD, and the
  // rest of the name is kept.
  EXPECT_EQ(names.entries[1].path, "bad\xef\xbf\xbd.txt");

  const std::string tgz = fx::gzip(fx::tar({{"a.txt", "a"}, {"big.bin", std::string(300'000, 'q')}}));
  // The archive opens and then fails while its entries are read, so the result is an error and not
  // a partial list with a.txt. Only the prefix is compared below, as the detail depends on where
  // the compressed stream breaks.
  const std::string cut = error_of(tgz.substr(0, tgz.size() / 2), "cut.tar.gz");
  EXPECT_TRUE(cut.starts_with("Tar entry error: ")) << cut;
  // Input that is no tar at all gives the other prefix, "Tar error", without "entry".
  EXPECT_TRUE(error_of("definitely not a tar archive", "x.tar").starts_with("Tar error: "));
}

TEST(Extract, NestedArchivesInTars) {
  const std::string lib = fx::gzip(fx::tar({{"lib/a.txt", "inner"}}));
  std::string big_zip = fx::zip({{"pad.bin", std::string(1'100'000, 'z'), 0}});
  auto r = ok(fx::tar({{"lib.tar.gz", lib},
                       {"big.zip", big_zip},
                       {"n.tbz2", fx::bzip2(fx::tar({{"x", "x"}}))},
                       {"bad.zip", "not a zip"}}),
              "outer.tar");
  // Only lib.tar.gz is opened here, and its members get its name as a path prefix. big.zip is
  // stored uncompressed to stay above 1 MiB, so it is listed without content. bad.zip is no zip,
  // yet it stays as nine bytes of text and does not fail the outer archive.
  EXPECT_EQ(describe(r), (std::vector<std::string>{"lib.tar.gz/lib/a.txt|5|content=5",
                                                   "big.zip|" + std::to_string(big_zip.size()) + "|none",
                                                   "n.tbz2|" + std::to_string(fx::bzip2(fx::tar({{"x", "x"}})).size()) + "|none",
                                                   "bad.zip|9|content=9"}));
  // A nested archive adds its own size, not its members'.
  EXPECT_EQ(r.total_size, lib.size() + big_zip.size() + fx::bzip2(fx::tar({{"x", "x"}})).size() + 9);
}

TEST(Extract, SingleCompressedFiles) {
  // The title loses both directory and suffix, while the entry path loses only the suffix.
  auto log = ok(fx::gzip("line one\nline two\n"), "logs/app.log.gz");
  EXPECT_EQ(log.title, "app.log");
  EXPECT_EQ(describe(log), (std::vector<std::string>{"logs/app.log|18|content=18"}));
  EXPECT_EQ(log.description, "Single compressed file extracted from logs/app.log.gz");
  EXPECT_EQ(log.total_size, 18u);

  // The decoded bytes are a tar although the name does not say so, and they are read as one. The
  // filename then drops its ".gz", unlike a file named .tar.gz, which keeps its full name.
  auto backup = ok(fx::gzip(fx::tar({{"etc/a.conf", "k=v"}})), "backup.gz");
  EXPECT_EQ(backup.filename, "backup");
  EXPECT_EQ(backup.description, "Archive extracted from backup with 1 entries");
  EXPECT_EQ(describe(backup), (std::vector<std::string>{"etc/a.conf|3|content=3"}));

  // The size counts the 3 decoded bytes; the content has 1 + 3 + 1 = 5.
  EXPECT_EQ(describe(ok(fx::xz(std::string("\x00\xff\x01", 3)), "b.xz")), (std::vector<std::string>{"b|3|content=5"}));  // U+FFFD in place of 0xFF
  // Three text bytes of four are 75%, too few to be kept here.
  EXPECT_EQ(describe(ok(fx::bzip2(std::string("abc\x01", 4)), "c.bz2")), (std::vector<std::string>{"c|4|none"}));
  EXPECT_EQ(error_of("garbage", "g.gz"), "Read error: gzip: incorrect header check");
  // Twelve bytes reach past the 10-byte gzip header, so the stream is recognised as gzip and the
  // error is about its end, not its header.
  EXPECT_EQ(error_of(fx::gzip("abc").substr(0, 12), "g.gz"), "Read error: truncated gzip input");
  EXPECT_EQ(error_of(fx::bzip2("abc").substr(0, 20), "g.bz2"), "Read error: decompression not finished but EOF reached");
}

TEST(Extract, Titles) {
  // Suffixes are stripped repeatedly and a dot left at the end goes too: "x.zip.zip" gives "x" and
  // "a..zip" gives "a". Stripping is case-sensitive, so "A.ZIP" stays whole.
  struct Case {
    std::string name, bytes, title;
  } cases[] = {
      {"a..zip", fx::zip({}), "a"},
      {"x.zip.zip", fx::zip({}), "x"},
      {"A.ZIP", fx::zip({}), "A.ZIP"},
      {"dist/backup-2024.tar.gz", fx::gzip(fx::tar({})), "backup-2024"},
      {"p.tar.tar", fx::tar({}), "p"},
      {"dir/notes.tar.gz.", fx::gzip("x"), "notes.tar.gz"},  // ".gz." is not a suffix: not chosen
  };
  for (const auto& c : cases) {
    auto r = extract(c.bytes, c.name);
    // The row ending in a dot is the one that may be refused, which is why this loop calls extract
    // directly: ok would report the refusal as a failure.
    if (!r) {
      EXPECT_EQ(c.name, "dir/notes.tar.gz.");
      continue;
    }
    EXPECT_EQ(r->title, c.title) << c.name;
  }
}

TEST(ExtractBounds, ABzip2BombStopsAtTheSingleFileCapWithLittleMemory) {
  // 1 GiB of zeros in 785 bytes.
  auto bomb = qy::fs::read_file(std::string(QL_SOURCE_DIR) + "/server/archives/tests/data/zeros-1g.bz2");
  ASSERT_TRUE(bomb);
  // Pins the test data, so a replaced or damaged file is noticed before the bounds below are
  // judged on it.
  ASSERT_EQ(bomb->size(), 785u);
  // A peak only rises, so it has to be read just before the call; the difference is then what the
  // extraction added.
  const long before = qy::testing::peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  // 268435456 is 256 MiB, so decoding ends after about a quarter of the zeros.
  EXPECT_EQ(error_of(*bomb, "zeros.bz2"), "Read error: decoded data larger than 268435456 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // The zeros are never kept: they cannot be content.
  if (qy::testing::kResidentSetBounds) EXPECT_LT(qy::testing::peak_rss_kib() - before, 16 * 1024);
  // As a tar.bz2 the zeros end the archive at its first block.
  EXPECT_TRUE(ok(*bomb, "zeros.tar.bz2").entries.empty());
}

TEST(ExtractBounds, EveryBoundFailsClearly) {
  const std::string big_member = fx::tar({{"zeros.bin", std::string(4 << 20, '\0')}});
  // Each case sets one field and leaves the rest at their defaults, so the error can be tied to
  // that bound.
  Limits stream;
  stream.max_decoded = 1 << 20;
  // 4 MiB of zeros compress to very little; the bound is on decoded bytes, not on the size of the
  // upload.
  EXPECT_EQ(error_of(fx::bzip2(big_member), "b.tar.bz2", stream), "Tar entry error: decoded data larger than 1048576 bytes");

  Limits entries;
  entries.max_entries = 3;
  // Three entries are allowed, so the fourth is the first to fail.
  const std::vector<fx::TarEntry> four{{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}};
  EXPECT_EQ(error_of(fx::tar(four), "e.tar", entries), "Tar entry error: more than 3 entries");
  EXPECT_EQ(error_of(fx::zip({{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}}), "e.zip", entries),
            "Zip error: more than 3 entries");
  // Nested entries count toward the same bound.
  EXPECT_EQ(error_of(fx::tar({{"1", ""}, {"n.tar.gz", fx::gzip(fx::tar({{"2", ""}, {"3", ""}, {"4", ""}}))}}), "n.tar",
                     entries),
            "Tar entry error: more than 3 entries");

  Limits text;
  text.max_text = 10;
  // Each text fits alone; 6 + 6 = 12 bytes pass the bound of 10, so the bound covers the sum.
  EXPECT_EQ(error_of(fx::tar({{"a.txt", "123456"}, {"b.txt", "123456"}}), "t.tar", text),
            "Tar entry error: extracted text larger than 10 bytes");
  EXPECT_EQ(error_of(fx::gzip(std::string(11, 'a')), "t.gz", text), "Read error: extracted text larger than 10 bytes");

  Limits single;
  single.max_single = 100;
  // A single compressed file has a bound of its own, and 101 bytes are the first size over it.
  EXPECT_EQ(error_of(fx::gzip(std::string(101, 'a')), "s.gz", single), "Read error: decoded data larger than 100 bytes");
}

// A tar.xz whose member is the level below, each stream asking for a
// dictionary of 4 GiB: the shape that took the server to 3.6 GiB.
std::string nested_xz(int levels, std::uint8_t dictionary) {
  // The leaf archive is the first level and the loop adds levels - 1 around it, so nested_xz(1,
  // ...) is one plain tar.xz.
  std::string inner = fx::xz_dictionary(fx::xz(fx::tar({{"leaf.txt", std::string(200'000, 'a')}})), dictionary);
  for (int i = 1; i < levels; ++i)
    inner = fx::xz_dictionary(fx::xz(fx::tar({{"n.tar.xz", inner}})), dictionary);
  return inner;
}

TEST(ExtractBounds, XzDecodersShareOneMemoryBound) {
  // Made before the resident set is read: the encoder's memory is not ours.
  const std::string four = nested_xz(4, 40), one = nested_xz(1, 40);
  const std::string single = fx::xz_dictionary(fx::xz("plain"), 40);
  const long before = qy::testing::peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  // The outermost stream already asks for too much, so four levels and one level end with the same
  // error, and the time and memory checks below show that it comes early.
  EXPECT_EQ(error_of(four, "top.tar.xz"), "Tar entry error: xz: memory limit exceeded");
  EXPECT_EQ(error_of(one, "one.tar.xz"), "Tar entry error: xz: memory limit exceeded");
  EXPECT_EQ(error_of(single, "one.xz"), "Read error: xz: memory limit exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  if (qy::testing::kResidentSetBounds) EXPECT_LT(qy::testing::peak_rss_kib() - before, 16 * 1024);

  // 192 MiB and 96 MiB each fit in 256 MiB, but not both at once: the inner
  // stream is refused while the outer one is open, and that fails the whole
  // extraction instead of leaving the inner archive as a plain file.
  const std::string inner = fx::xz_dictionary(fx::xz(fx::tar({{"a.txt", "a"}})), 29);
  // The inner archive opens on its own, so the refusal further down comes from sharing the bound
  // and not from this stream.
  EXPECT_EQ(describe(ok(inner, "inner.tar.xz")), (std::vector<std::string>{"a.txt|1|content=1"}));
  // xz codes a dictionary size as 2 or 3 shifted left by half the code plus 11: 29 gives 3 << 25,
  // 96 MiB, and 31 gives 3 << 26, 192 MiB. Together they need 288 MiB.
  const std::string outer = fx::xz_dictionary(fx::xz(fx::tar({{"n.tar.xz", inner}})), 31);
  EXPECT_EQ(error_of(outer, "outer.tar.xz"), "Tar entry error: xz: memory limit exceeded");
  Limits roomy;
  // 320 MiB covers the 288 MiB of both dictionaries, so the same bytes now extract.
  roomy.xz_memory = 320u << 20;
  EXPECT_EQ(describe(ok(outer, "outer.tar.xz", roomy)), (std::vector<std::string>{"n.tar.xz/a.txt|1|content=1"}));
}

TEST(ExtractBounds, OneDecodedBudgetOverEveryLevelAndEveryZipMember) {
  Limits budget;
  budget.max_decoded = 1 << 20;
  // Two nested archives of 600 KB each: each alone fits, together they do not.
  const std::string half = fx::gzip(fx::tar({{"z.bin", std::string(600'000, '\0')}}));
  EXPECT_TRUE(extract(fx::tar({{"a.tar.gz", half}}), "one.tar", budget));
  // Two times 600,000 bytes pass 1,048,576, so the budget carries over from one nested archive to
  // the next instead of starting afresh.
  EXPECT_EQ(error_of(fx::tar({{"a.tar.gz", half}, {"b.tar.gz", half}}), "two.tar", budget),
            "Tar entry error: decoded data larger than 1048576 bytes");
  // Zip members count whether or not they turn out to be text.
  const std::string binary(600'000, '\x01');
  EXPECT_TRUE(extract(fx::zip({{"a.bin", binary}}), "one.zip", budget));
  EXPECT_EQ(error_of(fx::zip({{"a.bin", binary}, {"b.bin", binary}}), "two.zip", budget),
            "Zip error: decoded data larger than 1048576 bytes");
  // A single file must obey max_decoded as well as max_single, which is still at its larger
  // default here.
  EXPECT_EQ(error_of(fx::gzip(std::string(2 << 20, ' ')), "s.gz", budget),
            "Read error: decoded data larger than 1048576 bytes");
}

TEST(ExtractBounds, OverlappingZipMembersAreRefusedAtOnce) {
  // 1,000 records over one deflate stream of 10 MiB: about 10 GiB of
  // inflating before, refused before any of it now.
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  const std::string z = fx::zip_shared(std::string(10 << 20, ' '), names);
  // Confirms that the records really share one stream and that the archive stays tiny beside what
  // it claims to hold.
  EXPECT_LT(z.size(), 80'000u);
  const auto t0 = std::chrono::steady_clock::now();
  // The first overlapping pair is named, and the time limit below would hardly allow inflating a
  // thousand members first.
  EXPECT_EQ(error_of(z, "bomb.zip"), "Zip error: members 0 and 1 overlap");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // One record over the same stream is an ordinary member.
  EXPECT_EQ(describe(ok(fx::zip_shared(std::string(1000, ' '), {"one.txt"}), "one.zip")),
            (std::vector<std::string>{"one.txt|1000|content=1000"}));
}

// n spaces as one gzip member, made a piece at a time: the test's own
// peak stays where it was.
std::string gzip_of_spaces(std::uint64_t n) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string piece(1 << 16, ' ');
  std::string out;
  char buf[1 << 16];
  // The loop has no condition, so n = 0 still makes one pass with Z_FINISH and gives a valid empty
  // member.
  for (std::uint64_t left = n;;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    left -= take;
    // zlib's input pointer may be declared non-const, but deflate only reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(take);
    // left has already been reduced, so 0 marks the last piece, the one that must finish the
    // stream.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full buffer may mean more output is waiting, so deflate runs again until it leaves room;
    // by then it has also taken all of its input, and next_in can be replaced.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) {
      // Z_STREAM_END shows that the trailer was written; without it the member would be truncated.
      EXPECT_EQ(rc, Z_STREAM_END);
      break;
    }
  }
  deflateEnd(&z);
  return out;
}

TEST(ExtractBounds, ASingleStreamKeepsTextOnlyBelowTheEntryLimit) {
  // 256 MiB of spaces in some 260 KB of gzip: counted, never kept (it kept
  // 257 MiB per upload before).
  const std::string spaces = gzip_of_spaces(256u << 20);
  EXPECT_LT(spaces.size(), 300'000u);
  const long before = qy::testing::peak_rss_kib();
  // 256 MiB is exactly the cap for a single file, so it is accepted, and the full size is reported
  // although no content is kept.
  EXPECT_EQ(describe(ok(spaces, "spaces.gz")), (std::vector<std::string>{"spaces|268435456|none"}));
  if (qy::testing::kResidentSetBounds) EXPECT_LT(qy::testing::peak_rss_kib() - before, 16 * 1024);

  // The limit follows the name without ".gz": 1 MiB for "x", 10 MiB for "notes.txt". Content is
  // kept one byte below the limit and dropped at it.
  struct Case {
    std::string name;
    std::uint64_t spaces;
    std::string entry;
  } cases[] = {
      {"x.gz", 1'048'575, "x|1048575|content=1048575"},
      {"x.gz", 1'048'576, "x|1048576|none"},
      {"notes.txt.gz", 10'485'759, "notes.txt|10485759|content=10485759"},
      {"notes.txt.gz", 10'485'760, "notes.txt|10485760|none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(ok(fx::gzip(std::string(c.spaces, ' ')), c.name)), (std::vector<std::string>{c.entry}));
}

TEST(ExtractBounds, NestingDeeperThanFourFails) {
  // Each level holds the one below.
  auto nest = [](int levels) {
    std::string inner = fx::gzip(fx::tar({{"leaf.txt", "leaf"}}));
    // The leaf archive is not counted in levels, so nest(4) makes five archives: the top one and
    // four nested in it.
    for (int i = 0; i < levels; ++i) inner = fx::gzip(fx::tar({{"n.tar.gz", inner}}));
    return inner;
  };
  auto four = ok(nest(4), "top.tar.gz");
  ASSERT_EQ(four.entries.size(), 1u);
  EXPECT_EQ(four.entries[0].path, "n.tar.gz/n.tar.gz/n.tar.gz/n.tar.gz/leaf.txt");
  const auto t0 = std::chrono::steady_clock::now();
  // The fifth nested archive fails the whole extraction; it is not kept as an ordinary file.
  EXPECT_EQ(error_of(nest(5), "top.tar.gz"), "Tar entry error: archives nested more than 4 deep");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(ArchiveRecord, JsonFormsReadBack) {
  ArchiveResult r{"a.zip", "a", "d", {{"x/", 0, true, std::nullopt}, {"x/y.txt", 2, false, "hi"}}, 2, 2};
  const std::string pretty = write_archive_result(r, true);
  // The first 40 characters pin the two-space indent and the key order, and the next check pins
  // that no line break follows the closing brace.
  EXPECT_EQ(pretty.substr(0, 40), "{\n  \"filename\": \"a.zip\",\n  \"title\": \"a\",");
  EXPECT_TRUE(pretty.ends_with("\"entry_count\": 2\n}"));
  EXPECT_NE(pretty.find("\"content\": null"), std::string::npos);
  EXPECT_EQ(write_archive_result(r, false),
            R"({"filename":"a.zip","title":"a","description":"d","entries":[{"path":"x/","size":0,"is_dir":true,"content":null},{"path":"x/y.txt","size":2,"is_dir":false,"content":"hi"}],"total_size":2,"entry_count":2})");
  auto back = read_archive_result(pretty);
  ASSERT_TRUE(back) << back.error();
  // Comparing the compact forms checks all written fields at once, including the difference
  // between null and a text.
  EXPECT_EQ(write_archive_result(*back, false), write_archive_result(r, false));

  // A record may also be an array, with its values in the order in which the object form writes
  // its keys; entries work the same way.
  auto arr = read_archive_result(R"(["f","t","d",[["p",1,false,"c"]],1,1])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->entries[0].content.value_or(""), "c");
  // Keys may come in any order, the unknown "x" is ignored and a missing content reads as none.
  // The entry_count of 0 is accepted beside one entry, so the reader does not check one against
  // the other.
  auto reordered = read_archive_result(
      R"({"entry_count":0,"entries":[{"path":"p","size":1,"is_dir":false}],"x":1,"total_size":0,"description":"","title":"","filename":"f"})");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_FALSE(reordered->entries[0].content);
  // A repeated key is refused instead of letting one of the values win, and the next record is
  // refused because entry_count is missing.
  EXPECT_FALSE(read_archive_result(R"({"filename":"a","filename":"b","title":"","description":"","entries":[],"total_size":0,"entry_count":0})"));
  EXPECT_FALSE(read_archive_result(R"({"filename":"a","title":"","description":"","entries":[],"total_size":0})"));
}

}  // namespace
}  // namespace quillory::archive
