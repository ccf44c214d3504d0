// The records the task surface is made of: a task with its git references,
// pull requests, capture logs and approvals; the counters; worktrees no task
// claims; the capture bundles as read from disk; and the view that joins
// them. Every serialised record is written as one compact JSON object with
// all its members in declared order (empty lists as []). Plain values; the
// writers are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillory::surface {

struct GitRef {
  std::string path;
  bool exists = false;
  std::string branch;
  std::string worktree_of;
};

struct Pr {
  std::uint32_t number = 0;
  std::string branch;
  std::string title;
};

struct SessionHit {
  std::string target;
  std::string branch;
  std::string agent;
};

struct LogHit {
  std::string bundle;
  std::string dir;
  std::string captured_at;
  std::vector<SessionHit> sessions;
  std::vector<std::string> casts;
};

struct Approval {
  std::string id;
  std::string state;
  std::string repo;
  bool guess = false;
};

struct Task {
  std::string slug;
  std::string title;
  std::string priority;
  std::string status;
  std::string opened;
  std::string file;
  std::vector<std::string> paths;
  std::vector<std::string> repos;
  std::vector<GitRef> git;
  std::vector<Pr> prs;
  std::vector<std::uint32_t> pr_numbers_only;
  std::vector<LogHit> logs;
  std::vector<Approval> approvals;
};

struct Unclaimed {
  std::string path;
  std::string branch;
  std::vector<std::string> bundles;
};

struct Counts {
  std::uint64_t tasks = 0;
  std::uint64_t matched = 0;
  std::uint64_t with_git = 0;
  std::uint64_t with_logs = 0;
  std::uint64_t with_prs = 0;
  std::uint64_t pending_approvals = 0;
  std::uint64_t unclaimed = 0;
};

// One capture bundle (not serialised). `paths` runs beside `sessions`: a
// session that names no working directory keeps an empty entry there, so
// the i-th path is always the i-th session's.
struct Bundle {
  std::string name;
  std::filesystem::path dir;
  std::string captured_at;
  std::vector<SessionHit> sessions;
  std::vector<std::string> paths;
  std::vector<Pr> prs;
};

// A loose recording of one task: the slug its file name gives, and the file.
struct TaskCast {
  std::string slug;
  std::filesystem::path path;
};

struct View {
  std::string scanned_at;
  std::string tasks_dir;
  std::string capture_dir;
  std::string q;
  std::uint64_t limit = 0;
  Counts counts;
  std::vector<Task> tasks;
  std::vector<Unclaimed> unclaimed;
};

std::string task_json(const Task& t);
std::string view_json(const View& v);

// A path as shown to people and written into JSON: invalid UTF-8 replaced.
std::string display(const std::filesystem::path& p);

}  // namespace quillory::surface
