/*
 * Checks the privacy scan from the inside out: first the table of patterns, then single patterns
 * against short texts, then whole scans and their JSON. The pattern tests reach table entries by
 * position, so the order fixed by the first test carries the others. A scan reports kinds of
 * personal data by name and secrets apart from them, and a card number has to pass the Luhn sum as
 * well as the pattern.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "server/intake/privacy.hpp"

namespace ps = quillory::privacy_scan;
using List = std::vector<std::string>;

namespace {

TEST(PastePrivacy, PatternTableAsDocumented) {
  const auto& table = ps::pii_regexes();
  // The size is asserted, not just expected, because the loop below reads four entries and would
  // run past a shorter table.
  ASSERT_EQ(table.size(), 4u);
  const char* names[] = {"email", "ssn", "phone", "credit-card"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(table[i].name, names[i]);
  // Two calls must give the same object, so callers may hold the reference and share one compiled
  // pattern.
  EXPECT_EQ(&ps::secret_regex(), &ps::secret_regex());
}

TEST(PastePrivacy, PatternMatches) {
  struct Case {
    const re2::RE2* re;
    std::string text;
    bool match;
  };
  const auto& t = ps::pii_regexes();
  const re2::RE2* ssn = t[1].regex;
  const re2::RE2* phone = t[2].regex;
  const Case cases[] = {
      {ssn, "id 123-45-6789 end", true},
      {ssn, "x123-45-6789", false},
      {ssn, "123-45-67890", false},
      {phone, "+1 555.123.4567", true},
      {phone, "(555) 123-4567", true},
      {phone, "call +4915112345678", true},
      {phone, "555\v123\v4567", true},
      {&ps::secret_regex_credit(), "4111 1111 1111 1111", true},
      {&ps::secret_regex_credit(), "4111 1111 1111", false},
      {&ps::secret_regex(), "PASSWORD = \"abcdefgh\"", true},
      {&ps::secret_regex(), "PASSWORD = \"abcdefg\"", false},
      {&ps::secret_regex(), "mypassword = abcdefghijkl", false},
      {&ps::secret_regex(), "api-key:\vabcdefgh", true},
      // Every key word, each separator, quotes, and where the value stops.
      {&ps::secret_regex(), "apikey=abcdefgh", true},
      {&ps::secret_regex(), "API_KEY = 'abc.def~gh'", true},
      {&ps::secret_regex(), "client-secret: a+b/c=d-e", true},
      {&ps::secret_regex(), "access_token=12345678", true},
      {&ps::secret_regex(), "auth-token\t=\tabcdefgh", true},
      {&ps::secret_regex(), "passwd=abcdefgh", true},
      {&ps::secret_regex(), "pwd: abcdefgh", true},
      {&ps::secret_regex(), "Secret=abcdefgh", true},
      {&ps::secret_regex(), "secretary=abcdefgh", false},
      {&ps::secret_regex(), "token=abcdefgh", false},
      {&ps::secret_regex(), "password abcdefgh", false},
      {&ps::secret_regex(), "password=abcd efgh", false},
      {&ps::secret_regex(), "password=abc$defgh", false},
      // ASCII folding only: a Latin-1 capital is no letter of the key words.
      {&ps::secret_regex(), "P\xc3\x84SSWORD=abcdefgh", false},
  };
  // PartialMatch finds a match anywhere in the text, so the patterns themselves must refuse a
  // neighbouring letter or digit, as in "x123-45-6789".
  for (const auto& c : cases) EXPECT_EQ(re2::RE2::PartialMatch(c.text, *c.re), c.match) << c.text;
}

TEST(PastePrivacy, ScanReports) {
  struct Case {
    std::string text;
    List pii;
    bool secret;
  };
  // The first card sums to 30 by Luhn and is reported; ending in 1112 it sums to 31 and is not.
  // Names follow the table's order, not the text's: the card stands before the mail address, yet
  // "email" comes first.
  const Case cases[] = {
      {"", {}, false},
      {"card 4111 1111 1111 1111", {"credit-card"}, false},
      {"card 4111-1111-1111-1111", {"credit-card"}, false},
      {"card 4111 1111 1111 1112", {}, false},
      {"card 4111  1111 1111 1111", {}, false},
      {"digits 41111111111111110", {}, false},
      {"card 4111111111111111 mail a@b.io", {"email", "credit-card"}, false},
      {"password=abcdefgh", {}, true},
      {"password=abcdefg", {}, false},
      {"token ghp_abcdefghijklmnopqrstuvwxyz", {}, true},
      {"mail me@example.com, password: hunter2hunter2", {"email"}, true},
  };
  for (const auto& c : cases) {
    auto r = ps::scan(c.text);
    EXPECT_EQ(r.pii, c.pii) << c.text;
    EXPECT_EQ(!r.secrets.empty(), c.secret) << c.text;
  }
  auto empty = ps::scan("");
  EXPECT_EQ(empty.to_json().dump(), R"({"clean":true,"findings":[],"ok":true,"pii":[],"secrets":[]})");
  auto both = ps::scan("a@b.io password=abcdefgh");
  EXPECT_EQ(both.to_json().dump(),
            R"({"clean":false,"findings":["email","secret-shaped text"],"ok":true,"pii":["email"],"secrets":["secret-shaped text"]})");
}

TEST(PastePrivacy, Luhn) {
  // Every second digit from the right is doubled, less 9 when above 9. 79927398713 sums to 70, a
  // multiple of ten; with a last digit of 0 it sums to 67 and fails.
  EXPECT_TRUE(ps::luhn_ok("4111111111111111"));
  EXPECT_TRUE(ps::luhn_ok("79927398713"));
  EXPECT_FALSE(ps::luhn_ok("79927398710"));
}

}  // namespace
