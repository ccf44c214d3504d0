// The cross-reference build: the task surface (up to 1000 tasks), the
// priority items, the task attachments, the spool catalogue and the capture
// bundles joined into one Graph; every input is read afresh, and one that
// cannot be read counts as empty, so a build never fails.
//
// Rows are filtered (the query against slug, title, status and document
// path; the project also against repositories, pull requests, commits and
// the document's text), ordered by priority rank, then opening date and
// slug descending, counted, and cut to the limit. An unfiltered build also
// replaces "xref-posts.json" (post → first task listing it) through a
// unique temporary and a rename. Safe from any thread; concurrent builds
// share nothing but that file, where the last rename wins.
//
// For other parts of the server: build(spool, q, project, limit) is the
// whole entry (the request desk's relate stage calls it with "", "" and
// 200 and reads Graph::counts); gather and build_from split it for tests
// that bring their own inputs. A filtered call never writes anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/desk/xref_records.hpp"
#include "server/desk/xref_sources.hpp"
#include "server/work/queue_records.hpp"
#include "server/work/surface.hpp"

namespace quillory::xref {

inline constexpr std::size_t kMaxOrphans = 40;

struct Inputs {
  std::vector<surface::Task> tasks;  // surface order
  std::vector<priority::Item> items;
  std::vector<task_attachments::TaskPosts> attachments;
  Catalogue catalogue;
  std::vector<surface::Bundle> bundles;
  std::vector<surface::TaskCast> recordings;
};

// The inputs of the spool as the server sees them now.
Inputs gather(const std::string& spool);

Graph build(const std::string& spool, std::string_view q, std::string_view project, std::uint64_t limit);
Graph build_from(const Inputs& in, const std::string& spool, std::string_view q, std::string_view project,
                 std::uint64_t limit, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The references of items no row holds, sorted by kind (pull, commit, repo,
// cid), then by posts descending and id; `total` is the count before the cut
// to kMaxOrphans.
std::vector<Orphan> orphans_of(const ItemTable& items, const std::set<std::string>& attached, std::uint64_t& total);

}  // namespace quillory::xref
