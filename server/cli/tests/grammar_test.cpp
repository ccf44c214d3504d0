/*
 * Feeds word lists to the command line parser and checks what comes back: a parsed Cli, whose
 * command may be absent, or an Exit with a status and a text. No command is run. parse() returns
 * this variant as it is for tests of errors and help, while command_of() unwraps it to the
 * arguments of one subcommand and cid_command_of() goes one level deeper for those under cids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cli/grammar.hpp"

using quillory::Cli;

namespace {

std::variant<Cli, Cli::Exit> parse(std::vector<std::string> args) { return Cli::command_line(args); }

template <typename T>
T command_of(std::vector<std::string> args) {
  auto r = parse(args);
  // The exit text is recorded first because the std::get below throws on an Exit and would end the
  // test without saying why.
  if (auto* e = std::get_if<Cli::Exit>(&r)) ADD_FAILURE() << "exit " << e->status << ": " << e->text;
  return std::get<T>(*std::get<Cli>(r).command);
}

template <typename T>
T cid_command_of(std::vector<std::string> args) {
  return std::get<T>(command_of<quillory::CidsArgs>(args).command);
}

}  // namespace

TEST(CliGrammar, NoArgumentsServes) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  // An absent command is a valid result that stands for serving, not an Exit.
  EXPECT_FALSE(std::get<Cli>(r).command);
}

// Just the start of each message is compared. Option values are matched in exact case, numbers
// take plain digits ("+5", "-5" and "1e3" are refused), and 18446744073709551616 is 2^64, one more
// than 64 bits hold. The byte 0xff cannot occur in UTF-8.
TEST(CliGrammar, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  } cases[] = {
      {{"bogus"}, "Error: unrecognized subcommand 'bogus'"},
      {{"--spool", "x"}, "Error: unexpected argument '--spool' found"},
      {{"split", "--unit", "Word"}, "Error: invalid value 'Word' for '--unit <UNIT>'"},
      {{"split", "--split-mode", "lines"}, "Error: invalid value 'lines' for '--split-mode <SPLIT_MODE>'"},
      {{"split", "--chunk-size", "-5"}, "Error: invalid value '-5' for '--chunk-size <CHUNK_SIZE>'"},
      {{"split", "--chunk-size", "+5"}, "Error: invalid value '+5'"},
      {{"cids", "scan", "--limit", "1e3"}, "Error: invalid value '1e3' for '--limit <LIMIT>'"},
      {{"archive", "a.zip", "--max-file-size", "18446744073709551616"}, "Error: invalid value"},
      {{"split", "--input"}, "Error: a value is required for '--input <INPUT>'"},
      {{"split-url"}, "Error: the following required arguments were not provided:\n  <URL>"},
      {{"cids", "resolve"}, "Error: the following required arguments were not provided:\n  <TARGET>"},
      {{"cids", "fetch", "--json=yes"}, "Error: unexpected value 'yes' for '--json'"},
      {{"profiles", "extra"}, "Error: unexpected argument 'extra' found"},
      {{"cids", "scan", std::string("--out=\xff")}, "Error: invalid UTF-8 was detected"},
      {{"cids"}, "Index a spool's pastes by CID"},  // its help, as an error
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli::Exit>(r)) << c.args[0];
    const auto& e = std::get<Cli::Exit>(r);
    EXPECT_EQ(e.status, 2) << c.starts;
    EXPECT_TRUE(e.text.starts_with(c.starts)) << e.text;
  }
}

TEST(CliGrammar, HelpExitsZero) {
  // Only the first element names its type; the bare braces after it are converted to that type. In
  // the last case -h wins over an option the parser does not know.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"cids", "-h"}, {"help", "cids", "scan"},
                                        {"cids", "help", "scan"}, {"--port", "1", "--help"}, {"split", "--bogus", "-h"}}) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<Cli::Exit>(r));
    EXPECT_EQ(std::get<Cli::Exit>(r).status, 0);
  }
  auto top = std::get<Cli::Exit>(parse({"--help"})).text;
  EXPECT_TRUE(top.starts_with("Jolv Pastebin server and splitter testing CLI\n\nUsage: quillory [COMMAND]\n")) << top;
  // Subcommands in table order.
  std::vector<std::string> names = {"split", "split-url", "profiles", "test-share-menu", "rename-allm-pastes",
                                    "archive", "import-refs", "cids", "seed-web-tiles", "help"};
  std::size_t at = 0;
  for (const auto& n : names) {
    // The search starts behind the previous match, so the names have to appear in this order.
    auto p = top.find("\n  " + n, at);
    ASSERT_NE(p, std::string::npos) << n;
    // p is the line feed, so the name starts at p + 3 and for "split" this is the character at p +
    // 8. A '-' there would mean that the row found is split-url.
    const char after = top.at(p + 3 + n.size());
    EXPECT_TRUE(after == ' ' || after == '\n') << n;
    at = p + 1;
  }
  // Every subcommand says what it does, and no command at all serves.
  EXPECT_NE(top.find("\n  split               Split a file or standard input into chunks with the server's splitter\n"
                     "  split-url           Have the paste server of a paste address split that paste\n"
                     "  profiles            List the built-in split profiles\n"),
            std::string::npos)
      << top;
  EXPECT_NE(top.find("\nWithout a command it serves: the paste server on BIND_ADDR"), std::string::npos) << top;
  // No row ends in blanks: an option without help text ends at its name.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"split", "-h"}, {"help", "archive"},
                                        {"cids", "help", "fetch"}}) {
    const auto text = std::get<Cli::Exit>(parse(args)).text;
    EXPECT_EQ(text.find(" \n"), std::string::npos) << text;
  }
  auto split = std::get<Cli::Exit>(parse({"split", "--help"})).text;
  EXPECT_EQ(std::get<Cli::Exit>(parse({"split", "--bogus", "-h"})).text, split);
  EXPECT_NE(split.find("\nOptions:\n  -p, --profile <PROFILE>\n  -c, --chunk-size <CHUNK_SIZE>\n"), std::string::npos)
      << split;
  auto scan = std::get<Cli::Exit>(parse({"cids", "help", "scan"})).text;
  EXPECT_NE(scan.find("      --limit <LIMIT>         Only scan the newest N pastes\n"), std::string::npos) << scan;
}

TEST(CliGrammar, DefaultsAndAbsentValues) {
  auto imp = command_of<quillory::ImportRefsArgs>({"import-refs", "src.jsonl"});
  // Comparing the whole struct also pins what was not given: a limit of 50000 and both flags off.
  EXPECT_EQ(imp, (quillory::ImportRefsArgs{"src.jsonl", std::nullopt, 50000, false, false}));
  EXPECT_EQ(cid_command_of<quillory::CidFetchArgs>({"cids", "fetch"}).limit, 100u);
  EXPECT_EQ(cid_command_of<quillory::CidCollectArgs>({"cids", "collect"}).limit, 50u);
  // Without --limit this one and the next stay empty, which keeps "not given" apart from any
  // number.
  EXPECT_EQ(cid_command_of<quillory::CidScanArgs>({"cids", "scan"}).limit, std::nullopt);
  EXPECT_EQ(command_of<quillory::RenameAllmPastesArgs>({"rename-allm-pastes"}).limit, std::nullopt);
  auto ar = command_of<quillory::ArchiveArgs>({"archive", "a.zip"});
  EXPECT_EQ(ar.format, "text");
  // The parser passes any format word on; which words choose an output is settled when the command
  // runs.
  EXPECT_EQ(command_of<quillory::ArchiveArgs>({"archive", "a.zip", "-f", "yaml"}).format, "yaml");
}

TEST(CliGrammar, ValuesListsAndShortLetters) {
  auto seed = command_of<quillory::SeedWebTilesArgs>({"seed-web-tiles", "--dirs", "a:b", "--dirs=c", "--dry-run"});
  // --dirs is split at ':' and gathered over repeats, whereas --cid below keeps "x,y" in one
  // piece, as fetch_candidates splits it later.
  EXPECT_EQ(seed.dirs, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(seed.dry_run);
  auto fetch = cid_command_of<quillory::CidFetchArgs>({"cids", "fetch", "--cid", "x,y", "--cid", "z", "--offline"});
  EXPECT_EQ(fetch.cids, (std::vector<std::string>{"x,y", "z"}));
  EXPECT_TRUE(fetch.offline);
  // 18446744073709551615 is 2^64 - 1, the largest value 64 bits hold. The 0 given to -o is kept as
  // a value and not taken as absent.
  auto split = command_of<quillory::SplitArgs>(
      {"split", "-p", "notebooklm", "-c", "18446744073709551615", "-o", "0", "--unit", "token", "--split-mode",
       "exact", "-i", "in.txt", "--json"});
  EXPECT_EQ(split, (quillory::SplitArgs{"notebooklm", 18446744073709551615u, 0u, quillory::model::SplitUnit::token,
                                        quillory::model::SplitMode::exact, "in.txt", true}));
  // Here -p is a flag without a value, unlike in split, so the -l after it is read as an option of
  // its own.
  auto ar = command_of<quillory::ArchiveArgs>({"archive", "-m", "x.tgz", "--max-file-size", "10", "-p", "-l"});
  EXPECT_EQ(ar, (quillory::ArchiveArgs{"x.tgz", std::nullopt, std::nullopt, true, 10u, "text", true, true}));
  // After "--" a word with a leading dash is taken as the target, not as an option.
  auto res = cid_command_of<quillory::CidResolveArgs>({"cids", "resolve", "--spool=/s", "--", "-odd"});
  EXPECT_EQ(res.target, "-odd");
  EXPECT_EQ(res.spool, "/s");
  auto ren = command_of<quillory::RenameAllmPastesArgs>(
      {"rename-allm-pastes", "--uucp-dir", "/d", "--apply", "--rename-files", "--limit", "3", "--json"});
  EXPECT_EQ(ren, (quillory::RenameAllmPastesArgs{"/d", true, true, 3u, true}));
}
