/*
 * Looks for personal data and secrets in a text with RE2 patterns and reports the kinds found.
 * scan() goes through the table of personal data patterns, sending card numbers through a further
 * checksum test, then looks for secrets in two ways. Patterns are rewritten by ascii_form(),
 * compiled on first use into function-local statics and never freed, so references to them stay
 * valid for the life of the process.
 */
#include "server/intake/privacy.hpp"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "server/model/redact.hpp"

namespace quillory::privacy_scan {

const std::string_view kEmailSource = R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})";
const std::string_view kSsnSource = R"(\b\d{3}-\d{2}-\d{4}\b)";
// The first form needs a separator between its groups: "555-123-4567" fits, "5551234567" does not.
// The second takes an unbroken number only after a plus sign, with 8 to 15 digits.
const std::string_view kPhoneSource =
    R"((?:\+\d{1,3}[\s.-]?)?(?:\(\d{3}\)|\b\d{3})[\s.-]\d{3}[\s.-]\d{4}\b|\+\d{8,15}\b)";
// Matches 13 to 16 digits with at most one space or dash after each; card_found() decides whether
// such a run counts.
const std::string_view kCardSource = R"(\b(?:\d[ -]?){13,16}\b)";
// The value needs at least 8 characters: "pwd=abcdefgh" fits, "pwd=abcdefg" does not.
const std::string_view kSecretSource =
    R"((?i)\b(?:api[_-]?key|client[_-]?secret|access[_-]?token|auth[_-]?token|password|passwd|pwd|secret)\b\s*[:=]\s*["']?[A-Za-z0-9._~+/=-]{8,})";

namespace {

// The patterns mean ASCII classes: they run on bytes (Latin-1 mode, so no
// character outside ASCII folds or counts as a digit), and "\s" is spelled
// out because the engine's own class lacks the vertical tab.
std::string ascii_form(std::string_view source) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    // An escape is copied as a pair, so an escaped bracket does not switch in_class.
    if (c == '\\' && i + 1 < source.size()) {
      if (source[i + 1] == 's') {
        // Inside a class only the members are added, since brackets there would end it early:
        // "[\s.-]" becomes "[\t\n\v\f\r .-]", while a bare "\s" gets brackets of its own.
        out += in_class ? "\\t\\n\\v\\f\\r " : "[\\t\\n\\v\\f\\r ]";
      } else {
        out += c;
        out += source[i + 1];
      }
      ++i;
      continue;
    }
    if (c == '[' && !in_class) in_class = true;
    else if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// A pattern that does not compile ends the process, so callers never see an unusable one. The
// engine's own logging is off because the error is printed here.
const re2::RE2* compile(std::string_view source, const char* failure) {
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto* re = new re2::RE2(ascii_form(source), opts);
  if (!re->ok()) {
    std::fprintf(stderr, "%s: %s\n", failure, re->error().c_str());
    std::abort();
  }
  return re;
}

constexpr const char* kPiiFailure = "PII scan pattern is valid";

}  // namespace

// The order of rows is the order of the report, and scan() picks out "credit-card" by its name, so
// renaming that row would skip the Luhn check.
const std::vector<NamedPattern>& pii_regexes() {
  // Never destroyed, like the patterns it points to.
  static const auto* table = new std::vector<NamedPattern>{
      {"email", kEmailSource, compile(kEmailSource, kPiiFailure)},
      {"ssn", kSsnSource, compile(kSsnSource, kPiiFailure)},
      {"phone", kPhoneSource, compile(kPhoneSource, kPiiFailure)},
      {"credit-card", kCardSource, compile(kCardSource, kPiiFailure)},
  };
  return *table;
}

const re2::RE2& secret_regex_credit() {
  static const re2::RE2* re = compile(kCardSource, "card pattern is valid");
  return *re;
}

const re2::RE2& secret_regex() {
  static const re2::RE2* re = compile(kSecretSource, "secret scan pattern is valid");
  return *re;
}

// Works from the right and doubles every second digit, taking 9 off a result above 9, which equals
// adding its two digits. For "18" the sum is 8 + 2 = 10, so it passes. The input must be digits
// only; an empty run sums to 0 and passes too, so callers check the length first.
bool luhn_ok(std::string_view digits) {
  unsigned sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    unsigned d = static_cast<unsigned>(*it - '0');
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

std::vector<std::string> ScanReport::findings() const {
  std::vector<std::string> out = pii;
  for (const auto& s : secrets) {
    bool have = false;
    for (const auto& o : out) have = have || o == s;
    if (!have) out.push_back(s);
  }
  return out;
}

// The "ok" key is true whatever was found; the verdict is in "clean".
nlohmann::ordered_json ScanReport::to_json() const {
  nlohmann::ordered_json j;
  j["clean"] = clean();
  j["findings"] = findings();
  j["ok"] = true;
  j["pii"] = pii;
  j["secrets"] = secrets;
  return j;
}

namespace {

// Tries one candidate after another until one passes, so a long order number that fails the
// checksum does not hide a card number further on.
bool card_found(std::string_view text) {
  const auto& re = secret_regex_credit();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  // The whole text is passed with a start offset, not a cut-off rest, so "\b" still sees the
  // character before pos.
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    std::string digits;
    for (char c : std::string_view(m.data(), m.size()))
      if (c >= '0' && c <= '9') digits += c;
    if (digits.size() >= 13 && digits.size() <= 16 && luhn_ok(digits)) return true;
    // The next search starts where this match ended; stepping one further after an empty match
    // keeps the loop moving.
    std::size_t end = static_cast<std::size_t>(m.data() - text.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return false;
}

}  // namespace

ScanReport scan(std::string_view text) {
  ScanReport report;
  re2::StringPiece input(text.data(), text.size());
  for (const auto& row : pii_regexes()) {
    bool found = row.name == "credit-card" ? card_found(text)
                                           : re2::RE2::PartialMatch(input, *row.regex);
    if (found) report.pii.emplace_back(row.name);
  }
  // A text that scrub() would change holds something it redacts, and that alone counts as a
  // secret. However many there are, a single entry is reported.
  bool secret = quillory::redact::scrub(text) != text || re2::RE2::PartialMatch(input, secret_regex());
  if (secret) report.secrets.emplace_back("secret-shaped text");
  return report;
}

}  // namespace quillory::privacy_scan
