// QUEUE.md from one snapshot: header, counts, six sections of rows that
// call for an action, and the legend. Pure: the same snapshot always gives
// the same bytes. Table cells never carry "|" or a line break from a row.
#pragma once

#include <string>
#include <string_view>

#include "queravel/queue/env.hpp"
#include "queravel/queue/records.hpp"

namespace queravel::queue {

std::string render(const Snapshot& s);

// A row's text made safe for one table cell: "|" becomes "/", each line
// break one blank.
std::string cell(std::string_view s);

}  // namespace queravel::queue
