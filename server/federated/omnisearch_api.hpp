// GET /api/omnisearch: reads the request, builds and commits the plan, runs
// one source task per planned mount (at most `concurrency` of them at once,
// and at most kMaxSourceTasks in the process), then the SPARQL source, marks
// the plan, stamps every hit with its part of the plan, orders and limits
// the hits and answers "jolv-omnisearch/1".
//
// Blocks its caller for the length of the run (the route runs on the
// outbound pool). Safe from any thread.
#pragma once

#include <memory>

#include "lib/http/response.hpp"
#include "server/federated/omnisearch_options.hpp"
#include "server/federated/omnisearch_source.hpp"
#include "server/federated/omnisearch_sparql.hpp"

namespace quillory::tile_host {
class TileHost;
}

namespace quillory::omnisearch {

// caller_session: whether the caller passes the tile host's session check.
qy::http::Response api(const QueryMap& query, tile_host::TileHost& host, bool caller_session);
// The same over a given table snapshot.
qy::http::Response run(const QueryMap& query, Table table, bool caller_session);

// The merge on its own: stamps, sorting, step marks and the answer, from
// the committed plan and the outcomes (in ascending source name).
struct RunInput {
  nlohmann::json plan;  // committed
  std::string digest;
  std::uint64_t limit = 50, per_source = 3, max_pages = 3;
  bool include_sparql = true;
  std::vector<SourceOutcome> outcomes;
  std::optional<SparqlOutcome> sparql;  // when it ran
  std::uint64_t run_ms = 0;
};
nlohmann::json merge(RunInput in, const tile_mount::MountTable& table);

}  // namespace quillory::omnisearch
