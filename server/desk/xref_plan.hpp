// The Markdown plan of a cross-reference graph: grouped by priority, one
// section per task with its next action, state and evidence (long lists
// cut: 6 commits, 6 branches, 5 CIDs, 5 chats, 6 posts), then the
// references no task claims. Nothing in it is escaped. write_plan stores it
// as "xref-plan[-{slug}].md" in the priority state directory through a
// unique temporary and a rename, so a reader sees one whole plan and two
// writers of one project never share a temporary. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/desk/xref_records.hpp"
#include "server/work/surface_build.hpp"

namespace quillory::xref {

std::string plan(const Graph& g);

// "xref-plan-{slug}.md", the slug folded from the project (ASCII letters
// lower-cased, digits kept, every other character "-", outer "-" dropped);
// "xref-plan.md" when nothing is left.
std::string plan_file(std::string_view project);

// The written path, or none when the directory, the write or the rename
// failed (a warning is logged).
std::optional<std::string> write_plan(const Graph& g, const std::string& spool);

// One rule with the task surface's order.
using surface::priority_rank;

// A warning that a file of the graph could not be written, at most one a
// minute (pages are open GETs; a read-only state directory must not flood
// the log).
void warn_write(const std::string& path, const std::string& error);

// graph_value with "plan" added.
nlohmann::json graph_json(const Graph& g);

}  // namespace quillory::xref
