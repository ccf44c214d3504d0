#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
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

namespace {

// What scrub_file hands out for text written to a file, with small pieces
// so that every cut meets the texts below.
std::string scrubbed_from_file(const std::string& text, const quillory::redact::StreamTuning& t,
                               std::uint64_t lead = 0) {
  char path[] = "/tmp/ql-redact-XXXXXX";
  const int fd = ::mkstemp(path);
  ::unlink(path);
  const std::string bytes = std::string(lead, '#') + text + "#tail";
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::string out;
  std::size_t pieces = 0;
  EXPECT_TRUE(quillory::redact::scrub_file(fd, lead, lead + text.size(), [&](std::string_view p) {
    out.append(p);
    ++pieces;
    return true;
  }, t));
  ::close(fd);
  return out;
}

}  // namespace

TEST(Scrub, AFileScrubsInWindowsAsTheWholeTextWould) {
  // Texts made of the pieces that patterns, key blocks and cuts meet.
  const std::string parts[] = {"sk-", "Bearer", "bearer", " ", "\n", "\t", "a", "Z", "0", "-", "_", ".", "/", "+",
                               "=", "~", "[", ":", "é", "😀", "ghp_", "glpat-", "tok_", "github_pat_", "AKIA",
                               "ABCDEFGHIJKLMNOP", k30, "-----BEGIN RSA PRIVATE KEY-----\n",
                               "-----END RSA PRIVATE KEY-----", "-----BEGIN CERTIFICATE-----\n", "-----END",
                               "PRIVATE KEY-----", "-----", "\r\n"};
  std::uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33);
  };
  const quillory::redact::StreamTuning tunings[] = {{7, 1, 1u << 20}, {64, 16, 1u << 20}, {3, 40, 1u << 20}};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const std::size_t n = 1 + next() % 60;
    for (std::size_t i = 0; i < n; ++i) text += parts[next() % std::size(parts)];
    const std::string want = scrub(text);
    for (const auto& t : tunings) ASSERT_EQ(scrubbed_from_file(text, t, round % 5), want) << text;
  }
  // A whole key in a large text, cut across many windows.
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "line " + std::to_string(i) + " Bearer " + k30 + "\n";
  big += "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(50'000, 'K') + "\n-----END RSA PRIVATE KEY-----\nafter\n";
  EXPECT_EQ(scrubbed_from_file(big, {4096, 1024, 1u << 20}), scrub(big));
}

TEST(Scrub, AnUnbrokenRunIsCutBeforeASecretNearItsEnd) {
  // A blank found before the hard bound is cut at as usual; a run with
  // none is cut before the secret that starts near the bound.
  const std::string secret = "ghp_" + k30;
  const std::string text = std::string(65'536, 'q') + secret.substr(0, 1) + "x" + std::string(10, 'q') + " " + secret + "Q";
  quillory::redact::StreamTuning t{4096, 1024, 65'540};
  EXPECT_EQ(scrubbed_from_file(text, t), scrub(text));
  const std::string run = std::string(70'000, 'q') + "sk-" + k30 + std::string(70'000, 'q');
  const std::string out = scrubbed_from_file(run, t);
  EXPECT_EQ(out.find(k30), std::string::npos);
  EXPECT_NE(out.find("[redacted:"), std::string::npos);
}

TEST(Scrub, AFileStopsWhenItsReaderHasGone) {
  // 4 MiB read 64 KiB at a time: a whole scan asks the stop some hundred
  // times; gone after the third ask, the scrub ends there and says so.
  char path[] = "/tmp/ql-redact-XXXXXX";
  const int fd = ::mkstemp(path);
  ::unlink(path);
  const std::string bytes = std::string(4u << 20, 'w') + "-----BEGIN RSA PRIVATE KEY-----\nK\n-----END RSA PRIVATE KEY-----\n";
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  int asked = 0;
  quillory::redact::StreamTuning t{65'536, 65'536, 1u << 20};
  t.stop = [&] { return ++asked > 3; };
  std::size_t out = 0;
  EXPECT_FALSE(quillory::redact::scrub_file(fd, 0, bytes.size(), [&](std::string_view p) {
    out += p.size();
    return true;
  }, t));
  ::close(fd);
  EXPECT_EQ(out, 0u);
  EXPECT_LE(asked, 8);
}
