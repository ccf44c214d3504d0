// The plan of one federated search and its commitment: the options read
// from the request, the usable mounts of one table snapshot, the costed
// steps, the SHA-256 commitment of the compact plan, the plan file (pretty,
// through a unique temporary and a rename) and the plan route.
//
// Plans hold no time and no counter: the same query and options over the
// same mounts give the same bytes and the same plan id. The plan directory
// keeps at most kMaxPlanFiles plan files; the count is kept in memory and,
// when it passes the cap, the oldest are removed a step below it.
// Everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/response.hpp"
#include "server/federated/omnisearch_options.hpp"

namespace quillory::tile_mount {
class MountTable;
}

namespace quillory::omnisearch {

inline constexpr std::size_t kMaxQueryBytes = 4096;
inline constexpr std::size_t kMaxPlanFiles = 10000;
// Pruning removes the oldest plans down to kMaxPlanFiles - kPlanPruneStep.
inline constexpr std::size_t kPlanPruneStep = 1000;
inline constexpr std::uint64_t kSparqlCost = 2;

struct Options {
  std::string query;  // trimmed
  std::uint64_t limit = 50;
  std::uint64_t per_source = 3;
  std::uint64_t max_pages = 3;
  std::uint64_t concurrency = 24;
  bool include_sparql = true;
  bool plan_only = false;
  std::optional<std::set<std::string>> source_filter;
};

// The options of a request whose trimmed query is given; a count field
// (limit, per_source, pages) that is not digits only is refused with the
// message after "Query deserialize error: ", naming the field.
std::expected<Options, std::string> read_options(const QueryMap& query, std::string trimmed_query);

// Cost of one search API call by provider kind; 1 for an unknown kind.
std::uint64_t kind_cost(std::string_view kind);

struct BuiltPlan {
  nlohmann::json plan;
  std::vector<std::string> sources;
  std::optional<std::size_t> select_step;
};

BuiltPlan build_plan(const Options& options, const tile_mount::MountTable& table);

// JOLV_OMNISEARCH_PLAN_DIR or the default.
std::string plan_dir();

// Adds plan_id, commitment, committed_to and commitment_file_written and
// writes the plan file; answers the plan and the 64 hex digits.
std::pair<nlohmann::json, std::string> commit_plan(nlohmann::json plan);

// A stored plan's text as the plan route reads it.
std::expected<nlohmann::json, std::string> read_stored_plan(std::string_view text);

bool valid_plan_id(std::string_view id);
// GET /api/omnisearch/plan/{plan_id}
qy::http::Response plan(std::string_view plan_id);

// Answer bodies: members sorted, compact.
qy::http::Response json_answer(int status, const nlohmann::json& body);

}  // namespace quillory::omnisearch
