// Settings and small text helpers of the federated search: environment and
// query readers (read anew at every call, nothing cached), query terms,
// character-counted shortening, and the shared types every source uses.
// Pure functions (apart from reading the environment); safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::omnisearch {

// The request's query, form-decoded; a repeated key keeps its last value.
using QueryMap = std::map<std::string, std::string>;

inline constexpr std::string_view kProtocol = "jolv-omnisearch/1";
inline constexpr std::string_view kPlanProtocol = "jolv-omnisearch-plan/1";
inline constexpr std::string_view kDefaultSparqlUrl = "http://127.0.0.1:8088/api/sparql";
inline constexpr std::string_view kDefaultPlanDir = "/mnt/data3/jolv/omnisearch-plans";

// Trimmed value; the default when unset, not UTF-8 or blank.
std::string env_string(const char* name, std::string_view fallback);
// Optional "+" and decimal digits fitting 64 bits, after trimming; else the default.
std::uint64_t env_usize(const char* name, std::uint64_t fallback);
// Absent: the default. "", and anything but 0/no/off/none/false (trimmed,
// ASCII lower-cased): true.
bool query_bool(const QueryMap& query, const std::string& key, bool fallback);
// JOLV_OMNISEARCH_SELF without trailing "/"; when unset, the address the
// server bound (core::default_base_url).
std::string self_base();
// At most n characters, else the first n and "…".
std::string truncate(std::string_view text, std::size_t n);
// Split at Unicode white space, ASCII lower-cased, duplicates kept.
std::vector<std::string> query_terms(std::string_view query);

// The number reader behind env_usize; nothing when unparsable.
std::optional<std::uint64_t> read_count(std::string_view text);

}  // namespace quillory::omnisearch
