// The facts of a queue row that come from the GitHub REST API: the open
// pull requests (first page only), and either how a fork stands against
// its parent or which forks of ours appeared in the last 14 days. Each call
// changes only its own fields of the row; a failed request is recorded in
// the row, never returned. Run on the queue build's thread, one request at
// a time.
#pragma once

#include <string>
#include <string_view>

#include "queravel/base/gh.hpp"
#include "queravel/queue/records.hpp"

namespace queravel::queue {

// open_prs, pr_list (five at most), open_prs_note, or pr_error.
void open_prs(gh::Api& api, const Listing& l, Row& row);

// upstream, for a fork only.
void fork_distance(gh::Api& api, const Listing& l, Row& row);

// recent_forks (or fork_error), for a repository that is not a fork.
void recent_forks(gh::Api& api, const Listing& l, Row& row, std::string_view today);

// 14 days before `today` (YYYY-MM-DD); "1969-12-18" when today does not read.
std::string cutoff_day(std::string_view today);

}  // namespace queravel::queue
