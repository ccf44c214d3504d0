// The search sources outside the spool: document trees, chat log
// directories and (behind the same interface) mounted git working trees.
// Each takes the query as typed and the configured budgets, walks or reads
// within them, and gives SearchResult hits plus a flag that a bound cut the
// search short. Nothing is reported as an error: what cannot be walked,
// read or parsed is passed over.
// docs() shares nothing; chats() keeps the chat file listing for up to 300
// seconds behind one lock (CHAT_LIST). Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/search/search_config.hpp"
#include "server/search/search_core.hpp"

namespace quillory::git_mount { struct GitFileEntry; }

namespace quillory::search_sources {

struct Hits {
  std::vector<search_core::SearchResult> results;
  bool truncated = false;
};
struct GitHits {
  std::vector<search_core::SearchResult> results;
  bool truncated = false;
  std::uint64_t files = 0;  // file rows the git mount cache holds
};

Hits docs(const std::vector<std::string>& roots, std::string_view query, search_core::MatchMode mode,
          search_core::MatchScope scope, std::size_t limit, const search_config::Budgets& budgets);
Hits chats(const std::vector<std::string>& roots, std::string_view query, search_core::MatchMode mode,
           search_core::MatchScope scope, std::size_t limit, const search_config::Budgets& budgets);
// Name hits, then content hits within the git budgets, from the git mount
// cache (held for the whole call).
GitHits git(std::string_view query, search_core::MatchMode mode, search_core::MatchScope scope, std::size_t limit,
            const search_config::Budgets& budgets);

// A directory below a walk's root whose name is one of the skipped names.
bool skip_entry(std::string_view name, bool is_dir, std::size_t depth);
// The last `count` bytes of the file as text (invalid UTF-8 replaced).
std::optional<std::string> read_window(const std::string& path, std::uint64_t count);
// Every string of a JSON value, each followed by a line feed; object
// members in name order.
void strings_of(const nlohmann::json& value, std::string& out);
std::string timestamp_of(std::chrono::system_clock::time_point t);
// True for the document types read for a content match.
bool is_document_type(std::string_view file_name);

search_core::SearchResult as_result(const git_mount::GitFileEntry& row, std::string excerpt);

// Tests: forget the chat listing.
void reset_chat_list();

}  // namespace quillory::search_sources
