// A posted source built as for /build, then its compiled module listed by
// the inspection program: one Declaration per listing line.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "provenor/build.hpp"
#include "provenor/config.hpp"

namespace qy::provenor {

struct Declaration {
  std::string kind;
  std::string name;
  std::string safety;
  std::string extern_;
  std::string type;
  bool operator==(const Declaration&) const = default;
};

// Writes the inspection program to "<work>/inspect.lean" through a unique
// temporary and a rename; the error is the start-up message.
std::expected<void, std::string> write_inspect(const std::filesystem::path& work);

// Listing lines "{kind}\t{name}\t{safety}\t{extern}\t{type}": "#" lines and
// blank lines skipped, fewer than five fields skipped, more cut to five.
std::vector<Declaration> parse_listing(std::string_view listing);

nlohmann::json declaration_json(const Declaration& d);

// One member per kind met, its number of declarations.
nlohmann::json counts_json(const std::vector<Declaration>& declarations);

// The caller holds the source's key lock and a permit across both runs.
std::expected<std::pair<Build, std::vector<Declaration>>, std::string> disassemble(const App& app,
                                                                                     std::string_view source);

// The answer of POST /disassemble.
nlohmann::json disassemble_json(const Build& build, const std::vector<Declaration>& declarations);

}  // namespace qy::provenor
