// The "cids fetch" verb: chooses the spool and the candidate CIDs, runs the
// fetch into pastes and prints its report. Never fails for what happens to
// one CID: that is in the report.
#pragma once

#include <string>
#include <vector>

#include "server/cids/fetch.hpp"
#include "server/cli/run.hpp"

namespace quillory {

// Each --cid value (of fetch and collect) split at ",", pieces trimmed,
// blank ones dropped; order and repeats kept.
std::vector<std::string> fetch_candidates(const std::vector<std::string>& values);

RunOutcome run_cid_fetch_cli(const CidFetchArgs& args, Output& out,
                             const cid_collection::FetchOptions& options = {});

}  // namespace quillory
