// One cross-reference row per task: its posts (attached, then cited), the
// pull requests, commits and branches from the capture bundles, the task
// document, its checkouts and its posts, merged by id with their sources;
// the CIDs, the captures and recordings; and the next action, the first of
// nine rules that applies. Pure; safe from any thread.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/desk/xref_records.hpp"
#include "server/desk/xref_sources.hpp"
#include "server/work/surface.hpp"

namespace quillory::xref {

// Drops a ref without id; a ref whose id is listed only adds its new source
// labels to the listed one; any other ref is appended.
void add_ref(std::vector<Ref>& list, Ref r);

// The build's tables a row reads.
struct Tables {
  const ItemTable& items;
  const std::unordered_map<std::string, std::vector<task_attachments::Post>>& attachments;  // by slug
  const Catalogue& catalogue;
  const std::vector<surface::Bundle>& bundles;
  const std::vector<surface::TaskCast>& recordings;
};

// The row of a task; its post ids join `attached`.
Row make_row(const surface::Task& task, const Claim& claim, const std::vector<Citation>& citations,
             const Tables& tables, std::set<std::string>& attached);

std::string next_action(const surface::Task& task, const Row& row, const ItemTable& items);

}  // namespace quillory::xref
