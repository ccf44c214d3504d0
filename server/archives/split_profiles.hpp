// Split profiles: the units and modes a text is split by, the nine
// built-in profiles, and the three profile routes (list, lookup, create:
// the created profile is answered, never stored). Pure; safe from any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::model {

enum class SplitUnit { byte, word, token };
enum class SplitMode { line, word, exact };

std::string_view unit_name(SplitUnit u);
std::string_view mode_name(SplitMode m);

struct SplitProfile {
  std::string name;
  std::string label;
  std::uint64_t context_window = 0;
  SplitUnit unit = SplitUnit::byte;
  std::uint64_t chunk_size = 0;
  std::uint64_t overlap = 0;
  std::uint64_t max_output_tokens = 0;
  SplitMode split_mode = SplitMode::word;
  bool builtin = false;
  std::optional<std::string> description;

  // A fresh list of the nine built-in rows, in table order.
  static std::vector<SplitProfile> presets();
  // The built-in row of exactly this name (byte for byte).
  static std::optional<SplitProfile> find_preset(std::string_view name);
};

// Keys in declaration order, no white space.
std::string write_profile_compact(const SplitProfile& p);
// Keys in declaration order, indented two spaces, one key per line.
std::string write_profile_indented(const SplitProfile& p);
// The built-in table as an indented array followed by a line feed (the
// command line's listing).
std::string write_presets_indented();
// A JSON value: keys in alphabetical order.
nlohmann::json profile_value(const SplitProfile& p);

struct SplitProfileRequest {
  std::string name;
  std::optional<std::string> label;
  std::uint64_t chunk_size = 0;
  std::optional<SplitUnit> unit;
  std::optional<std::uint64_t> overlap;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<SplitMode> split_mode;
  std::optional<std::string> description;
};
std::expected<SplitProfileRequest, std::string> read_split_profile_request(std::string_view text);

}  // namespace quillory::model

namespace quillory::handlers {

qy::http::Response list_split_profiles(qy::http::Request& req);
qy::http::Response get_split_profile(qy::http::Request& req);
qy::http::Response create_split_profile(qy::http::Request& req);
// The nine built-in names in table order.
nlohmann::json preset_names();

}  // namespace quillory::handlers
