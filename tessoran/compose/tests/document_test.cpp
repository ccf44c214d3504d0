// The "composition/1" reader: TOML texts to records or to one reading error
// (kind, key path, expected text, line, column), the error's display text,
// the dependency-line reader and the line/column of byte offsets.
#include <gtest/gtest.h>

#include "tessoran/compose/document.hpp"
#include "tessoran/compose/position.hpp"

namespace {

using namespace tessoran::compose;

// Checks read_document by turning each Composition it returns into one summary line, or by
// comparing the kind, path, expected text and position of the error it returns instead. Errors
// carry a byte offset, which the tests pass through line_col to get the line and column written in
// the tables. Further tests pin the wording of the errors, the reading of dependency lines and the
// conversion between offsets and positions in both directions. The cases cover records given as
// tables and as plain sequences, nesting and key length limits, and text outside ASCII.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

// A comma goes in only once there is text before it, so an empty list gives "" and {"a", "b"}
// gives "a,b".
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// One line naming every record read, for the table below.
std::string summary(const Composition& c) {
  // An absent optional prints as "-", so a missing protocol reads "p:-". Lists print nothing when
  // empty.
  std::string s = "p:" + opt(c.protocol) + " n:" + opt(c.name) + " tiles:";
  for (const auto& t : c.tiles) s += "(" + t.name + "|" + t.body + ")";
  s += " nix:";
  for (const auto& n : c.nix) s += "(" + n.name + "|" + n.expr + ")";
  s += " rust:";
  // The fields follow the order of the sequence form, crate, edition, deps and source, so `["x",
  // "2018", ["a = 1"], "fn f() {}"]` prints as (x|2018|a = 1|fn f() {}).
  for (const auto& r : c.rust) s += "(" + r.krate + "|" + opt(r.edition) + "|" + join(r.deps) + "|" + r.source + ")";
  s += " vendor:";
  for (const auto& v : c.vendor) s += "(" + v.module + "|" + opt(v.source) + ")";
  s += " build:";
  // Tells a missing build from an empty one: without the key this is "-", while `build = []` gives
  // "(-|-|)".
  if (c.build) s += "(" + opt(c.build->via) + "|" + opt(c.build->pipeline) + "|" + join(c.build->agents) + ")";
  else s += "-";
  return s;
}

// The strings are the ones written in the Err::kind column of the table, so a renamed one must
// change in both places.
const char* kind_name(ReadErrorKind k) {
  switch (k) {
    case ReadErrorKind::syntax: return "syntax";
    case ReadErrorKind::unknown_key: return "unknown_key";
    case ReadErrorKind::missing_key: return "missing_key";
    case ReadErrorKind::wrong_type: return "wrong_type";
    case ReadErrorKind::length: return "length";
  }
  // Reached only for a value that is none of the cases above. It equals no expected kind, so the
  // test would fail rather than pass by accident.
  return "?";
}

// What summary() gives when nothing was read. An empty text, a text of comments alone and `tiles =
// []` all end up here.
constexpr const char* kEmpty = "p:- n:- tiles: nix: rust: vendor: build:-";

// For a case that should succeed this is left as {}, with null pointers and zeros; the loop moves
// on before it looks at them.
struct Err {
  const char* kind;
  const char* path;
  // Filled for wrong_type and length only, and "" for the other kinds in the table.
  const char* expected;
  std::size_t line;
  // Starts at 1 and counts characters, not bytes. In `name = "ééé" x` the stray x is in column 14,
  // although 16 bytes come before it.
  std::size_t column;
};

// Exactly one of the two outcomes is described: a summary, or an Err beside an empty summary. The
// empty string can serve as the mark because summary() starts with "p:" and so is never empty.
struct Case {
  std::string text;
  std::string summary;  // empty: an error is expected
  Err err;
};

// The documents that would be too long to write out are built first, then the whole table runs
// through one loop.
TEST(Document, Reads) {
  // The error is expected at column 261. With "a = " taking four columns, that is the 257th
  // opening bracket, so the reader stops at the nesting depth and not at the end of the text.
  const std::string deep_arrays = "a = " + std::string(300, '[') + std::string(300, ']');
  // The same 257th bracket with a longer prefix: eight columns of "tiles = " put it at 265. Here
  // the key is a known one, so the depth is refused before the records are looked at.
  std::string deep_tiles = "tiles = " + std::string(300, '[') + std::string(300, ']');
  std::string dotted = "a";
  // Makes 5001 key parts joined by dots, with an "a" in each odd column. The error at column 8194
  // is therefore the dot after the 4097th part.
  for (int i = 0; i < 5000; ++i) dotted += ".a";
  dotted += " = 1\n";
  std::string header = "[";
  // A table header of over a million key parts. The opening bracket shifts the columns by one, so
  // the dot after the 4097th part is now at 8195, the column expected below.
  for (int i = 0; i < 1000000; ++i) header += "a.";
  header += "a]\nx = 1\n";
  // Records may be tables or sequences. A sequence may leave out optional fields at its end, and
  // surplus elements are ignored, so `["git"]` and `["git", "b", "c"]` both read. The length error
  // names the full field count even where fewer suffice. Of several unknown keys the first in the
  // document is reported, zeta before alpha. A missing key has no place of its own, so its error
  // points at the table's header.
  const Case cases[] = {
      {"", kEmpty, {}},
      {"# only comments\n\n   # and blanks\n", kEmpty, {}},
      {"[tiles]\nname = \"git\"\n", "", {"wrong_type", "tiles", "a sequence", 1, 1}},
      {"tiles = {name = \"git\"}", "", {"wrong_type", "tiles", "a sequence", 1, 9}},
      {"tiles = []", kEmpty, {}},
      {"tiles = \"git\"", "", {"wrong_type", "tiles", "a sequence", 1, 9}},
      {"[[rust]]\ncrate = \"x\"\nedition = 2021\n", "", {"wrong_type", "rust[0].edition", "a string", 3, 11}},
      {"[[rust]]\ncrate = \"x\"\nedition = \"2021\"\n", "p:- n:- tiles: nix: rust:(x|2021||) vendor: build:-", {}},
      {"tiles = [[]]", "", {"length", "tiles[0]", "struct TileRef with 2 elements", 1, 10}},
      {"tiles = [[\"git\"]]", "p:- n:- tiles:(git|) nix: rust: vendor: build:-", {}},
      {"tiles = [[\"git\", \"commit x\"]]", "p:- n:- tiles:(git|commit x) nix: rust: vendor: build:-", {}},
      {"tiles = [[\"git\", \"b\", \"c\"]]", "p:- n:- tiles:(git|b) nix: rust: vendor: build:-", {}},
      {"tiles = [[\"git\", 2]]", "", {"wrong_type", "tiles[0].body", "a string", 1, 18}},
      {"nix = [[\"a\"]]", "", {"length", "nix[0]", "struct NixUnit with 2 elements", 1, 8}},
      {"nix = [[\"a\", \"1 + 1\"]]", "p:- n:- tiles: nix:(a|1 + 1) rust: vendor: build:-", {}},
      {"rust = [[]]", "", {"length", "rust[0]", "struct RustUnit with 4 elements", 1, 9}},
      {"rust = [[\"x\", \"2018\", [\"a = 1\"], \"fn f() {}\"]]",
       "p:- n:- tiles: nix: rust:(x|2018|a = 1|fn f() {}) vendor: build:-", {}},
      {"vendor = [[\"m\"], [\"n\", \"pelmor\"]]", "p:- n:- tiles: nix: rust: vendor:(m|-)(n|pelmor) build:-", {}},
      {"vendor = [[]]", "", {"length", "vendor[0]", "struct VendorUnit with 2 elements", 1, 11}},
      {"tiles = [\"git\"]", "", {"wrong_type", "tiles[0]", "struct TileRef", 1, 10}},
      {"tiles = [{name = \"a\"}, [\"b\", \"c\"]]", "p:- n:- tiles:(a|)(b|c) nix: rust: vendor: build:-", {}},
      {"[[tiles]]\nbody = \"x\"\n", "", {"missing_key", "tiles[0].name", "", 1, 1}},
      {"[[tiles]]\nname = \"git\"\n", "p:- n:- tiles:(git|) nix: rust: vendor: build:-", {}},
      {"[[nix]]\nname = \"a\"\n", "", {"missing_key", "nix[0].expr", "", 1, 1}},
      {"build = \"x\"", "", {"wrong_type", "build", "struct Build", 1, 9}},
      {"build = []", "p:- n:- tiles: nix: rust: vendor: build:(-|-|)", {}},
      {"build = [\"pipelight\", \"deploy\", [\"a\", \"b\"], \"ignored\"]",
       "p:- n:- tiles: nix: rust: vendor: build:(pipelight|deploy|a,b)", {}},
      {"build = {via = \"pipelight\"}", "p:- n:- tiles: nix: rust: vendor: build:(pipelight|-|)", {}},
      {"[build]\nzz = 1\naa = 2\n", "", {"unknown_key", "build.zz", "", 2, 1}},
      {"[[nix]]\nname = \"a\"\nexpr = \"1\"\nqq = 1\nbb = 2\n", "", {"unknown_key", "nix[0].qq", "", 4, 1}},
      {"[build]\nagents = [\"a\", 1]\n", "", {"wrong_type", "build.agents[1]", "a string", 2, 16}},
      {"[[rust]]\ncrate = \"x\"\ndeps = \"serde = 1\"\n", "", {"wrong_type", "rust[0].deps", "a sequence", 3, 8}},
      {"Name = \"x\"", "", {"unknown_key", "Name", "", 1, 1}},
      {"zeta = 1\nalpha = 2\n", "", {"unknown_key", "zeta", "", 1, 1}},
      {"protocol = \"a\"\nprotocol = \"b\"\n", "", {"syntax", "", "", 2, 12}},
      {"[composition]\nprotocol = \"composition/1\"\n", "", {"unknown_key", "composition", "", 1, 2}},
      {"name = \"ééé\" x\n", "", {"syntax", "", "", 1, 14}},
      {"tiles = [{name = \"ééé\", body = 1}]", "", {"wrong_type", "tiles[0].body", "a string", 1, 32}},
      {deep_arrays, "", {"syntax", "", "", 1, 261}},
      {deep_tiles, "", {"syntax", "", "", 1, 265}},
      {dotted, "", {"syntax", "", "", 1, 8194}},
      {header, "", {"syntax", "", "", 1, 8195}},
      {"a = \"" + std::string(10000, '.') + "\"\nb = '''" + std::string(10000, '.') + "'''\n# " + std::string(10000, '.'),
       "", {"unknown_key", "a", "", 1, 1}},
      // Characters outside ASCII: in strings and comments they read.
      {"name = \"é\" # ü\ntiles = [['ipfs', \"\"\"\\\n  x ä \\u00e9\"\"\"]]",
       "p:- n:é tiles:(ipfs|x ä é) nix: rust: vendor: build:-", {}},
      {"name = é", "", {"syntax", "", "", 1, 8}},
      {"name = \"x\"é", "", {"syntax", "", "", 1, 11}},
      {"name = \"\"\"a\\\n   é\"\"\"", "", {"syntax", "", "", 2, 4}},
      {"name = \"\"\"a\\é\"\"\"", "", {"syntax", "", "", 1, 13}},
      {"name = '''a\\é'''", "p:- n:a\\é tiles: nix: rust: vendor: build:-", {}},
      {"name = \"a\\é\"", "", {"syntax", "", "", 1, 11}},
      {"name = 1\"é\"", "", {"syntax", "", "", 1, 10}},
      // A control byte outside a string: refused before parsing (toml++
      // would scan on into the string behind it).
      {std::string("a = 0\0\0J[\"+\xcc\x87+", 13), "", {"syntax", "", "", 1, 6}},
      {"a = 1\x7f", "", {"syntax", "", "", 1, 6}},
      // A quote inside a bare value opens no string: what follows is
      // outside one.
      {"a = [+'[\xc4\xba']", "", {"syntax", "", "", 1, 9}},
      {"a = [1, 'x', {b = 'y'}, 1979-05-27T07:32:00Z]\nc = 2", "", {"unknown_key", "a", "", 1, 1}},
      {"a = \"tab\tok\"\r\nb = 1\r\n", "", {"unknown_key", "a", "", 1, 1}},
      // Bytes that are not UTF-8 in a string or a comment: refused before parsing.
      {"name = \"a\xff\"", "", {"syntax", "", "", 1, 10}},
      {"# \xe2\x82\nname = \"x\"", "", {"syntax", "", "", 1, 3}},
      {"name = 'ok\xc0\xaf'", "", {"syntax", "", "", 1, 11}},
      // The example of docs/tessoran.md.
      {"protocol = \"composition/1\"\nname = \"Demo Stack\"\n\n[[tiles]]\nname = \"git\"\nbody = \"\"\"\n"
       "commit 3f2a1c0\ndiff --git a/README b/README\n\"\"\"\n\n[[rust]]\ncrate = \"demo-lib\"\n"
       "deps = ['serde = \"1\"']\nsource = \"\"\"\npub fn hello() -> &'static str { \"hi\" }\n\"\"\"\n\n"
       "[build]\nvia = \"pipelight\"\npipeline = \"deploy\"\nagents = [\"claude\", \"codex\"]\n",
       "p:composition/1 n:Demo Stack tiles:(git|commit 3f2a1c0\ndiff --git a/README b/README\n) nix: "
       "rust:(demo-lib|-|serde = \"1\"|pub fn hello() -> &'static str { \"hi\" }\n) vendor: "
       "build:(pipelight|deploy|claude,codex)",
       {}},
      {"protocol = \"composition/1\"\nname = \"Demo Stack\"\n\n[[tiles]]\nname = \"git\"\nbody = \"\"\"\ncommit abc\n\"\"\"\n\n"
       "[[rust]]\ncrate = \"demo-lib\"\ndeps = ['serde = \"1\"']\nsource = '''\npub fn f() {}\n'''\n\n"
       "[build]\nvia = \"pipelight\"\npipeline = \"deploy\"\nagents = [\"claude\", \"codex\"]\n",
       "p:composition/1 n:Demo Stack tiles:(git|commit abc\n) nix: rust:(demo-lib|-|serde = \"1\"|pub fn f() {}\n) "
       "vendor: build:(pipelight|deploy|claude,codex)",
       {}},
  };
  for (const Case& c : cases) {
    // Cuts the trace at 80 bytes, since some of these texts run to thousands of bytes or more.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto doc = read_document(c.text);
    if (!c.summary.empty()) {
      // Prints the reader's error text when a document that should read is refused.
      ASSERT_TRUE(doc.has_value()) << doc.error().display;
      EXPECT_EQ(summary(*doc), c.summary);
      // Skips the error checks, whose expected values are not filled in for this case.
      continue;
    }
    // If the document reads after all, the message shows what was read from it.
    ASSERT_FALSE(doc.has_value()) << summary(*doc);
    const ReadError& e = doc.error();
    EXPECT_STREQ(kind_name(e.kind), c.err.kind) << e.display;
    EXPECT_EQ(e.path, c.err.path);
    EXPECT_EQ(e.expected, c.err.expected);
    // Each error in this table must know its place, syntax errors as well as errors about keys and
    // types. The ASSERT also guards the dereference below.
    ASSERT_TRUE(e.offset.has_value()) << e.display;
    // The offset counts bytes and the table counts characters. For `tiles = [{name = "ééé", body =
    // 1}]` the value 1 is at byte offset 34 but in column 32, as each é takes two bytes.
    auto lc = line_col(c.text, *e.offset);
    ASSERT_TRUE(lc.has_value());
    EXPECT_EQ(lc->line, c.err.line) << e.display;
    EXPECT_EQ(lc->column, c.err.column) << e.display;
  }
}

// Pins the exact wording. The display is the position, the reason, the quoted line and a caret set
// below the column, so column 32 needs 31 spaces before the caret. For a text with CRLF line ends
// the quoted line comes without its carriage return.
TEST(Document, ErrorTexts) {
  struct Row {
    std::string text;
    // The message alone, without position or quoted line. It is compared for each row.
    std::string reason;
    // Left empty where only the reason matters; the loop then skips the comparison.
    std::string display;
  } rows[] = {
      {"Name = \"x\"",
       "unknown field `Name`, expected one of `protocol`, `name`, `tiles`, `nix`, `rust`, `vendor`, `build`",
       "line 1, column 1: unknown field `Name`, expected one of `protocol`, `name`, `tiles`, `nix`, `rust`, `vendor`, "
       "`build`\nName = \"x\"\n^"},
      {"[build]\nvia = \"p\"\nzz = 1\naa = 2\n", "unknown field `zz`, expected one of `via`, `pipeline`, `agents`",
       "line 3, column 1: unknown field `zz`, expected one of `via`, `pipeline`, `agents`\nzz = 1\n^"},
      {"[[rust]]\r\nedition = \"2021\"\r\n", "missing field `crate`",
       "line 1, column 1: missing field `crate`\n[[rust]]\n^"},
      {"tiles = [{name = \"ééé\", body = 1}]", "invalid type: integer `1`, expected a string",
       "line 1, column 32: invalid type: integer `1`, expected a string\ntiles = [{name = \"ééé\", body = 1}]\n" +
           std::string(31, ' ') + "^"},
      {"tiles = [\"a\\\"b\"]", "invalid type: string \"a\\\"b\", expected struct TileRef", ""},
      {"[tiles]\n", "invalid type: map, expected a sequence", ""},
      {"nix = [[\"a\"]]", "invalid length 1, expected struct NixUnit with 2 elements", ""},
      {"build = true", "invalid type: boolean `true`, expected struct Build", ""},
      {"name = 1.5", "invalid type: floating point `1.5`, expected a string", ""},
      {"protocol = \"a\"\nprotocol = \"b\"\n",
       "Error while parsing key-value pair: cannot redefine existing string 'protocol' in the document root", ""},
      {"[build]\nvia = \"a\"\nvia = \"b\"\n",
       "Error while parsing key-value pair: cannot redefine existing string 'via' in table [build]", ""},
      {"name = \"a\" x", "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'",
       "line 1, column 12: Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"
       "name = \"a\" x\n           ^"},
  };
  for (const Row& r : rows) {
    auto doc = read_document(r.text);
    // The table holds only texts that must fail, and the error read below exists only in that
    // case.
    ASSERT_FALSE(doc.has_value()) << r.text;
    EXPECT_EQ(doc.error().reason, r.reason);
    if (!r.display.empty()) {
      EXPECT_EQ(doc.error().display, r.display);
    }
  }
}

// The line is read as if it stood under a [dependencies] header. That is why each successful row
// starts with that entry, even for an empty line, and why a line with its own [dependencies]
// header fails: the table would be defined twice. A second table shows up as a further root entry,
// by which a caller can tell it from a plain dependency.
TEST(Document, DependencyLines) {
  struct Row {
    const char* line;
    // Only the names directly under a root entry are listed, so `version` and `features` of serde
    // do not appear. They keep the order of the text: b before a.
    std::string entries;  // "key{a,b}" per root entry, "!" for an error
  } rows[] = {
      {"serde = \"1\"", "dependencies{serde}"},
      {"serde = { version = \"1\", features = [\"derive\"] }", "dependencies{serde}"},
      {"", "dependencies{}"},
      {"b = \"1\"\na = \"2\"", "dependencies{b,a}"},
      {"alpha = \"1\"\n[build-dependencies]\nx = \"*\"", "dependencies{alpha} build-dependencies{x}"},
      {"serde =", "!"},
      {"[dependencies]\nx = 1", "!"},
  };
  for (const Row& r : rows) {
    auto got = read_dependency_line(r.line);
    std::string s;
    if (!got) {
      s = "!";
      // The "!" hides which error it was, so this at least requires that it has a text.
      EXPECT_FALSE(got.error().display.empty());
    } else {
      for (const RootEntry& e : *got) {
        // Curly brackets mark a table and round ones any other value, so an entry of the wrong
        // shape would not match a row.
        s += (s.empty() ? "" : " ") + e.key + (e.is_table ? "{" : "(");
        std::string inner;
        for (const auto& k : e.entries) inner += (inner.empty() ? "" : ",") + k;
        s += inner + (e.is_table ? "}" : ")");
      }
    }
    EXPECT_EQ(s, r.entries) << r.line;
  }
}

// Tests the two directions separately, as they are not exact inverses at the end of a line or
// inside a character.
TEST(Position, LineAndColumn) {
  struct Row {
    std::string_view text;
    std::size_t offset;
    std::optional<LineCol> at;
  } rows[] = {
      {"", 0, LineCol{1, 1}},        {"ab", 2, LineCol{1, 3}},     {"ab", 3, std::nullopt},
      {"a\nb", 2, LineCol{2, 1}},    {"a\nb", 1, LineCol{1, 2}},   {"éé x", 5, LineCol{1, 4}},
      {"x\n\nyé", 5, LineCol{3, 3}}, {"x\n\nyé", 6, LineCol{3, 3}},
  };
  for (const Row& r : rows) EXPECT_EQ(line_col(r.text, r.offset), r.at) << r.text << " " << r.offset;

  struct Back {
    std::string_view text;
    std::size_t line, column;
    std::optional<std::size_t> offset;
  } backs[] = {
      {"éé x", 1, 4, 5}, {"a\nbc", 2, 3, 4}, {"a\nbc", 2, 4, std::nullopt}, {"a\nbc", 3, 1, std::nullopt},
      {"ab\ncd", 1, 9, 2}, {"", 1, 1, 0}, {"x", 0, 1, std::nullopt},
  };
  // Columns are counted in characters here too: column 4 of "éé x" is byte offset 5, past two
  // characters of two bytes and a space.
  for (const Back& b : backs) EXPECT_EQ(offset_of(b.text, b.line, b.column), b.offset) << b.text;
}

}  // namespace
