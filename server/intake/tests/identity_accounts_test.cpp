/*
 * Checks the account store from outside: creation, password and token checks, token rotation, the
 * line format on disk and the choice of file path. The fixture points JOLV_ACCOUNTS at a file in a
 * temporary directory, and the store's functions find it through that variable. Several tests
 * write raw lines into the file to show how damaged, repeated or hand-edited records are read. The
 * hash and random tests need no file and stand outside the fixture.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "server/intake/accounts.hpp"
#include "tests/support/support.hpp"

namespace acc = quillory::accounts;
using qy::testing::ScopedEnv;
using qy::testing::TempDir;

namespace {

// googletest builds a new fixture for each test, so no accounts carry over. The "acc" directory
// does not exist at first, which makes the first create() responsible for making it.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("JOLV_ACCOUNTS", (dir.path() / "acc" / "accounts.jsonl").string());
  }
  std::filesystem::path file() const { return dir.path() / "acc" / "accounts.jsonl"; }
  // A file that is missing or cannot be read comes back as an empty string.
  std::string read() const { return qy::fs::read_file(file()).value_or(""); }
  // Makes the directory itself, because some tests write raw lines before any account is created.
  // The text goes in as given, so callers supply the line break, or leave it out on purpose.
  void append_raw(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::app) << text;
  }
  TempDir dir;
  ScopedEnv env;
};

const std::string kBadName =
    "invalid name: use 1-32 of a-z, 0-9, '-', '_' or '.', starting with a letter or digit";
const std::string kShort = "password must be at least 8 characters";
const std::string kLong = "password must be at most 256 characters";

// Runs the limits from both sides: names of 32 and 33 characters, passwords of 7 and 8, 256 and
// 257. The rows share one file, so accepted names must differ or a later row would fail as already
// existing.
TEST_F(AccountsTest, CreationRulesInOrder) {
  struct Case {
    std::string name, password, error;  // empty error: accepted
  };
  const std::vector<Case> cases = {
      {std::string(32, 'a'), "password", ""},
      {std::string(33, 'b'), "password", kBadName},
      {"-lead", "password", kBadName},
      {"_lead", "password", kBadName},
      {".lead", "password", kBadName},
      {"caf\xc3\xa9", "password", kBadName},
      {"two words", "password", kBadName},
      {"", "password", kBadName},
      {"-bad", "short", kBadName},  // the name rule is checked first
      {"seven", "1234567", kShort},
      {"eight", "12345678", ""},
      {"long1", std::string(257, 'x'), kLong},
      {"long2", std::string(256, 'x'), ""},
      {"wide", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},  // 4 characters, 8 bytes
      {"spaced", " 123456 ", ""},                      // spaces belong to it
      {"Mixed.Case_1-x", "password", ""},
  };
  for (const auto& c : cases) {
    auto r = acc::create(c.name, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_TRUE(acc::verify(c.name, c.password)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(acc::verify("spaced", " 123456 "));
  EXPECT_FALSE(acc::verify("spaced", "123456"));
  // Collides with the last row, "Mixed.Case_1-x", which was stored in lower case.
  EXPECT_EQ(acc::create("mixed.case_1-x", "password").error(),
            "account 'mixed.case_1-x' already exists");
}

// Trimming and lower-casing apply to the name at creation and at login alike; the password stays
// case-sensitive, as the "horsE" line shows.
TEST_F(AccountsTest, NamesAreTrimmedAndLowerCased) {
  auto c = acc::create("  Alice ", "correct horse");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "alice");
  EXPECT_EQ(acc::create("ALICE", "another one").error(), "account 'alice' already exists");
  EXPECT_TRUE(acc::verify("Alice ", "correct horse"));
  EXPECT_FALSE(acc::verify("alice", "correct horsE"));
  EXPECT_FALSE(acc::verify("bob", "correct horse"));
  EXPECT_EQ(acc::agent_for_token(c->token), "alice");
}

TEST_F(AccountsTest, StoredLineLayout) {
  auto c = acc::create("carol", "password");
  ASSERT_TRUE(c);
  std::string text = read();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto a = acc::parse_account_line(text.substr(0, text.size() - 1));
  ASSERT_TRUE(a);
  // Parsing the line and writing it again must give the same bytes, which fixes field order and
  // escaping together.
  EXPECT_EQ(text, acc::account_line(*a) + "\n");
  EXPECT_EQ(text.find("{\"name\":\"carol\",\"salt\":\""), 0u);
  EXPECT_EQ(text.find(c->token), std::string::npos);  // the token is never stored
  // The salt is 32 hex digits in the layout of a version 4 UUID without hyphens: 12 digits, a 4, 3
  // digits, one of 8, 9, a or b, then 15. The token is two of these in a row, 64 digits.
  EXPECT_TRUE(std::regex_match(a->salt, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
  EXPECT_TRUE(std::regex_match(c->token, std::regex("([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}){2}")));
  EXPECT_EQ(a->token_hash, qy::crypto::sha256_hex(c->token));
  // The salt enters the derivation as its hex text, not as decoded bytes; changing that would lock
  // out the stored accounts.
  EXPECT_EQ(a->hash, qy::crypto::hex_encode(acc::pbkdf2_sha256("password", a->salt)));
  EXPECT_TRUE(std::regex_match(a->created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  ASSERT_EQ(acc::list_public().size(), 1u);
  EXPECT_EQ(acc::list_public()[0], (acc::PublicAccount{"carol", a->created}));
}

// Fixed values catch a mistake that create() and verify() would share: both would compute the same
// wrong hash and still agree with each other.
TEST(AccountsHash, Pbkdf2MatchesIndependentValue) {
  // Computed outside this code base with a stock PBKDF2 implementation.
  EXPECT_EQ(qy::crypto::hex_encode(acc::pbkdf2_sha256("password", "0123456789abcdef0123456789abcdef")),
            "b06870ff5d18ce87ccf6233e60438daa96d90a5055b14b266105382221c698f9");
  // RFC 4231 case 2.
  EXPECT_EQ(qy::crypto::hex_encode(acc::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(AccountsRandom, HexLengthAndLayout) {
  // The argument counts bytes and each gives two digits, so 5 makes 10 characters.
  EXPECT_EQ(acc::random_hex(0), "");
  EXPECT_EQ(acc::random_hex(5).size(), 10u);
  EXPECT_EQ(acc::random_hex(40).size(), 80u);
  EXPECT_NE(acc::random_hex(32), acc::random_hex(32));
}

// Rotating twice must leave just the newest token valid, so the first replacement is checked as
// well as the original. The password, the other account and the number of accounts stay as they
// were.
TEST_F(AccountsTest, RotationReplacesTheToken) {
  auto c = acc::create("dave", "password");
  ASSERT_TRUE(c);
  ASSERT_TRUE(acc::create("erin", "password"));
  auto t1 = acc::rotate_token(" Dave");
  ASSERT_TRUE(t1);
  auto t2 = acc::rotate_token("dave");
  ASSERT_TRUE(t2);
  EXPECT_EQ(acc::agent_for_token(c->token), std::nullopt);
  EXPECT_EQ(acc::agent_for_token(*t1), std::nullopt);
  EXPECT_EQ(acc::agent_for_token(*t2), "dave");
  EXPECT_TRUE(acc::verify("dave", "password"));
  EXPECT_TRUE(acc::verify("erin", "password"));
  EXPECT_EQ(acc::list_public().size(), 2u);
  EXPECT_EQ(acc::rotate_token("nobody").error(), "no account 'nobody'");
}

TEST_F(AccountsTest, TokenLookupTrimsAndNeedsLength) {
  auto c = acc::create("frank", "password");
  ASSERT_TRUE(c);
  EXPECT_EQ(acc::agent_for_token("  " + c->token + "\t"), "frank");
  EXPECT_EQ(acc::agent_for_token(c->token.substr(0, 31)), std::nullopt);
  // 32 characters are enough for a lookup, as SharedTokenDigestGoesToTheFirstName shows, but the
  // digest of a prefix matches no account.
  EXPECT_EQ(acc::agent_for_token(c->token.substr(0, 32)), std::nullopt);
  EXPECT_EQ(acc::agent_for_token(""), std::nullopt);
}

// Lines are judged one by one, so a bad line costs no more than itself. Of the names written here,
// gina, hank and lee survive.
TEST_F(AccountsTest, ReadingHandWrittenLines) {
  const std::string h(64, 'a');
  append_raw("{\"name\":\"gina\",\"salt\":\"s1\",\"hash\":\"" + h + "\",\"token_hash\":\"t1\",\"created\":\"c1\"}\n");
  append_raw("{\"name\":\"gina\",\"salt\":\"s2\",\"hash\":\"" + h + "\",\"token_hash\":\"t2\"}\n");  // no created
  append_raw("[\"hank\",\"s\",\"h\",\"t\",\"c\"]\r\n");                                           // array form
  append_raw("   \n\n");
  // A repeated key, text after the closing brace and a number in place of a string each void their
  // line, so ivy, jo and kim are absent below.
  append_raw("{\"name\":\"ivy\",\"name\":\"ivy\",\"salt\":\"s\",\"hash\":\"h\",\"token_hash\":\"t\",\"created\":\"c\"}\n");
  append_raw("{\"name\":\"jo\",\"salt\":\"s\",\"hash\":\"h\",\"token_hash\":\"t\",\"created\":\"c\"} x\n");
  append_raw("{\"name\":\"kim\",\"salt\":1,\"hash\":\"h\",\"token_hash\":\"t\",\"created\":\"c\"}\n");
  append_raw("{\"extra\":true,\"name\":\"lee\",\"salt\":\"s\",\"hash\":\"h\",\"token_hash\":\"t\",\"created\":\"c\"}\n");
  append_raw("{\"name\":\"lee\",\"salt\":\"s\",\"hash\":\"h\",\"token_hash\":\"t3\",\"created\":\"c3\"}\n");
  append_raw("not json\n");
  append_raw("{\"name\":\"max\xff\",\"salt\":\"s\",\"hash\":\"h\",\"token_hash\":\"t\",\"created\":\"c\"}\n");  // bad byte: only this line
  auto all = acc::load_from(file());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "gina");
  EXPECT_EQ(all[0].created, "c1");  // the broken later line leaves the earlier one in force
  EXPECT_EQ(all[1].name, "hank");
  EXPECT_EQ(all[2].name, "lee");
  EXPECT_EQ(all[2].created, "c3");  // the later line wins
  // A missing file reads as no accounts, not as an error.
  EXPECT_EQ(acc::load_from(dir.path() / "missing"), std::vector<acc::Account>{});
}

TEST_F(AccountsTest, AppendAfterPartialLineStillReads) {
  ASSERT_TRUE(acc::create("mia", "password"));
  // No line break follows, so the next create() has to start a new line itself. Otherwise ned's
  // record would join the fragment and be lost with it; the count of 2 is mia and ned.
  append_raw("{\"name\":\"half");  // a write that stopped half-way
  auto c = acc::create("ned", "password");
  ASSERT_TRUE(c);
  EXPECT_EQ(acc::agent_for_token(c->token), "ned");
  EXPECT_EQ(acc::list_public().size(), 2u);
}

// A link planted at the accounts file is not written through.
TEST_F(AccountsTest, ALinkPlantedAtTheFileIsNotWrittenThrough) {
  std::filesystem::create_directories(file().parent_path());
  const auto elsewhere = dir.path() / "elsewhere";
  std::ofstream(elsewhere) << "kept\n";
  std::filesystem::create_symlink(elsewhere, file());
  // Creation must fail here, and the target of the link must keep its content.
  EXPECT_FALSE(acc::create("mia", "password"));
  EXPECT_EQ(qy::fs::read_file(elsewhere).value_or(""), "kept\n");
}

TEST_F(AccountsTest, HandEditsAreSeenAtTheNextCall) {
  ASSERT_TRUE(acc::create("olga", "password"));
  ASSERT_EQ(acc::list_public().size(), 1u);  // fills the cached view
  // The record carries the digest of a known 40-character token, so pete can be found by token
  // without create(). His salt and hash are mere fillers.
  append_raw("{\"name\":\"pete\",\"salt\":\"s\",\"hash\":\"h\",\"token_hash\":\"" +
             qy::crypto::sha256_hex(std::string(40, 'z')) + "\",\"created\":\"c\"}\n");
  EXPECT_EQ(acc::list_public().size(), 2u);
  EXPECT_EQ(acc::agent_for_token(std::string(40, 'z')), "pete");
  // Removal must be noticed too: a cached view that outlived the file would still let olga in.
  std::filesystem::remove(file());
  EXPECT_TRUE(acc::list_public().empty());
  EXPECT_FALSE(acc::verify("olga", "password"));
}

// The names are written out of order, zed first, so "amy" shows that a shared digest goes to the
// first name in alphabetical order, not to the first line.
TEST_F(AccountsTest, SharedTokenDigestGoesToTheFirstName) {
  const std::string digest = qy::crypto::sha256_hex(std::string(32, 't'));
  for (const char* name : {"zed", "amy", "max"})
    append_raw(std::string("{\"name\":\"") + name + "\",\"salt\":\"s\",\"hash\":\"h\",\"token_hash\":\"" +
               digest + "\",\"created\":\"c\"}\n");
  EXPECT_EQ(acc::agent_for_token(std::string(32, 't')), "amy");
}

TEST_F(AccountsTest, UnwritableFileReportsTheError) {
  std::filesystem::create_directories(file());  // a directory where the file should be
  auto r = acc::create("quinn", "password");
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the system's own error text after the colon is left
  // open.
  EXPECT_EQ(r.error().rfind("cannot open " + file().string() + ": ", 0), 0u) << r.error();
}

TEST_F(AccountsTest, ConcurrentCreationOfOneName) {
  // The slots start as errors because a default std::expected holds a value, and a slot no thread
  // had filled would count as a success.
  std::vector<std::expected<acc::Created, std::string>> results(4, std::unexpected(""));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { results[i] = acc::create("race", "password"); });
  // Each thread writes its own slot, so no lock is needed, but the results may be read only after
  // the joins.
  for (auto& t : threads) t.join();
  int ok = 0;
  for (auto& r : results) {
    if (r) ++ok;
    else EXPECT_EQ(r.error(), "account 'race' already exists");
  }
  // Checking for the name and adding it must be one step; if two threads could both pass the
  // check, this count would exceed 1.
  EXPECT_EQ(ok, 1);
}

TEST(AccountsPath, EnvironmentRules) {
  ScopedEnv env;
  // A blank setting counts as unset, so the path falls back to UUCP_SPOOL with "/accounts.jsonl"
  // added; the space inside that directory name is kept.
  env.set("JOLV_ACCOUNTS", "  ");
  env.set("UUCP_SPOOL", "/tmp/some spool");
  EXPECT_EQ(acc::accounts_path(), "/tmp/some spool/accounts.jsonl");
  env.set("JOLV_ACCOUNTS", " /x/a.jsonl");
  EXPECT_EQ(acc::accounts_path(), " /x/a.jsonl");  // used unchanged
  env.unset("JOLV_ACCOUNTS");
  env.unset("UUCP_SPOOL");
  // The server's one spool default; an empty setting counts as unset.
  EXPECT_EQ(acc::accounts_path(), "/mnt/data1/spool/uucp/pastebin/accounts.jsonl");
  env.set("UUCP_SPOOL", "");
  EXPECT_EQ(acc::accounts_path(), "/mnt/data1/spool/uucp/pastebin/accounts.jsonl");
}

}  // namespace
