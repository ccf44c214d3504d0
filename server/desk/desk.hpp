// The request desk: one requester (OSTREVO_QUERY, default "ostrevo")
// followed through the spool catalogue. His posts, the ask-shaped lines in
// them, his agent task folders (SYSTEM.md), which task answers which post
// by shared rare words, the coverage digest, and the write stages (tag,
// relate, enrich, fetch, build).
//
// A Desk is built afresh for every request from the files as they are now;
// nothing is cached and a build never fails (what cannot be read counts as
// empty). Every function here is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillory::ostrevo {

struct Match {
  std::string slug;
  double score = 0;  // one decimal
  std::string status;
  bool enrichment = false;
};

struct Post {
  std::string id, title, description, timestamp;
  std::uint64_t size = 0;
  std::string author;
  std::vector<std::string> keywords;
  bool tagged = false;
  std::vector<std::string> requests;
  std::vector<Match> tasks;  // two best, best first
  std::uint64_t body_bytes = 0;
  std::string url;
};

struct Task {
  std::string slug, path, title, status, priority, requester, repo;
  std::vector<std::string> tags;
  bool enrichment = false;
  std::uint64_t enrichment_bytes = 0;
  std::string enrichment_at;
  std::vector<std::string> files;
  std::vector<std::string> posts;
  std::string brief;  // the text of SYSTEM.md as the scan read it (not in the JSON)
};

struct Counts {
  std::uint64_t posts = 0, tagged = 0, requests = 0, tasks = 0, enriched = 0, covered = 0, open = 0;
};

struct OpenPost {
  std::string id, title, best;
  double score = 0;
};

struct Coverage {
  std::vector<std::string> covered;
  std::vector<OpenPost> open;
};

struct Desk {
  std::string generated, spool, enricher, query;
  Counts counts;
  std::vector<Post> posts;  // newest first
  std::vector<Task> tasks;  // slug ascending
  Coverage coverage;
  nlohmann::json related;  // relate.json, or null
  bool refused = false;     // the reserve said no: nothing was read
};

// ---- helpers ---------------------------------------------------------------

// OSTREVO_QUERY trimmed and lower-cased; "ostrevo" when unset, not UTF-8 or blank.
std::string query();
// The server's one spool rule.
std::string spool_dir();
std::filesystem::path state_dir(const std::string& spool);
std::filesystem::path index_path(const std::string& spool);
// A row's string member, "" when the row is no object or the member is
// missing or not a string.
std::string_view str_member(const nlohmann::json& row, const char* name);
// The strings of a row's "keywords" list, in order (none when it is no list).
std::vector<std::string> string_keywords(const nlohmann::json& row);
// Catalogue rows as untyped values, file order; lines that do not parse and
// values without a string "id" are skipped.
std::vector<nlohmann::json> load_index(const std::string& spool);
// The content of the row's paste ("uucp_path" when it lies directly in the
// spool, else "{spool}/{id}.txt" for a valid id), "" when neither reads.
std::string body(const std::string& spool, const nlohmann::json& row);
// Pretty JSON through a unique temporary and a rename; the directory is made first.
std::expected<void, std::string> write_json(const std::filesystem::path& path, const nlohmann::json& value);
// White space runs collapsed to one space, cut to n characters plus "…".
std::string clip(std::string_view text, std::size_t n);
// The page's escaper: & " ' < > as entities, controls below U+0020 as a space.
std::string esc(std::string_view text);
// Lower-cased runs of ASCII letters and digits, at least 4 bytes, no stop words.
std::unordered_set<std::string> tokens(std::string_view text);
// "%Y-%m-%d %H:%M:%S" and the other local stamps of the desk.
std::string local_now(std::string_view pattern);
// The text of a caught exception ("unknown failure" when it is no std::exception).
std::string failure_text(std::exception_ptr e);

// ---- build -----------------------------------------------------------------

// The ask-shaped lines of a text: at most 6, distinct by lower case, text order.
std::vector<std::string> asks(std::string_view text);
// Whether a catalogue row is the requester's (q already lower-cased).
bool is_his(const nlohmann::json& row, std::string_view q);
bool is_his(const nlohmann::json& row);

// The "Name: value" line of a brief ("" when none).
std::string field(std::string_view text, std::string_view name);
// JOLV_TASKS_DIR split at ":" (trimmed, empty items dropped), or the task
// surface's default root when unset.
std::vector<std::filesystem::path> task_roots();
std::vector<Task> scan_tasks(const std::vector<Post>& posts);

// Rare-word scoring of posts against tasks: sets each post's two best
// matches. texts: the post texts by position in posts; a task is scored on
// its title and its brief.
void match_posts(std::vector<Post>& posts, const std::vector<std::string_view>& texts, const std::vector<Task>& tasks);
bool covered(const Post& p);

// What the desk reads of its posts' texts, which it holds at once: of each
// at most FILE_VIEW_LIMIT bytes, and kDeskTextBudget bytes in all, in the
// order it reads them (newest first); past that a post is matched on its
// title and description alone.
inline constexpr std::uint64_t kDeskTextBudget = 64u << 20;
// A post's text as body() reads it, cut to at most limit bytes (at a
// character boundary); whole: the byte length of the uncut text.
struct PostText {
  std::string text;
  std::uint64_t whole = 0;
};
PostText body_within(const std::string& spool, const nlohmann::json& row, std::uint64_t limit);
// The size of the file body() reads for the row; 0 when none reads.
std::uint64_t body_file_size(const std::string& spool, const nlohmann::json& row);
// The bytes the desk reads of its posts' texts, within the bounds above, for
// the posts' rows in the order read: what a reserve is told.
std::uint64_t desk_text_bytes(const std::string& spool, const std::vector<const nlohmann::json*>& rows);

// The desk holds the text of every post of its query at once: reserve, when
// given, is told the bytes it will read of them (desk_text_bytes) before any
// is read, and false ends the build with an empty desk (refused set).
Desk build_desk(const std::function<bool(std::uint64_t)>& reserve = {});
Desk build_desk_at(std::chrono::system_clock::time_point now, const std::function<bool(std::uint64_t)>& reserve = {});

// The OSTREVO_ENRICHER base without trailing "/", or "http://127.0.0.1:8764".
std::string enricher_base();

// ---- output ----------------------------------------------------------------

nlohmann::ordered_json counts_json(const Counts& c);
nlohmann::ordered_json desk_json(const Desk& d);
// "{} B", "{:.1} KB", "{:.1} MB".
std::string size_text(std::uint64_t bytes);
std::string digest(const Desk& d);
std::string render(const Desk& d, std::string_view base);

}  // namespace quillory::ostrevo
