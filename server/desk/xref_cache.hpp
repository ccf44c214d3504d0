// The cross-reference graph as the open pages get it: a build reads every
// task document, the queue, the catalogue and the capture bundles, so
// anonymous callers share builds instead of each starting one.
//
// One build runs at a time; a caller arriving meanwhile waits for it, then
// takes its result when it built the same form (spool, q, project, limit)
// or starts the next. Results are kept per form (a few forms) while the
// input stamps hold: the spool's index file and, for each task root, the
// root itself and every task document in it. Inputs without a stamp (git
// checkouts, capture logs, task attachments) are picked up once a result is
// older than max_age.
//
// Thread-safe; the builder runs under the build lock, never two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/fs.hpp"
#include "server/desk/xref_routes.hpp"

namespace quillory::xref {

using InputStamp = std::vector<qy::fs::FileStamp>;
using StampFn = std::function<InputStamp(const std::string& spool)>;

// index.jsonl of the spool, then each task root (surface::tasks_dirs) and
// the document of each of its tasks; what is missing stamps as missing.
InputStamp input_stamp(const std::string& spool);

inline constexpr std::chrono::seconds kMaxResultAge{30};

class SharedBuilds {
 public:
  SharedBuilds(Builder build, StampFn stamp, std::chrono::milliseconds max_age = kMaxResultAge);
  SharedBuilds(const SharedBuilds&) = delete;
  SharedBuilds& operator=(const SharedBuilds&) = delete;

  Graph get(const std::string& spool, std::string_view q, std::string_view project, std::uint64_t limit);

 private:
  struct Kept {
    std::string spool, q, project;
    std::uint64_t limit = 0;
    InputStamp stamp;
    std::chrono::steady_clock::time_point made;
    std::shared_ptr<const Graph> graph;
  };
  std::shared_ptr<const Graph> find(const std::string& spool, std::string_view q, std::string_view project,
                                    std::uint64_t limit, const InputStamp& stamp);

  Builder build_;
  StampFn stamp_;
  std::chrono::milliseconds max_age_;
  std::mutex build_mu_;  // held for a whole build
  std::mutex kept_mu_;   // held for lookups and stores only
  std::vector<Kept> kept_;
};

// The default builder of the routes: xref::build behind one process-wide
// SharedBuilds.
Builder shared_builder();

}  // namespace quillory::xref
