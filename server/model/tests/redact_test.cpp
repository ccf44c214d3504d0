#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/crypto.hpp"
#include "server/model/redact.hpp"

using quillory::redact::scrub;

namespace {

std::string mark(std::string_view value) {
  return "[redacted:" + qy::crypto::sha256_hex(value).substr(0, 8) + "]";
}

const std::string kKey = "[redacted:private-key]";
const std::string k30 = "abcdefghijABCDEFGHIJ0123456789";  // 30 qualifying characters

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

}  // namespace

TEST(Scrub, Table) {
  const std::string rsa =
      "-----BEGIN RSA PRIVATE KEY-----\nAAAA\nBBBB\nCCCC\nDDDD\n-----END RSA PRIVATE KEY-----";
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text untouched", "hello world\n", "hello world\n"},
      {"rsa block", "before\n" + rsa + "\nafter\n", "before\n" + kKey + "\nafter\n"},
      {"block without trailing line feed", "x " + rsa, "x " + kKey},
      {"no private key label: blocks stay",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
      {"certificate beside a key is replaced too",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n" + rsa + "\n",
       kKey + "\n" + kKey + "\n"},
      {"unfinished certificate after a key stays",
       rsa + "\n-----BEGIN CERTIFICATE-----\nMIIB\n", kKey + "\n-----BEGIN CERTIFICATE-----\nMIIB\n"},
      {"unterminated private key runs to the end",
       "head\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nbnNz\n", "head\n" + kKey},
      {"private key with escaped line breaks ends at its END label",
       "{\"private_key\": \"-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n\", \"x\": 1}\n",
       "{\"private_key\": \"" + kKey + "\\n\", \"x\": 1}\n"},
      {"escaped private key with no END runs to the end",
       "k: \"-----BEGIN PRIVATE KEY-----\\nMIIE\\n\"\nmore\n", "k: \"" + kKey},
      {"key after an escaped certificate that cannot close",
       "{\"cert\": \"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\", "
       "\"key\": \"-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n\"}\n",
       "{\"cert\": \"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\", "
       "\"key\": \"" + kKey + "\\n\"}\n"},
      {"one-line certificate then a key: its line closes, the key's END ends it",
       "-----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE-----\n" + rsa + "\nafter\n",
       kKey + "\nafter\n"},
      {"escaped key begin line stops before a later block",
       "k: -----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n\nnotes\n"
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\ntail\n",
       "k: " + kKey + "\\n\nnotes\n" + kKey + "\ntail\n"},
      {"certificate on one line stays",
       "a -----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE----- PRIVATE KEY-----",
       "a -----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE----- PRIVATE KEY-----"},
      {"crlf begin line only when no bare lf ending follows",
       "-----BEGIN EC PRIVATE KEY-----\r\nAAAA\r\n-----END EC PRIVATE KEY-----\r\ntail",
       kKey + "\ntail"},
      {"bearer keeps word and one space", "Authorization: Bearer  " + k30 + "\n",
       "Authorization: Bearer " + mark(k30) + "\n"},
      {"bearer any case with padding", "bEaReR\t" + k30 + "==", "bEaReR\t" + mark(k30 + "==")},
      {"bearer across vertical tab", "bearer\v" + k30, "bearer\v" + mark(k30)},
      {"bearer token too short", "bearer abcdefghij012345678", "bearer abcdefghij012345678"},
      {"secret key prefix inside a word", "my-sk-" + k30 + " end", "my-" + mark("sk-" + k30) + " end"},
      {"classic token", "ghp_" + k30, mark("ghp_" + k30)},
      {"fine-grained token", "github_pat_" + k30 + "_x", mark("github_pat_" + k30 + "_x")},
      {"lab token", "glpat-" + k30, mark("glpat-" + k30)},
      {"service token", "tok_" + k30, mark("tok_" + k30)},
      {"access key id takes 20 characters only", "AKIAABCDEFGHIJKLMNOPQRST",
       mark("AKIAABCDEFGHIJKLMNOP") + "QRST"},
      {"same token twice same marker", "ghp_" + k30 + " and ghp_" + k30,
       mark("ghp_" + k30) + " and " + mark("ghp_" + k30)},
      {"non-ascii letters do not qualify", "ghp_abcdefghij\xc3\xa9klmnopqrstuv",
       "ghp_abcdefghij\xc3\xa9klmnopqrstuv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub(c.in), c.out) << c.name;
    EXPECT_EQ(scrub(scrub(c.in)), scrub(c.in)) << c.name << " (idempotent)";
  }
}

TEST(Scrub, CompiledTableFindsEveryPattern) {
  const auto& table = quillory::redact::compiled();
  for (std::size_t i = 0; i < quillory::redact::PATTERNS.size(); ++i)
    EXPECT_EQ(&table.get(quillory::redact::PATTERNS[i]), table.patterns[i]);
}
