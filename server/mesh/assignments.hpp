// Port assignments: which task or post an address of the registry is tied
// to. One append-only table per process, loaded once from the assignments
// file (HARBORD_ASSIGNMENTS) and written out whole after every change.
//
// AssignmentStore is the table behind one lock; assignment_store() is the
// process's own (tests build theirs over a temporary path). Every method is
// safe from any thread; the lock is held across the duplicate check, the
// append and the file write, never across a network wait.
//
// A file that exists but does not read is moved aside as
// "{file}.bad-{YYYYMMDD_HHMMSS}" before the first write replaces it; every
// write goes through a unique temporary file and a rename. The table keeps
// at most kMaxAssignments entries: a local add drops the oldest remote ones
// first, then the oldest; received ones never push anything out (they are
// refused instead), and the remote bounds keep their share of the file, so
// a write costs at most that plus the local entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/mesh/registry.hpp"
#include "server/mesh/remote_rules.hpp"

namespace quillory::ports {

struct Assignment {
  std::string port;
  std::string addr_kind = "port";
  std::string kind;
  std::string id;
  std::optional<std::string> note;
  std::string created_at;
  std::optional<std::string> source;
  bool operator==(const Assignment&) const = default;
};

inline constexpr std::size_t kMaxAssignments = 10000;
// Items of one received payload that are read; the rest are ignored.
inline constexpr std::size_t kMaxRemoteItems = 100;
inline constexpr std::size_t kMaxRemoteItemBytes = 64u << 10;
inline constexpr std::string_view kDefaultAssignments = "/mnt/data3/quillory/ports/assignments.json";

std::string_view default_addr_kind();
std::filesystem::path assignments_path();
std::string assignments_source();

// One assignment object (the reading rules of the file and of payloads).
std::expected<Assignment, std::string> read_assignment(std::string_view text);
// The file: a JSON array of assignments.
std::expected<std::vector<Assignment>, std::string> read_assignments(std::string_view text);
// The file's text: indented, members in declaration order, no final newline.
std::string write_assignments(const std::vector<Assignment>& list);
// The JSON value of one assignment (members sorted by name).
nlohmann::json assignment_json(const Assignment& a);
nlohmann::json assignments_json(const std::vector<Assignment>& list);

// Why a received assignment could not have been made here: the checks of
// add() (kind, a non-blank id, a name the registry resolves, to the same
// name and address kind) plus an id without control or bidirectional
// formatting characters and a created_at in the form this server writes.
std::optional<std::string> remote_problem(const Registry& registry, const Assignment& a);

// The bytes an entry counts for against the remote bounds: its texts plus a
// fixed share for the layout.
std::uint64_t stored_bytes(const Assignment& a);

// The new assignments of a received port-route payload: the elements of its
// "assignments" array (or a bare assignment object), at most kMaxRemoteItems
// of them, each at most kMaxRemoteItemBytes, read and checked by
// remote_problem, with source "remote:{sender}"; those held already holds
// (and repeats) left out. One element that fails refuses the whole payload:
// 413 for a large one, 400 otherwise ("payload: …" when the payload itself
// does not read). Pure except for its warnings.
std::expected<std::vector<Assignment>, mesh::Refusal> take_remote(std::string_view payload, std::string_view sender,
                                                                  const Registry& registry,
                                                                  const std::vector<Assignment>& held);

using Clock = std::chrono::system_clock;

class AssignmentStore {
 public:
  // path: the file; none means assignments_path() read at each write.
  explicit AssignmentStore(std::optional<std::filesystem::path> path = std::nullopt,
                           std::function<Clock::time_point()> now = Clock::now);

  std::vector<Assignment> all();
  // The file's path as text (what the list route shows as "source").
  std::string source() const { return path().string(); }
  std::expected<Assignment, std::string> add(const Registry& registry, std::string_view name, std::string_view kind,
                                             std::string_view id, std::optional<std::string> note,
                                             std::optional<std::string> source);
  // The remote entries of one sender, or of all senders.
  mesh::Usage remote_usage(std::optional<std::string_view> sender = std::nullopt);
  // Appends what take_remote gives when it fits in the room left to the
  // sender and to all peers, and in kMaxAssignments (else 429, nothing
  // added); the number appended.
  std::expected<std::size_t, mesh::Refusal> record_remote(const Registry& registry, std::string_view payload,
                                                          std::string_view sender, mesh::Usage peer_room,
                                                          mesh::Usage total_room);

 private:
  void load_locked();
  void persist_locked();
  void cap_locked();
  std::filesystem::path path() const;

  std::optional<std::filesystem::path> path_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::optional<std::vector<Assignment>> list_;
  // The unreadable file found at load, moved aside before the first write.
  std::optional<std::filesystem::path> bad_file_;
};

// The process's table (never destroyed, so late threads can still use it).
AssignmentStore& assignment_store();
std::vector<Assignment> all_assignments();
std::expected<Assignment, std::string> add_assignment(const Registry& registry, std::string_view name,
                                                      std::string_view kind, std::string_view id,
                                                      std::optional<std::string> note,
                                                      std::optional<std::string> source);
// Writes the whole list to path (directory created); failures are logged.
void persist(const std::vector<Assignment>& list, const std::filesystem::path& path);
void persist(const std::vector<Assignment>& list);

// <span class="tag">{kind}:{id}</span> per assignment of that name, joined
// by spaces; <span class="muted">-</span> when there is none.
std::string assignment_tags(const std::vector<Assignment>& list, std::string_view name);

}  // namespace quillory::ports
