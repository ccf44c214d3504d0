// The options of one queue operation, read from its argument string: either
// one JSON object or command-line words (--key value, --key=value, --flag).
// Word keys have every "-" turned into "_"; JSON keys are used as written.
// Values are immutable once parsed; lookups are safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace queravel::opts {

class Opts {
 public:
  // "bad JSON arguments: {}", "JSON arguments must be an object" or
  // "unexpected argument: {}".
  static std::expected<Opts, std::string> parse(std::string_view text);

  // A JSON string member, else the word value; none otherwise.
  std::optional<std::string> text(std::string_view key) const;
  // A JSON integer that fits 64 bits, else the word value read as an
  // optionally signed decimal; none otherwise.
  std::optional<std::int64_t> num(std::string_view key) const;
  // A JSON boolean gives its value, any other non-null member true; a word
  // key that was given at all is true, whatever followed it.
  bool flag(std::string_view key) const;

  const nlohmann::json& json() const { return json_; }
  const std::map<std::string, std::string>& words() const { return words_; }

 private:
  const nlohmann::json* member(std::string_view key) const;
  nlohmann::json json_;  // null unless the JSON form was given
  std::map<std::string, std::string> words_;
};

// True when a word is exactly "--help", "help" or "-h".
bool wants_help(const std::vector<std::string>& words);

// An optionally signed decimal integer, digits only, that fits 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view s);

// Splits at runs of Unicode white space.
std::vector<std::string> split_words(std::string_view text);

}  // namespace queravel::opts
