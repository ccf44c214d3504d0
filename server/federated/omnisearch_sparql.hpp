// The SPARQL source of the federated search: one SELECT built from the
// user's query, posted as JSON to the store's endpoint, and the answered
// rows turned into hit objects (at most ten, ranked from 1).
//
// search_sparql blocks its caller for at most the SPARQL time-out and never
// fails: every failure is the outcome's error. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillory::omnisearch {

// The vocabulary namespace of the store's graph: the store's default host.
inline constexpr std::string_view kVocabulary = "http://127.0.0.1:8088/letta/memory#";
inline constexpr std::uint64_t kSparqlReplyCap = 16u << 20;

struct SparqlOutcome {
  std::vector<nlohmann::json> results;
  std::optional<std::string> error;
  std::uint64_t elapsed_ms = 0;
};

// JOLV_SPARQL_URL or the store's default address.
std::string sparql_endpoint();
std::string sparql_query_for(std::string_view query);

// The hits of a 2xx answer's body, or the error text the outcome carries
// ("sparql JSON: …", the store's own error, "sparql returned success=false").
std::expected<std::vector<nlohmann::json>, std::string> read_sparql_answer(std::string_view body,
                                                                          std::string_view endpoint);

SparqlOutcome search_sparql(std::string_view query);

}  // namespace quillory::omnisearch
