// The records of the repository queue: the organisation listing, the five
// fact records, the queue row, the counts and the dated snapshot, with
// their JSON readers (keys in any order, unknown keys skipped, the array
// form in field order) and writers (fields in declaration order; the
// members noted below are left out when absent).
// Plain values; the readers and writers are safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qy::json {
class Writer;
}

namespace queravel::queue {

// One repository as the organisation listing gives it.
struct Listing {
  std::string name;
  std::string full_name;  // "owner/name"
  std::optional<std::string> language;
  bool fork = false;
  std::optional<std::string> pushed_at;
  std::optional<std::string> default_branch;
  bool operator==(const Listing&) const = default;
};

// The outcome of one mirror fetch.
struct FetchFact {
  std::int32_t rc = 0;
  double seconds = 0;
  std::string stderr;
  bool operator==(const FetchFact&) const = default;
};

// HEAD of a mirror before and after the fetch; `commits` left out when absent.
struct HeadMoved {
  std::string from;
  std::string to;
  std::optional<std::uint64_t> commits;
  bool operator==(const HeadMoved&) const = default;
};

// A fork against its parent; every member left out when absent.
struct Upstream {
  std::optional<std::string> parent;
  std::optional<std::uint64_t> behind_by;
  std::optional<std::uint64_t> ahead_by;
  std::optional<std::string> status;
  std::optional<std::string> error;
  bool operator==(const Upstream&) const = default;
};

struct ForkFact {
  std::string full_name;
  std::string created_at;
  bool operator==(const ForkFact&) const = default;
};

struct PrTitle {
  std::uint64_t number = 0;
  std::string title;
  std::string updated_at;
  bool operator==(const PrTitle&) const = default;
};

// One measured repository. open_prs_note, pr_error, upstream, fork_error
// and referenced are left out when absent; other absent values are null.
struct Row {
  std::string repo;
  std::string name;
  std::optional<std::string> language;
  bool fork = false;
  std::optional<std::string> pushed_at;
  std::optional<std::string> default_branch;
  std::optional<std::string> mirror;
  std::optional<FetchFact> fetch;
  std::optional<std::string> head;
  std::vector<std::string> new_refs;
  std::optional<HeadMoved> head_moved;
  std::optional<std::uint64_t> open_prs;
  std::vector<PrTitle> pr_list;
  std::optional<std::string> open_prs_note;
  std::optional<std::string> pr_error;
  std::optional<Upstream> upstream;
  std::vector<ForkFact> recent_forks;
  std::optional<std::string> fork_error;
  std::optional<std::uint64_t> referenced;
  bool operator==(const Row&) const = default;
};

// `referenced` is left out when 0 and reads as 0 when absent.
struct Counts {
  std::uint64_t selected = 0;
  std::uint64_t local_mirror = 0;
  std::uint64_t no_mirror = 0;
  std::uint64_t forks = 0;
  std::uint64_t open_prs = 0;
  std::uint64_t repos_with_prs = 0;
  std::uint64_t behind_upstream = 0;
  std::uint64_t head_moved = 0;
  std::uint64_t fetch_failed = 0;
  std::uint64_t recent_forks = 0;
  std::uint64_t referenced = 0;
  bool operator==(const Counts&) const = default;
};

struct Snapshot {
  std::string date;
  std::string org;
  std::string selection;
  bool fetched = false;
  Counts counts;
  std::vector<Row> repos;
  bool operator==(const Snapshot&) const = default;
};

// Readers of one JSON document each; errors are the reader's texts.
std::expected<Listing, std::string> read_listing(std::string_view text);
std::expected<std::vector<Listing>, std::string> read_listings(std::string_view text);
std::expected<FetchFact, std::string> read_fetch_fact(std::string_view text);
std::expected<HeadMoved, std::string> read_head_moved(std::string_view text);
std::expected<Upstream, std::string> read_upstream(std::string_view text);
std::expected<ForkFact, std::string> read_fork_fact(std::string_view text);
std::expected<PrTitle, std::string> read_pr_title(std::string_view text);
std::expected<Row, std::string> read_row(std::string_view text);
std::expected<std::vector<Row>, std::string> read_rows(std::string_view text);
std::expected<Counts, std::string> read_counts(std::string_view text);
std::expected<Snapshot, std::string> read_snapshot_text(std::string_view text);

// Writers: the listing cache is compact; rows, counts and snapshots use the
// indented form of the snapshot file (no final newline here).
std::string write_listings(const std::vector<Listing>& list);
std::string write_listing(const Listing& l);
void write_row(qy::json::Writer& w, const Row& r);
void write_counts(qy::json::Writer& w, const Counts& c);
std::string write_row_text(const Row& r);
std::string write_counts_text(const Counts& c);
std::string write_snapshot_text(const Snapshot& s);

}  // namespace queravel::queue

namespace queravel::activity {

// The listing cache as the activity trace reads it; read only. The array
// form takes the fields in this order; a null boolean is a type error.
struct Listing {
  std::string full_name;
  std::optional<std::string> language;
  bool archived = false;
  std::optional<std::string> pushed_at;
  std::optional<std::string> created_at;
  bool fork = false;
  bool operator==(const Listing&) const = default;
};

std::expected<std::vector<Listing>, std::string> read_listings(std::string_view text);

}  // namespace queravel::activity
