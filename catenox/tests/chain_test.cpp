/*
 * Pins the chunk text format, the findings of verify and the reading of request records. The
 * fixture files supply three good chunks with their hashes and root; the split tests must
 * reproduce them, and the verify tests damage one field at a time to see what is reported. Problem
 * lists are compared as whole strings in order, so a change in wording or in the order of checks
 * fails here too.
 */
#include "catenox/chain.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/json/record.hpp"

namespace {

using catenox::chain::split;
using catenox::chain::verify;

// Binary mode keeps line endings as they are, since the hashes depend on each byte. A file that
// cannot be opened reads as an empty string; the count of three texts in the first test then shows
// it.
std::string slurp(const std::string& name) {
  std::ifstream in(std::string(QL_SOURCE_DIR) + "/catenox/tests/vectors/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Vector {
  std::vector<std::string> hashes, texts;
  std::string root;
};

// Each line holds 64 hash digits, one separator and the chunk text from column 65 on; a shorter
// line makes substr throw. The root is cut to 64 digits, which drops a trailing line feed.
Vector fixture() {
  Vector v;
  std::istringstream lines(slurp("chain3.expected"));
  std::string line;
  while (std::getline(lines, line)) {
    v.hashes.push_back(line.substr(0, 64));
    v.texts.push_back(line.substr(65));
  }
  v.root = slurp("chain3.root").substr(0, 64);
  return v;
}

const std::string kZeros(64, '0');

TEST(ChainSplit, MatchesTheVectorsComputedOutside) {
  Vector v = fixture();
  ASSERT_EQ(v.texts.size(), 3u);
  auto s = split(slurp("chain3.txt"), 24, "fixture|3");
  ASSERT_EQ(s.chunks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.chunks[i].text, v.texts[i]);
    EXPECT_EQ(s.chunks[i].hash, v.hashes[i]);
    EXPECT_EQ(s.chunks[i].bytes, v.texts[i].size());
    // A chunk names its predecessor by the first 12 digits of that chunk's hash; the first chunk,
    // having none, carries twelve zeros.
    EXPECT_EQ(s.chunks[i].prev, i == 0 ? "000000000000" : v.hashes[i - 1].substr(0, 12));
  }
  EXPECT_EQ(s.root, v.root);
  // The result keeps the label as given, while the chunk texts carry it as fixture/3, because a
  // pipe would end the field early.
  EXPECT_EQ(s.label, "fixture|3");
  // 55 characters take 62 bytes, so the two counts cannot be swapped unnoticed.
  EXPECT_EQ(s.chars, 55u);
  EXPECT_EQ(s.bytes, 62u);
}

// Cuts fall between characters and never inside one. The 40 two-byte letters make 80 bytes; at
// size 33 a piece takes 16 of them, 32 bytes, because a 17th would reach 34, which leaves 32, 32
// and 16.
TEST(ChainSplit, Table) {
  struct Row {
    std::string text;
    std::size_t size;
    std::vector<std::size_t> piece_bytes;
  };
  std::string two_byte;
  for (int i = 0; i < 40; ++i) two_byte += "\u00e9";
  const Row rows[] = {
      {"", 32, {}},
      {std::string(100, 'a'), 32, {32, 32, 32, 4}},
      {two_byte, 33, {32, 32, 16}},
      {"abc", 0, {1, 1, 1}},            // size 0 cuts as 1
      {"\u2713x", 2, {3, 1}},            // a character longer than the size stands alone
  };
  for (const Row& r : rows) {
    auto s = split(r.text, r.size, "");
    // Must stop the test on a mismatch, because the loop below indexes piece_bytes by chunk
    // number.
    ASSERT_EQ(s.chunks.size(), r.piece_bytes.size()) << r.text;
    // Walks through the source text, so the decoded payloads must rebuild it in order, with no gap
    // or overlap.
    std::size_t at = 0;
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
      const auto& c = s.chunks[i];
      EXPECT_EQ(c.index, i + 1);
      EXPECT_EQ(c.total, r.piece_bytes.size());
      // Base64 has no pipe in its alphabet, so the last pipe marks the start of the payload.
      auto payload = catenox::chain::decode_base64_strict(c.text.substr(c.text.rfind('|') + 1));
      ASSERT_TRUE(payload);
      EXPECT_EQ(*payload, r.text.substr(at, r.piece_bytes[i]));
      at += r.piece_bytes[i];
    }
    // The requested size is reported unchanged, even the 0 that is cut as 1.
    EXPECT_EQ(s.chunk_size, r.size);
  }
  auto empty = split("", 400, "x");
  // With no chunks the root stays at its starting value of 64 zeros.
  EXPECT_EQ(empty.root, kZeros);
  EXPECT_EQ(empty.bytes, 0u);
  EXPECT_EQ(empty.chars, 0u);
}

TEST(ChainSplit, HundredBytesAtThirtyTwoWrittenOut) {
  // 100 bytes at size 32 give three full chunks and one of 4 bytes, hence the short last payload.
  // The pipe in the label becomes a slash in the chunk text but stays in s.label.
  auto s = split(std::string(100, 'a'), 32, "a|b");
  ASSERT_EQ(s.chunks.size(), 4u);
  EXPECT_EQ(s.chunks[0].text, "LC1|1/4|000000000000|a/b|YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=");
  EXPECT_EQ(s.chunks[3].text, "LC1|4/4|e3e98dd9478c|a/b|YWFhYQ==");
  EXPECT_EQ(s.chunks[1].prev, "02e113563020");
  EXPECT_EQ(s.chunks[0].hash, "02e1135630209abf08d0402d579a5282ed2b5b50bb51ee0ed1450792d5d979a0");
  EXPECT_EQ(s.root, "aa526109fccfe55c4b1af389a349df0aee8e6e2f97026767d349707aebac076b");
  EXPECT_EQ(s.label, "a|b");
  EXPECT_EQ(catenox::chain::hex(catenox::chain::sha256(std::string(32, '\0'), "x")),
            "fdded6faced1af47fdaaac589602f58e0e040a882627806c42ddcc38da604cf0");
}

TEST(ChainVerify, Table) {
  Vector v = fixture();
  const auto& c = v.texts;
  // Swaps the payload and leaves the header alone, so position and predecessor still match and
  // only the data is wrong.
  auto with_payload = [](const std::string& text, const std::string& payload) {
    return text.substr(0, text.rfind('|') + 1) + payload;
  };
  // Replaces the field between the first and second pipe, which holds position/total.
  auto with_position = [](const std::string& text, const std::string& pos) {
    std::size_t a = text.find('|'), b = text.find('|', a + 1);
    return text.substr(0, a + 1) + pos + text.substr(b);
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Still valid base64, but for other data. No later chunk names the hash of the last one, so the
  // change shows up only when a root is expected.
  const std::string altered = with_payload(c[2], "aGUgZml4dHVyZSB0ZXh0Pw==");
  const std::string altered_root = "44a7eace20ef0eee35ad2e864ecbe76ccdfdac178034563f0c4e11cb679c8344";
  struct Row {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<std::string> root;
    // Chunks whose header could be read, counting repeats and those with a bad payload.
    std::uint64_t parsed;
    // The root reached before the chain stopped: zeros when the first chunk already fails, and an
    // empty string when nothing could be read.
    std::string want_root;
    std::vector<std::string> problems;
  };
  // Input order does not matter, and byte order marks in front and white space at the end are
  // tolerated, but a leading space is not. In the repeated row the second copy of chunk 2 names
  // hash 1 while the data already hashes to hash 2, so the walk stops there with root hash 2.
  // Changed positions, totals or labels leave the root as it was, which is why each has a problem
  // line of its own.
  std::vector<Row> rows = {
      {"empty", {}, std::nullopt, 0, "", {}},
      {"shuffled", {c[2], c[0], c[1]}, v.root, 3, v.root, {}},
      {"bom and line feeds", {bom + bom + c[1] + "\n", bom + c[0] + "\n", bom + c[2] + "\n"}, v.root, 3, v.root, {}},
      {"crlf", {c[0] + "\r\n", c[1] + "\r\n", c[2] + " \r\n"}, std::nullopt, 3, v.root, {}},
      {"space before magic",
       {" " + c[0], c[1], c[2]},
       std::nullopt,
       2,
       kZeros,
       {"chunk 1: not an LC1 chunk", "2 of 3 chunks present; missing position(s): 1",
        "chain breaks at chunk 2: it names predecessor e837f9bce643 but the data before it hashes to 000000000000"}},
      {"not chunks", {"LC2|1/1|000000000000||QQ==", "LC1|1|000000000000||QQ==", "LC1|x/1|a|b|c", "LC1|1/1|a|b"},
       std::nullopt, 0, "",
       {"chunk 1: not an LC1 chunk", "chunk 2: not an LC1 chunk", "chunk 3: not an LC1 chunk",
        "chunk 4: not an LC1 chunk"}},
      {"1 and 3 of 3",
       {c[0], c[2]},
       std::nullopt,
       2,
       v.hashes[0],
       {"2 of 3 chunks present; missing position(s): 2",
        "chain breaks at chunk 3: it names predecessor 5248f5301daf but the data before it hashes to e837f9bce643"}},
      {"repeated",
       {c[0], c[1], c[1], c[2]},
       std::nullopt,
       4,
       v.hashes[1],
       {"position 2 appears twice",
        "chain breaks at chunk 2: it names predecessor e837f9bce643 but the data before it hashes to 5248f5301daf"}},
      {"altered last payload, no root", {c[0], c[1], altered}, std::nullopt, 3, altered_root, {}},
      {"altered last payload", {c[0], c[1], altered}, v.root, 3, altered_root,
       {"root is " + altered_root + ", expected " + v.root}},
      {"5 of 3",
       {c[0], c[1], with_position(c[2], "5/3")},
       v.root,
       3,
       v.root,
       {"3 of 3 chunks present; missing position(s): 3", "position 5 is past the total 3"}},
      {"empty expected root", {c[0], c[1], c[2]}, std::string(), 3, v.root, {}},
      {"labels differ",
       {c[0], "LC1|2/3|e837f9bce643|x|" + c[1].substr(c[1].rfind('|') + 1), c[2]},
       std::nullopt,
       3,
       v.root,
       {"chunks carry different labels (fixture/3 and x)"}},
      {"totals differ", {c[0], with_position(c[1], "2/4"), c[2]}, std::nullopt, 3, v.root,
       {"chunks disagree about the total"}},
      {"missing padding", {with_payload(c[0], "Q2hhaW4gb2YgdGhyZWU6IGNhZsOpIA")}, std::nullopt, 1, kZeros,
       {"1 of 3 chunks present; missing position(s): 2, 3", "chunk 1: payload is not base64"}},
      {"spare bits set", {with_payload(c[0], "Q2hhaW4gb2YgdGhyZWU6IGNhZsOpIB=="), c[1], c[2]}, std::nullopt, 3, kZeros,
       {"chunk 1: payload is not base64"}},
      {"line break inside", {with_payload(c[0], "Q2hhaW4gb2Yg\ndGhyZWU6IGNhZsOpIA=="), c[1], c[2]}, std::nullopt, 3,
       kZeros, {"chunk 1: payload is not base64"}},
      {"extra padding", {with_payload(c[2], "aGUgZml4dHVyZSB0ZXh0IQ======"), c[0], c[1]}, std::nullopt, 3,
       v.hashes[1], {"chunk 3: payload is not base64"}},
  };
  for (const Row& r : rows) {
    auto got = verify(r.chunks, r.root);
    EXPECT_EQ(got.problems, r.problems) << r.name;
    // Having no problems is not enough: the empty list reports none and is still not ok, because
    // no chunk was read.
    EXPECT_EQ(got.ok, r.problems.empty() && r.parsed > 0) << r.name;
    EXPECT_EQ(got.chunks, r.parsed) << r.name;
    EXPECT_EQ(got.root, r.want_root) << r.name;
    // The expected root is handed back as given, whether or not it matched.
    EXPECT_EQ(got.expected, r.root) << r.name;
  }
}

TEST(ChainVerify, HugeTotalsListTheFirstThousandMissingAtOnce) {
  Vector v = fixture();
  // The first slash belongs to position/total; the one in the label comes later and is not
  // touched.
  auto retotal = [](const std::string& text, const std::string& total) {
    std::size_t a = text.find('/'), b = text.find('|', a);
    return text.substr(0, a + 1) + total + text.substr(b);
  };
  std::string first_thousand;
  // Positions 1 and 2 are present, so the first thousand missing ones run from 3 to 1002. Of 5000
  // that leaves 5000 - 2 - 1000 = 3998 for the tail.
  for (int x = 3; x <= 1002; ++x) first_thousand += (x > 3 ? ", " : "") + std::to_string(x);
  {
    auto got = verify({retotal(v.texts[0], "5000"), retotal(v.texts[1], "5000")}, std::nullopt);
    ASSERT_EQ(got.problems.size(), 1u);
    EXPECT_EQ(got.problems[0], "2 of 5000 chunks present; missing position(s): " + first_thousand + ", … (3998 more)");
  }
  {
    // The total is the largest 64-bit value, so stepping through all positions would never finish
    // and adding one to it would wrap to 0. The chunks come in reverse order to show that they are
    // still chained by position.
    auto got = verify({retotal(v.texts[1], "18446744073709551615"), retotal(v.texts[0], "18446744073709551615")},
                      std::nullopt);
    ASSERT_EQ(got.problems.size(), 1u);
    EXPECT_EQ(got.problems[0], "2 of 18446744073709551615 chunks present; missing position(s): " + first_thousand +
                                   ", … (18446744073709550613 more)");
    EXPECT_EQ(got.root, v.hashes[1]);
  }
  {
    // Exactly 1,000 missing: the whole list, no tail.
    auto got = verify({retotal(v.texts[0], "1002"), retotal(v.texts[1], "1002")}, std::nullopt);
    ASSERT_EQ(got.problems.size(), 1u);
    EXPECT_EQ(got.problems[0], "2 of 1002 chunks present; missing position(s): " + first_thousand);
  }
}

TEST(ChainRecords, RequestsReadAsObjectOrArray) {
  struct Row {
    std::string json;
    bool ok;
    std::string text;
    std::optional<std::uint64_t> size;
    std::optional<std::string> label, ecc;
    std::optional<bool> qr;
  };
  // A null field reads the same as an absent one, and unknown keys are skipped. Text is required,
  // a repeated key is refused, and the array form must spell out all five fields, so ["hi",32]
  // fails.
  const Row rows[] = {
      {R"({"text":"hi"})", true, "hi", {}, {}, {}, {}},
      {R"({"text":"hi","chunk_size":null,"ecc":null,"label":null,"qr":null,"other":1})", true, "hi", {}, {}, {}, {}},
      {R"({"text":"hi","chunk_size":500,"label":"l","ecc":"q","qr":false})", true, "hi", 500, "l", "q", false},
      {R"(["hi",null,null,null,null])", true, "hi", {}, {}, {}, {}},
      {R"(["hi",32,"l","H",true])", true, "hi", 32, "l", "H", true},
      {R"(["hi",32])", false, "", {}, {}, {}, {}},
      {R"({"chunk_size":5})", false, "", {}, {}, {}, {}},
      {R"({"text":"a","text":"b"})", false, "", {}, {}, {}, {}},
  };
  for (const Row& r : rows) {
    auto got = catenox::split_req_record().read(r.json);
    ASSERT_EQ(got.has_value(), r.ok) << r.json;
    // A refused request holds no value, so the field checks below must not run for it.
    if (!r.ok) continue;
    EXPECT_EQ(got->text, r.text);
    EXPECT_EQ(got->chunk_size, r.size) << r.json;
    EXPECT_EQ(got->label, r.label);
    EXPECT_EQ(got->ecc, r.ecc);
    EXPECT_EQ(got->qr, r.qr);
  }
  auto as_array = catenox::verify_req_record().read(R"([["a","b"],null])");
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->chunks, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(as_array->root);
  EXPECT_FALSE(catenox::verify_req_record().read(R"({"root":"x"})"));
  // The repeat is refused although both values are the same.
  EXPECT_FALSE(catenox::verify_req_record().read(R"({"chunks":[],"chunks":[]})"));

  catenox::chain::Verify v;
  v.root = "r";
  v.problems = {"p"};
  // An unset expected root is written as null, not left out, and the keys keep this order.
  EXPECT_EQ(catenox::verify_record().write(v), R"({"ok":false,"chunks":0,"root":"r","expected":null,"problems":["p"]})");
}

}  // namespace
