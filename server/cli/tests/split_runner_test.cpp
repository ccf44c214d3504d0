/*
 * Checks the split subcommand from its arguments to its text or JSON report, along with the memory
 * lines it writes to the error output. The split helper parses the arguments and calls the runner
 * directly, because the runner needs a file to use as standard input. The mem_labels helper
 * reduces the memory lines to their labels, since the sizes differ from run to run. Those labels
 * also show how far a run got, which the failure cases use to fix the step at which each error
 * arises.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/cli/runners.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

// The labels of the memory lines, in order; every line must have the form.
std::vector<std::string> mem_labels(const std::string& err) {
  // For "mem a: 12 KB" the last ": " is at 5, so the number starts at 7 and has 12 - 5 - 5 = 2
  // characters, and the label is the one character from 4 up to the colon.
  std::vector<std::string> labels;
  std::size_t at = 0;
  while (at < err.size()) {
    auto nl = err.find('\n', at);
    // If the last line has no line feed, nl is npos and substr stops at the end of the text. The
    // next line then sets at to the end, which finishes the loop.
    std::string line = err.substr(at, nl - at);
    at = nl == std::string::npos ? err.size() : nl + 1;
    EXPECT_TRUE(line.starts_with("mem ") && line.ends_with(" KB")) << line;
    auto colon = line.rfind(": ");
    std::string number = line.substr(colon + 2, line.size() - colon - 5);
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line;
    labels.push_back(line.substr(4, colon - 4));
  }
  return labels;
}

quillory::RunOutcome split(const std::vector<std::string>& args, quillory::Output& out, std::string_view in = {}) {
  std::vector<std::string> all{"split"};
  all.insert(all.end(), args.begin(), args.end());
  auto parsed = quillory::Cli::command_line(all);
  if (auto* e = std::get_if<quillory::Cli::Exit>(&parsed)) return std::unexpected("usage: " + e->text);
  // The reference points into parsed, which must therefore outlive the run.
  const auto& a = std::get<quillory::SplitArgs>(*std::get<quillory::Cli>(parsed).command);
  // Standard input stands in as a file holding the text.
  qy::testing::TempDir dir;
  const auto path = dir.path() / "stdin";
  // The temporary stream closes at the end of this statement, so all the bytes are on disk before
  // the file is opened for reading.
  std::ofstream(path, std::ios::binary) << in;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  auto r = quillory::run_split_cli(a, out, f);
  std::fclose(f);
  return r;
}

struct SplitRunner : ::testing::Test {
  qy::testing::TempDir dir;
  std::string file(const std::string& name, std::string_view bytes) {
    auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
};

// 19 bytes and 4 words, the numbers the reports below repeat.
const std::string kText = "one two\nthree four\n";

}  // namespace

TEST_F(SplitRunner, TextOutputListsTheChunksUnderTheirHeaders) {
  // 8 bytes, cut after the last white space: "one two\n", "three ", "four\n".
  quillory::Output out;
  ASSERT_TRUE(split({"-i", file("in.txt", kText), "-c", "8", "--unit", "byte"}, out));
  // A line feed is added after a chunk only when it doesn't end in one: "three " gets it, "one
  // two\n" does not. The blank line before each heading is separate from that.
  EXPECT_EQ(out.out(),
            "unit: byte | chunk_size: 8 | overlap: 0 | split_mode: word | profile: custom | chunks: 3 | words: 4 | "
            "est_tokens: 6\n"
            "\n===== chunk 1 / 3 =====\none two\n"
            "\n===== chunk 2 / 3 =====\nthree \n"
            "\n===== chunk 3 / 3 =====\nfour\n");
  EXPECT_EQ(mem_labels(out.err()), (std::vector<std::string>{"after read_input", "after resolve_split_config",
                                                             "before return"}));
}

TEST_F(SplitRunner, JsonOutputWithAProfileAndOneOverride) {
  // "local" counts tokens, cuts at lines and overlaps 512 tokens; only the
  // chunk size changes. Two tokens a chunk, the second repeats the first.
  quillory::Output out;
  ASSERT_TRUE(split({"-p", "local", "-c", "2", "--json"}, out, kText));
  // The overlap is printed as the profile sets it, 512, though it exceeds the chunk size. It
  // reaches back over the whole first line, so the second chunk holds both lines. total_size stays
  // 19, the length of the text, although the unit is token.
  EXPECT_EQ(out.out(),
            "{\n"
            "  \"chunk_size\": 2,\n"
            "  \"chunks\": 2,\n"
            "  \"contents\": [\n"
            "    \"one two\\n\",\n"
            "    \"one two\\nthree four\\n\"\n"
            "  ],\n"
            "  \"estimated_tokens\": 6,\n"
            "  \"overlap\": 512,\n"
            "  \"profile\": \"local\",\n"
            "  \"split_mode\": \"line\",\n"
            "  \"total_size\": 19,\n"
            "  \"unit\": \"token\",\n"
            "  \"word_count\": 4\n"
            "}\n");
  EXPECT_EQ(mem_labels(out.err()), (std::vector<std::string>{"after read_input", "after resolve_split_config",
                                                             "after build json payload", "before return"}));
}

TEST_F(SplitRunner, DefaultsGiveOneChunkAndANullProfile) {
  quillory::Output text, json;
  // "-i -" and no -i at all both read standard input. Without a profile the text report says
  // "custom" and the JSON gives null.
  ASSERT_TRUE(split({"-i", "-"}, text, "a b"));
  EXPECT_EQ(text.out(),
            "unit: byte | chunk_size: 102400 | overlap: 0 | split_mode: word | profile: custom | chunks: 1 | "
            "words: 2 | est_tokens: 3\n\n===== chunk 1 / 1 =====\na b\n");
  ASSERT_TRUE(split({"--json"}, json, "x\n"));
  EXPECT_NE(json.out().find("\"profile\": null,\n"), std::string::npos) << json.out();
  EXPECT_NE(json.out().find("\"chunk_size\": 102400,\n"), std::string::npos);
}

// The five are space, tab, line feed, carriage return and form feed. The token estimate grows a
// little faster than the words: 1, 2 and 3 words give 2, 3 and 4 tokens, and the 4 words of kText
// give 6. The literal with \x0b is split in two because the following b would otherwise be read as
// another hex digit.
TEST_F(SplitRunner, WordsAreRunsOfBytesOutsideTheFiveSpaces) {
  struct {
    const char* text;
    const char* words;
    const char* tokens;
  } cases[] = {
      {"a\u00a0b", "1", "2"},     // no-break space joins
      {"a\x0b" "b", "1", "2"},    // so does a vertical tab
      {"a b", "2", "3"},
      {"a\tb\fc", "3", "4"},
      {"\r\na  b\n\n", "2", "3"},
  };
  for (const auto& c : cases) {
    quillory::Output out;
    ASSERT_TRUE(split({"--json"}, out, c.text)) << c.text;
    // The line feed or comma after the number is part of the search, so that 1 can't match the
    // start of a longer number.
    EXPECT_NE(out.out().find(std::string("\"word_count\": ") + c.words + "\n"), std::string::npos) << c.text;
    EXPECT_NE(out.out().find(std::string("\"estimated_tokens\": ") + c.tokens + ",\n"), std::string::npos) << c.text;
  }
}

TEST_F(SplitRunner, Failures) {
  struct {
    std::vector<std::string> args;
    std::string input;
    std::string error;
    // The memory labels written before the failure. Unreadable or invalid UTF-8 input fails inside
    // the read and leaves none; empty input and an unknown profile are found after it. Profile
    // names are case-sensitive, so "Local" is unknown.
    std::vector<std::string> mem;
  } cases[] = {
      {{"-i", (dir.path() / "absent.txt").string()}, "",
       (dir.path() / "absent.txt").string() + ": No such file or directory (os error 2)", {}},
      {{"-i", file("bad.txt", "ok \xff")}, "", "stream did not contain valid UTF-8", {}},
      {{"-i", file("blank.txt", "  \n \n")}, "", "empty input", {"after read_input"}},
      {{}, "\u3000\n", "empty input", {"after read_input"}},  // Unicode white space counts
      {{"-p", "Local"}, "text", "unknown profile: Local", {"after read_input"}},
  };
  for (const auto& c : cases) {
    quillory::Output out;
    auto r = split(c.args, out, c.input);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(out.out(), "");
    EXPECT_EQ(mem_labels(out.err()), c.mem) << c.error;
  }
}

// The first line that begins with VmRSS: decides, so the later 1 kB is ignored and an indented
// line doesn't count. A plus sign is accepted and a minus sign is not. The largest 64-bit value
// still fits, and one more gives no result instead of wrapping round.
TEST(PrintMem, ReadsTheResidentSizeOrSaysNothing) {
  struct {
    const char* status;
    std::optional<std::uint64_t> kb;
  } cases[] = {
      {"Name:\tx\nVmPeak:\t  900 kB\nVmRSS:\t    1234 kB\nVmRSS:\t 1 kB\n", 1234},
      {"VmRSS: +77 kB\r\n", 77},
      {"VmRSS:\t18446744073709551615 kB\n", 18446744073709551615ull},
      {"VmRSS:\t18446744073709551616 kB\n", std::nullopt},
      {"VmRSS:\n", std::nullopt},
      {"VmRSS:\t12x kB\n", std::nullopt},
      {"VmRSS:\t-3 kB\n", std::nullopt},
      {" VmRSS:\t5 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quillory::resident_kb(c.status), c.kb) << c.status;

  quillory::Output none;
  // A status file that can't be opened prints nothing at all, not a line with a zero.
  quillory::print_mem(none, "x", "/nonexistent/status");
  EXPECT_EQ(none.err(), "");
}
