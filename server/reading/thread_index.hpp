// The reply relation of the whole spool index, kept in memory beside the
// cached index view and brought up to date with each append: the parent of
// every record (what entry_reply_to gives, the file reads behind it done
// once per record), the last position of every id, and the children of
// every id in file order. From it come the posts of one thread and the list
// of thread roots without reading the index or the paste files again, so a
// thread costs its own posts and the roots list one walk of the index.
// A re-read of the whole index (a rewrite) rebuilds it, keeping the parents
// already read from files.
// Thread-safety: every function may be called from any thread; one lock per
// spool guards its state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/index.hpp"
#include "server/reading/threads.hpp"

namespace quillory::handlers {

// One post of a thread before its excerpt: the values of the post and the
// paths its content is read from.
struct ThreadPostDraft {
  model::ThreadPost post;
  std::string uucp_path;
};

// The posts of the thread that starts at id, in thread order, as the index
// snapshot gives them (excerpts left empty), computed from the kept reply
// relation. Empty when id names no record.
std::vector<ThreadPostDraft> thread_post_drafts(const std::string& spool,
                                                const std::shared_ptr<const IndexSnapshot>& snap,
                                                const std::string& id);

// The thread roots of a snapshot, in the order of their first appearance
// (the entries of the roots cache), kept as positions into the snapshot's
// records so a list of 100,000 roots costs a few megabytes, not copies of
// every title.
class ThreadRootList {
 public:
  struct Root {
    std::uint32_t at;       // the root's record (the last line of its id)
    std::uint32_t last_at;  // the record with the greatest timestamp, or npos
    std::uint64_t count;
  };
  static constexpr std::uint32_t npos = 0xFFFFFFFFu;

  std::size_t size() const { return roots.size(); }
  const model::PasteIndex& record(std::size_t k) const { return *(*recs)[roots[k].at]; }
  std::string_view last_timestamp(std::size_t k) const {
    return roots[k].last_at == npos ? std::string_view() : std::string_view((*recs)[roots[k].last_at]->timestamp);
  }
  ThreadCacheRootEntry entry(std::size_t k) const;

  std::shared_ptr<const IndexSnapshot> snap;  // keeps the records alive
  std::shared_ptr<const std::vector<const model::PasteIndex*>> recs;
  std::vector<Root> roots;
};

// The roots of the snapshot, shared until the index changes.
std::shared_ptr<const ThreadRootList> thread_root_list_of(const std::string& spool,
                                                          const std::shared_ptr<const IndexSnapshot>& snap);

}  // namespace quillory::handlers
