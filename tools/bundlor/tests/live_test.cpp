// The built bundlor program, run in directories of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "lib/proc/proc.hpp"
#include "tests/support/needs.hpp"
#include "tools/bundlor/tests/fixture.hpp"

namespace {

namespace bt = bundlor::testing;
namespace stdfs = std::filesystem;
using qy::testing::put;
using qy::testing::slurp;
using qy::testing::TempDir;

// Expected help text without its final newline; the comparisons add "\n". Asked for, it is
// expected on stdout with status 0. After an unknown verb it is expected on stderr, behind the
// error and a blank line, with status 2.
const std::string kUsage =
    "bundlor \xe2\x80\x94 a raw git pack reader\n"
    "\n"
    "usage:\n"
    "  bundlor info   [pack]\n"
    "  bundlor walk   [pack] [--limit N]\n"
    "  bundlor list   [pack] [--limit N]\n"
    "  bundlor cat    <oid|@offset> [pack]\n"
    "  bundlor grep   <text> [pack] [--limit N]\n"
    "  bundlor verify [pack]\n"
    "\n"
    "With no pack, the largest pack in ./.git/objects/pack is read.";

struct Ran {
  std::string out;
  std::string err;
  // Stays -1 when the run reports no exit code, so such a run cannot match an expected 0, 1 or 2.
  int code = -1;
};

// Runs the program in `cwd`, which decides where the default pack is looked for and how relative
// paths appear in messages. A run that cannot be carried out throws, failing the test instead of
// returning an empty result that might match.
Ran bundlor(const std::vector<std::string>& args, const stdfs::path& cwd,
            std::optional<int> stdout_fd = std::nullopt) {
  qy::proc::Command cmd(BUNDLOR_PROGRAM, args);
  cmd.cwd = cwd;
  qy::proc::RunOptions opts;
  // Bounds a run that would otherwise hang, such as one that reads a device or waits on a FIFO.
  opts.timeout = std::chrono::seconds(60);
  opts.stdout_fd = stdout_fd;
  auto r = qy::proc::run(cmd, opts);
  if (!r) throw std::runtime_error(r.error());
  return Ran{r->out.bytes, r->err.bytes, r->status.code.value_or(-1)};
}

// A pack made by hand: the blob "hello" at 12 and, as an offset delta on
// it, the blob "helloabc"; the index lists the delta's id first.
struct Small {
  TempDir tmp;
  stdfs::path pack;
  // Both ids come from git hash-object, so the program's hashing is compared with git's and not
  // with itself. This is why a test checks for git before it builds a Small.
  std::string hello_id;
  std::string abc_id;
  std::uint64_t hello_at = 0;
  std::uint64_t abc_at = 0;

  explicit Small(bool with_index = true) {
    hello_id = bt::git_blob_id(tmp.path(), "hello");
    abc_id = bt::git_blob_id(tmp.path(), "helloabc");
    bt::PackBuilder b;
    // The base goes in first because an offset delta stores the distance back to it. The 12-byte
    // pack header puts this blob at 12.
    hello_at = b.blob("hello");
    // The delta declares a base of 5 bytes and a result of 8. 0x90 is a copy with one size byte
    // and no offset bytes, so it copies 5 bytes from offset 0; 0x03 then inserts the three bytes
    // "abc", and 5 + 3 = 8. The delta data is itself 8 bytes long, the size walk prints. The
    // literal is split before "abc" because those letters are hex digits and would extend the \x03
    // escape.
    abc_at = b.ofs_delta(hello_at, bt::delta_varint(5) + bt::delta_varint(8) + "\x90\x05\x03" "abc");
    pack = tmp.path() / "small.pack";
    put(pack, b.bytes());
    // With the later object listed first, index order differs from file order, so the expected
    // output shows which one a verb follows: list and grep start with helloabc, walk with hello.
    if (with_index)
      put(tmp.path() / "small.idx", bt::index_bytes({{bt::raw_id(abc_id), abc_at}, {bt::raw_id(hello_id), hello_at}}));
  }
  // The expected walk lines put eight spaces before this text to fill a ten-column field, which
  // relies on the offset having two digits.
  std::string at(std::uint64_t off) const { return std::to_string(off); }
};

TEST(BundlorCli, UsageForms) {
  TempDir tmp;
  // The first case is an empty argument list. The last shows that a word after help is ignored.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}, {"help", "x"}}) {
    const Ran r = bundlor(args, tmp.path());
    EXPECT_EQ(r.out, kUsage + "\n") << args.size();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
  }
  // "--help" after a verb asks for help too: info does not look for a pack.
  const Ran info = bundlor({"info", "--help"}, tmp.path());
  EXPECT_EQ(info.out, kUsage + "\n");
  EXPECT_EQ(info.err, "");
  EXPECT_EQ(info.code, 0);
}

// The order of checks shows in the unknown verb frob: with no default pack or a missing file, the
// pack's fault is reported with status 1, and the verb is refused only once a pack opens. A
// missing operand or an argument that is not UTF-8 is refused earlier still, with status 2,
// although this directory holds no pack.
TEST(BundlorCli, PackFaultsComeBeforeTheVerb) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  const Small s;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code = 1;  // 2: the command line refused as written
  };
  // For info, "-x" is taken as a pack path and not as an option. The byte 0xE9 opens a three-byte
  // UTF-8 sequence that never continues, so the message shows it escaped.
  const std::vector<Case> cases = {
      {{"frob"}, "bundlor: .git/objects/pack: No such file or directory (os error 2)\n"},
      {{"frob", "nope.pack"}, "bundlor: nope.pack: No such file or directory (os error 2)\n"},
      {{"frob", s.pack.string()}, "bundlor: unknown verb frob\n\n" + kUsage + "\n", 2},
      {{"INFO", s.pack.string()}, "bundlor: unknown verb INFO\n\n" + kUsage + "\n", 2},
      {{"cat"}, "bundlor: cat: needs an object or text\n", 2},
      {{"grep", "--limit", "3"}, "bundlor: grep: needs an object or text\n", 2},
      {{"info", "-x"}, "bundlor: -x: No such file or directory (os error 2)\n"},
      {{"info", std::string("caf\xe9")}, "bundlor: argument \"caf\\xE9\" is not valid UTF-8\n", 2},
      // Only regular files are read: a device would feed the reader without
      // end, a FIFO would hold it.
      {{"info", "/dev/zero"}, "bundlor: /dev/zero: not a regular file\n"},
      {{"list", (tmp.path() / "fifo.pack").string()}, "bundlor: " + (tmp.path() / "fifo.pack").string() + ": not a regular file\n"},
  };
  // The case table holds only the FIFO's path, so creating it here is early enough, but it must
  // exist before the loop or the error would be a missing file. Nothing opens it for writing, so a
  // plain blocking open for reading would wait.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.pack").c_str(), 0600), 0);
  for (const auto& c : cases) {
    const Ran r = bundlor(c.args, tmp.path());
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, c.code) << c.err;
  }
}

TEST(BundlorCli, VerbsOnAHandMadePack) {
  QY_NEEDS_PROGRAM("git");
  const Small s;
  const std::string p = s.pack.string();
  const std::string idx = (s.tmp.path() / "small.idx").string();
  const std::uint64_t bytes = stdfs::file_size(s.pack);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The sizes differ in meaning: walk prints a delta's own data size, while list, cat and grep use
  // the resolved object. Verify's 13 content bytes are 5 + 8. Grep for "abc" finds the text in the
  // delta's result, and an empty text matches nothing. In the quoted text, newline, tab, quote and
  // the combining mark U+0301 (bytes CC 81) come out escaped.
  const std::vector<Case> cases = {
      {{"info", p},
       "pack      " + p + "\nversion   2\nobjects   2\nbytes     " + std::to_string(bytes) + "\nindex     " + idx +
           " (v2, 2 ids)\ntrailer   sha1 ok\n"},
      {{"walk", p},
       "        12  blob               5  " + s.hello_id + "\n        " + s.at(s.abc_at) + "  ofs-delta          8  " +
           s.abc_id + "  (delta)\n\n2 objects, 1 delta, walked to the trailer\n"},
      {{"list", p},
       s.abc_id + "  blob           8\n" + s.hello_id + "  blob           5\n\n      2  blob\n"},
      {{"list", p, "--limit", "1"}, s.abc_id + "  blob           8\n\n      2  blob\n"},
      {{"cat", "@12", p}, "blob 5 bytes\nhello"},
      {{"cat", s.abc_id, p}, "blob 8 bytes\nhelloabc"},
      {{"grep", "abc", p}, s.abc_id + "  blob  8 bytes\n\n1 objects contain \"abc\"\n"},
      {{"grep", "hello", p}, s.abc_id + "  blob  8 bytes\n" + s.hello_id + "  blob  5 bytes\n\n2 objects contain \"hello\"\n"},
      {{"grep", "--limit", "5", "hello", p},
       s.abc_id + "  blob  8 bytes\n" + s.hello_id + "  blob  5 bytes\n\n2 objects contain \"hello\"\n"},
      {{"grep", "zebra", p}, "\n0 objects contain \"zebra\"\n"},
      {{"grep", "", p}, "\n0 objects contain \"\"\n"},
      {{"grep", "a\nb", p}, "\n0 objects contain \"a\\nb\"\n"},
      {{"grep", "\xcc\x81x\t\"", p}, "\n0 objects contain \"\\u{301}x\\t\\\"\"\n"},
      {{"verify", p},
       "trailer   sha1 ok\nhashed    2 of 2 objects\ncontent   13 bytes\nok        every object hashes to its id\n"},
  };
  for (const auto& c : cases) {
    const Ran r = bundlor(c.args, s.tmp.path());
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(r.code, 0);
  }
}

TEST(BundlorCli, Limits) {
  QY_NEEDS_PROGRAM("git");
  const Small s;
  const std::string p = s.pack.string();
  // The totals cover the whole pack whatever the limit, so this tail is the same in each case.
  const std::string tail = "\n2 objects, 1 delta, walked to the trailer\n";
  struct Case {
    std::vector<std::string> limit;
    std::size_t lines;  // entry lines printed by walk
  };
  // A leading plus sign is accepted, and when the option is repeated the first value holds: 1
  // followed by 0 still prints one line.
  const std::vector<Case> cases = {
      {{"--limit", "0"}, 0},
      {{"--limit", "1"}, 1},
      {{"--limit", "+1"}, 1},
      {{"--limit", "1", "--limit", "0"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"walk", p};
    args.insert(args.end(), c.limit.begin(), c.limit.end());
    const Ran r = bundlor(args, s.tmp.path());
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with(tail)) << r.out;
    // Each entry line ends in one newline and the tail holds two, so a limit of 0 leaves 2 and a
    // limit of 1 leaves 3.
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.lines + 2) << c.limit[0];
  }
  // A limit, option or word a verb cannot use: status 2, nothing read.
  const std::string why = ": not a whole number; accepted: a whole number\n";
  // The word after --limit is taken as its value even when it starts with a dash, so -1 is a bad
  // number and not an unknown option. A number above 2^64 - 1 gets its own message. The joined
  // form --limit=1 is not recognised, and info refuses --limit altogether.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"walk", p, "--limit", "abc"}, "bundlor: --limit abc" + why},
      {{"walk", p, "--limit", "-1"}, "bundlor: --limit -1" + why},
      {{"walk", p, "--limit", "99999999999999999999"},
       "bundlor: --limit 99999999999999999999: above 18446744073709551615; accepted: a whole number\n"},
      {{"walk", p, "--limit"}, "bundlor: --limit needs a value\n"},
      {{"walk", p, "--limit=1"}, "bundlor: walk: unknown option \"--limit=1\"\n"},
      {{"grep", "hello", "--y", "zzz", p}, "bundlor: grep: unknown option \"--y\"\n"},
      {{"info", p, "--limit", "1"}, "bundlor: info: unknown option \"--limit\"\n"},
      {{"verify", p, "more"}, "bundlor: verify: unexpected argument \"more\"\n"},
      {{"cat", "@12", p, "more"}, "bundlor: cat: unexpected argument \"more\"\n"},
  };
  for (const auto& [args, err] : refused) {
    const Ran r = bundlor(args, s.tmp.path());
    EXPECT_EQ(r.code, 2) << err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  // grep's limit stops the search after the match that reaches it; 0 still
  // prints one.
  const Ran one = bundlor({"grep", "hello", p, "--limit", "0"}, s.tmp.path());
  // Both blobs contain "hello", but the search ends at helloabc, first in the index. The total is
  // therefore 1: grep counts the matches it reached, unlike the totals of walk and list.
  EXPECT_EQ(one.out, s.abc_id + "  blob  8 bytes\n\n1 objects contain \"hello\"\n");
}

TEST(BundlorCli, CatNeedles) {
  QY_NEEDS_PROGRAM("git");
  const Small s;
  const std::string p = s.pack.string();
  std::string upper = s.abc_id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Given in upper case but expected in lower case in the error, which shows that the message
  // prints the parsed id and not the argument.
  const std::string absent = "0123456789ABCDEF0123456789ABCDEF01234567";
  struct Case {
    std::string needle;
    std::string out;
    std::string err;
  };
  // Offsets are decimal with an optional plus sign; empty, malformed and too large each have their
  // own message. An id must be complete: the short "1234" is not looked up as a prefix.
  const std::vector<Case> cases = {
      {"@12", "blob 5 bytes\nhello", ""},
      {"@+12", "blob 5 bytes\nhello", ""},
      {upper, "blob 8 bytes\nhelloabc", ""},
      {"@", "", "bundlor: offset: cannot parse integer from empty string\n"},
      {"@1x", "", "bundlor: offset: invalid digit found in string\n"},
      {"@-1", "", "bundlor: offset: invalid digit found in string\n"},
      {"@99999999999999999999", "", "bundlor: offset: number too large to fit in target type\n"},
      {"@13", "", ""},  // inside the first stream: some fault, checked below
      {"@9999", "", "bundlor: entry: offset 9999 past the pack body\n"},
      {"1234", "", "bundlor: 1234: not an object id\n"},
      {absent, "", "bundlor: 0123456789abcdef0123456789abcdef01234567: not in this pack\n"},
  };
  for (const auto& c : cases) {
    const Ran r = bundlor({"cat", c.needle, p}, s.tmp.path());
    EXPECT_EQ(r.out, c.out) << c.needle;
    // The blob's header is one byte, so 13 is the first byte of its zlib stream, read here as an
    // object header. Which fault follows depends on the compressed bytes, so just the prefix and
    // status are checked. The continue matters: this case's empty `err` would otherwise demand
    // empty stderr and status 0.
    if (c.needle == "@13") {
      EXPECT_TRUE(r.err.starts_with("bundlor: ")) << r.err;
      EXPECT_EQ(r.code, 1);
      continue;
    }
    EXPECT_EQ(r.err, c.err) << c.needle;
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1) << c.needle;
  }
}

TEST(BundlorCli, WithoutAnIndex) {
  QY_NEEDS_PROGRAM("git");
  const Small s(false);
  const std::string p = s.pack.string();
  const std::uint64_t bytes = stdfs::file_size(s.pack);
  const Ran info = bundlor({"info", p}, s.tmp.path());
  // Without an index, info also leaves out the trailer line.
  EXPECT_EQ(info.out, "pack      " + p + "\nversion   2\nobjects   2\nbytes     " + std::to_string(bytes) +
                          "\nindex     none beside this pack\n");
  const Ran walk = bundlor({"walk", p}, s.tmp.path());
  // Ids come from the index, so walk prints "-" in their place but still reads both entries.
  EXPECT_EQ(walk.out, "        12  blob               5  -\n        " + s.at(s.abc_at) +
                          "  ofs-delta          8  -  (delta)\n\n2 objects, 1 delta, walked to the trailer\n");
  // An offset needs no index, and neither does this delta, whose base is found by its distance.
  EXPECT_EQ(bundlor({"cat", "@" + s.at(s.abc_at), p}, s.tmp.path()).out, "blob 8 bytes\nhelloabc");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{{{"list", p}, "bundlor: list: no .idx beside this pack\n"},
                                         {{"cat", s.abc_id, p}, "bundlor: cat: no .idx beside this pack\n"},
                                         {{"grep", "x", p}, "bundlor: grep: no .idx beside this pack\n"},
                                         {{"verify", p}, "bundlor: verify: no .idx beside this pack\n"}}) {
    const Ran r = bundlor(c.args, s.tmp.path());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 1);
  }
}

TEST(BundlorCli, FaultsAfterPrintedLines) {
  QY_NEEDS_PROGRAM("git");
  Small s;
  const std::string p = s.pack.string();
  const std::string wrong = "1111111111111111111111111111111111111111";
  // The index names the blob at 12 with a wrong id, and an id at no entry.
  const std::string lost = "2222222222222222222222222222222222222222";
  // Replaces the index the constructor wrote and leaves the pack alone, so the trailer still
  // checks out and the faults below come from the index.
  put(s.tmp.path() / "small.idx",
      bt::index_bytes({{bt::raw_id(s.abc_id), s.abc_at}, {bt::raw_id(wrong), 12}, {bt::raw_id(lost), 9999}}));
  const Ran v = bundlor({"verify", p}, s.tmp.path());
  // Verify goes on past a fault and reports each one. Just helloabc matches its id, hence 1 of 3
  // hashed and 8 content bytes; the blob with the wrong id adds to neither number.
  EXPECT_EQ(v.out, "trailer   sha1 ok\nhashed    1 of 3 objects\ncontent   8 bytes\nBAD ID    " + wrong +
                       " != " + s.hello_id + "\nFAILED    " + lost + ": entry: offset 9999 past the pack body\n");
  EXPECT_EQ(v.err, "bundlor: verify: the pack does not check out\n");
  EXPECT_EQ(v.code, 1);

  const Ran l = bundlor({"list", p}, s.tmp.path());
  // List prints ids as the index gives them without re-hashing, so the wrong id appears as a
  // normal line. It stops at the entry that cannot be read, and the totals by kind are not
  // printed.
  EXPECT_EQ(l.out, s.abc_id + "  blob           8\n" + wrong + "  blob           5\n");
  EXPECT_EQ(l.err, "bundlor: " + lost + ": entry: offset 9999 past the pack body\n");
  EXPECT_EQ(l.code, 1);

  const Ran c = bundlor({"cat", wrong, p}, s.tmp.path());
  // Unlike list and grep, cat hashes what it found and refuses to print content that does not
  // match the id.
  EXPECT_EQ(c.err, "bundlor: " + wrong + ": object at 12 hashes to " + s.hello_id + "\n");
  EXPECT_EQ(c.out, "");
  // grep skips what does not resolve.
  EXPECT_EQ(bundlor({"grep", "hello", p}, s.tmp.path()).out,
            s.abc_id + "  blob  8 bytes\n" + wrong + "  blob  5 bytes\n\n2 objects contain \"hello\"\n");
}

TEST(BundlorCli, DamagedTrailerAndWalk) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  const auto gp = bt::make_git_pack(tmp.path() / "repo");
  std::string bytes = slurp(gp.pack);
  // The last 20 bytes are the pack's SHA-1, so flipping one bit of the final byte breaks the
  // checksum while the objects stay intact.
  bytes[bytes.size() - 1] ^= 0x40;
  put(gp.pack, bytes);
  const Ran v = bundlor({"verify"}, gp.repo.dir());
  // Verify ends at a bad trailer without hashing objects: the count stays 0 and there is neither
  // an ok line nor a list of faults.
  EXPECT_EQ(v.out, "trailer   MISMATCH\nhashed    0 of " + std::to_string(gp.entries.size()) +
                       " objects\ncontent   0 bytes\n");
  EXPECT_EQ(v.err, "bundlor: verify: the pack does not check out\n");
  EXPECT_EQ(v.code, 1);
  const Ran i = bundlor({"info"}, gp.repo.dir());
  EXPECT_TRUE(i.out.ends_with("\ntrailer   MISMATCH\n")) << i.out;
  // Info reports the mismatch as a fact about the pack and still succeeds; verify turns it into
  // status 1.
  EXPECT_EQ(i.code, 0);

  const stdfs::path cut = tmp.path() / "cut.pack";
  // The reader takes the last 20 bytes of a file as the trailer, so keeping 30 bytes of the last
  // entry leaves 10 for its header and stream. If that entry began at 1000, the file would end at
  // 1030 and its input at 1010, in the middle of the stream.
  put(cut, bytes.substr(0, gp.entries.back().offset + 30));
  const Ran w = bundlor({"walk", cut.string()}, tmp.path());
  // The entries before the cut are whole, yet none is printed: the walk has to succeed before
  // output starts.
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err, "bundlor: zlib: ran out of pack before the stream ended\n");
  EXPECT_EQ(w.code, 1);
}

TEST(BundlorCli, DefaultPackChoice) {
  QY_NEEDS_PROGRAM("git");
  const Small s;
  TempDir tmp;
  const stdfs::path dir = tmp.path() / ".git/objects/pack";
  stdfs::create_directories(dir);
  // The directory exists but is empty, which gives a different message from a missing directory.
  EXPECT_EQ(bundlor({"info"}, tmp.path()).err, "bundlor: no .pack under .git/objects/pack\n");

  const std::string small = slurp(s.pack);
  // Two packs of one size, a smaller one, a link (sized as the link) and
  // names that are not packs.
  bt::PackBuilder tiny;
  tiny.blob("x");
  // Three packs of equal size make a tie that size cannot settle.
  for (const char* n : {"b.pack", "a.pack", "c.pack"}) put(dir / n, small);
  put(dir / "d.pack", tiny.bytes());
  // This file and the next are larger than the real packs and would win if counted. The extension
  // ".packs" is not ".pack", and a name that is just ".pack" has no extension.
  put(dir / "big.packs", small + small);
  put(dir / ".pack", small + small);
  put(tmp.path() / "huge", small + small + small);
  // The target is three times the size of the tied packs, so following the link when measuring
  // would make e.pack the choice.
  stdfs::create_symlink(tmp.path() / "huge", dir / "e.pack");
  // The listing order, as the directory gives it.
  const auto listing = qy::proc::run(qy::proc::Command("/bin/ls", {"-f", dir.string()}));
  ASSERT_TRUE(listing);
  std::string first;
  std::istringstream names(listing->out.bytes);
  for (std::string n; std::getline(names, n);)
    if (first.empty() && (n == "a.pack" || n == "b.pack" || n == "c.pack")) first = n;
  ASSERT_FALSE(first.empty());
  const Ran r = bundlor({"info"}, tmp.path());
  // The default pack is shown by its path relative to the working directory.
  EXPECT_TRUE(r.out.starts_with("pack      .git/objects/pack/" + first + "\n")) << r.out;
  EXPECT_EQ(r.code, 0);
}

TEST(BundlorCli, ClosedPipe) {
  QY_NEEDS_PROGRAM("git");
  const Small s;
  int fds[2];
  // Close-on-exec keeps the child from inheriting these descriptors as such; the write end reaches
  // it as its stdout. The read end is closed before the first run, so a write fails at once with
  // EPIPE.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  for (const char* verb : {"list", "cat"}) {
    std::vector<std::string> args = {verb, s.pack.string()};
    if (std::string_view(verb) == "cat") args = {"cat", "@12", s.pack.string()};
    const Ran r = bundlor(args, s.tmp.path(), fds[1]);
    // The message shows that the program handles the failed write itself; death by SIGPIPE would
    // leave stderr empty. It also lacks the usual "bundlor: " prefix.
    EXPECT_EQ(r.err, "failed printing to stdout: Broken pipe (os error 32)\n") << verb;
    EXPECT_EQ(r.code, 1);
  }
  ::close(fds[1]);
}

// A checkout made by git: verify passes and list agrees with git.
TEST(BundlorCli, LiveCheckout) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  const auto gp = bt::make_git_pack(tmp.path() / "repo");
  const Ran v = bundlor({"verify"}, gp.repo.dir());
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_TRUE(v.out.ends_with("\nok        every object hashes to its id\n")) << v.out;
  // The expected count is the number of objects git verify-pack listed, so an object missing from
  // the index would show.
  EXPECT_TRUE(v.out.starts_with("trailer   sha1 ok\nhashed    " + std::to_string(gp.entries.size()) + " of " +
                                std::to_string(gp.entries.size()) + " objects\n"))
      << v.out;

  const Ran l = bundlor({"list"}, gp.repo.dir());
  ASSERT_EQ(l.code, 0) << l.err;
  std::map<std::string, std::string> listed;
  std::istringstream in(l.out);
  // Stops at the blank line that separates the objects from the totals by kind, which would
  // otherwise be read as ids.
  for (std::string line; std::getline(in, line) && !line.empty();) {
    std::istringstream ls(line);
    std::string id, kind;
    ls >> id >> kind;
    listed[id] = kind;
  }
  std::map<std::string, std::string> from_git;
  // For a delta, git's type is that of the resolved object, so agreement means list followed the
  // chains. Maps keyed by id are compared because these entries are in offset order while list
  // follows the index.
  for (const auto& g : gp.entries) from_git[g.id] = g.type;
  EXPECT_EQ(listed, from_git);
}

}  // namespace
