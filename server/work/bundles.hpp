// The terminal capture directory: bundle folders ("capture-…" and
// "ops-capture-…") with their session file "context/sessions.json" and
// pull-request lists "context/*.prs.txt", and loose recordings of single
// tasks ("capture-task-<slug>-….cast"). The bundle files are read through
// the surface's file gate; what was made of a file is reused while it is
// unchanged. Safe from any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "server/work/surface.hpp"

namespace quillory::surface {

// JOLV_CAPTURE_DIR ("~" expanded) or HOME joined with "projects/tmux/logs".
std::filesystem::path capture_dir();

struct BundleScan {
  std::vector<Bundle> bundles;  // by name, descending
  std::vector<TaskCast> casts;  // in listing order
};

BundleScan scan_bundles(const std::filesystem::path& dir);

}  // namespace quillory::surface
