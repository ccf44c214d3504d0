// The privacy scan: which kinds of personal data and secrets a text holds
// before it leaves the host. Reports kinds only, never the matched text.
// The three pattern sets are compiled once per process on first use and
// then shared read-only; scan() may run on any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace re2 {
class RE2;
}

namespace quillory::privacy_scan {

struct NamedPattern {
  std::string_view name;
  std::string_view source;  // as documented; compiled with ASCII classes
  const re2::RE2* regex;
};

// email, ssn, phone, credit-card, in reporting order.
const std::vector<NamedPattern>& pii_regexes();
// The card-number pattern alone (its candidates are Luhn-checked).
const re2::RE2& secret_regex_credit();
// An assignment of a key, token, password or secret word to a value.
const re2::RE2& secret_regex();

// Pattern sources, exactly as documented.
extern const std::string_view kEmailSource;
extern const std::string_view kSsnSource;
extern const std::string_view kPhoneSource;
extern const std::string_view kCardSource;
extern const std::string_view kSecretSource;

// The Luhn check over a run of decimal digits.
bool luhn_ok(std::string_view digits);

struct ScanReport {
  std::vector<std::string> pii;      // kind names in table order, each once
  std::vector<std::string> secrets;  // empty or {"secret-shaped text"}

  bool clean() const { return pii.empty() && secrets.empty(); }
  // pii, then secrets not already listed.
  std::vector<std::string> findings() const;
  // {"clean","findings","ok","pii","secrets"} in this order.
  nlohmann::ordered_json to_json() const;
};

ScanReport scan(std::string_view text);

}  // namespace quillory::privacy_scan
