/*
 * Writes the task surface's records as JSON text and turns file paths into printable text. Each
 * struct has one function that holds its description, pairing a member name with a field, in a
 * function-local static built on first use. A parent's description takes its children's while it
 * is being built, so view_json pulls in the counters, the tasks and everything below them. After
 * that first use the descriptions are only read, which is what lets several threads write at once.
 */
#include "server/work/surface.hpp"

#include "lib/json/record.hpp"
#include "lib/text/text.hpp"

namespace quillory::surface {
namespace {

namespace j = qy::json;

// Pull-request numbers are 32-bit; the JSON layer's integers are 64-bit.
j::CodecPtr<std::uint32_t> u32_codec() {
  // Built once, on the first call; threads that arrive meanwhile wait for it. Both the number of a
  // Pr and a task's list of cited numbers use this codec, so they share one range check.
  static const auto c = j::custom_codec<std::uint32_t>({
      .read =
          [](j::Reader& r, std::uint32_t& out) {
            // The number is read at full 64-bit width first, so that the check below sees its real
            // size. Cast straight to 32 bits, 4294967297 would wrap round and pass as pull request
            // 1.
            std::uint64_t v = 0;
            if (!r.read_u64(v, "u32")) return false;
            // 4294967295 is the largest number accepted. A failure returns before the assignment,
            // so out keeps the value it had.
            if (v > UINT32_MAX) return r.fail_here("invalid value: integer out of range, expected u32");
            out = static_cast<std::uint32_t>(v);
            return true;
          },
      .write = [](j::Writer& w, const std::uint32_t& v) { w.u64(v); },
      .expected = "u32",
  });
  return c;
}

// The quoted names are the JSON keys and are independent of the C++ field names, so renaming a
// field leaves the output alone, while editing a string here changes what readers of the JSON see.
const j::Record<GitRef>& git_ref_record() {
  static const j::Record<GitRef> r{"GitRef",
                                   {
                                       j::with_default("path", &GitRef::path),
                                       j::with_default("exists", &GitRef::exists),
                                       j::with_default("branch", &GitRef::branch),
                                       j::with_default("worktree_of", &GitRef::worktree_of),
                                   }};
  return r;
}

// The number is the one member in these descriptions marked required; the others, here and in the
// other records, are declared with a default. It names its codec explicitly because the field is
// 32 bits wide.
const j::Record<Pr>& pr_record() {
  static const j::Record<Pr> r{"Pr",
                               {
                                   j::required("number", &Pr::number, u32_codec()),
                                   j::with_default("branch", &Pr::branch),
                                   j::with_default("title", &Pr::title),
                               }};
  return r;
}

const j::Record<SessionHit>& session_hit_record() {
  static const j::Record<SessionHit> r{"SessionHit",
                                       {
                                           j::with_default("target", &SessionHit::target),
                                           j::with_default("branch", &SessionHit::branch),
                                           j::with_default("agent", &SessionHit::agent),
                                       }};
  return r;
}

// Calling session_hit_record() inside the initialiser finishes that static before this one.
// Statics are destroyed in reverse order of completion, so the inner description also outlives
// this one at exit.
const j::Record<LogHit>& log_hit_record() {
  static const j::Record<LogHit> r{"LogHit",
                                   {
                                       j::with_default("bundle", &LogHit::bundle),
                                       j::with_default("dir", &LogHit::dir),
                                       j::with_default("captured_at", &LogHit::captured_at),
                                       j::with_default("sessions", &LogHit::sessions, session_hit_record()),
                                       j::with_default("casts", &LogHit::casts),
                                   }};
  return r;
}

// The state is written as plain text, just as the priority item gave it, with no check against a
// list of known states.
const j::Record<Approval>& approval_record() {
  static const j::Record<Approval> r{"Approval",
                                     {
                                         j::with_default("id", &Approval::id),
                                         j::with_default("state", &Approval::state),
                                         j::with_default("repo", &Approval::repo),
                                         j::with_default("guess", &Approval::guess),
                                     }};
  return r;
}

// Four nested descriptions are fetched while this static is being initialised. None of them may
// lead back to task_record(): entering a static's initialiser again from within itself is
// undefined behaviour, so the records have to stay a tree.
const j::Record<Task>& task_record() {
  static const j::Record<Task> r{"Task",
                                 {
                                     j::with_default("slug", &Task::slug),
                                     j::with_default("title", &Task::title),
                                     j::with_default("priority", &Task::priority),
                                     j::with_default("status", &Task::status),
                                     j::with_default("opened", &Task::opened),
                                     j::with_default("file", &Task::file),
                                     j::with_default("paths", &Task::paths),
                                     j::with_default("repos", &Task::repos),
                                     j::with_default("git", &Task::git, git_ref_record()),
                                     j::with_default("prs", &Task::prs, pr_record()),
                                     j::with_default("pr_numbers_only", &Task::pr_numbers_only, u32_codec()),
                                     j::with_default("logs", &Task::logs, log_hit_record()),
                                     j::with_default("approvals", &Task::approvals, approval_record()),
                                 }};
  return r;
}

const j::Record<Unclaimed>& unclaimed_record() {
  static const j::Record<Unclaimed> r{"Unclaimed",
                                      {
                                          j::with_default("path", &Unclaimed::path),
                                          j::with_default("branch", &Unclaimed::branch),
                                          j::with_default("bundles", &Unclaimed::bundles),
                                      }};
  return r;
}

// The unclaimed member here is a number, while the member of the same name in View is the list
// itself; they sit at different levels of the JSON and don't collide.
const j::Record<Counts>& counts_record() {
  static const j::Record<Counts> r{"Counts",
                                   {
                                       j::with_default("tasks", &Counts::tasks),
                                       j::with_default("matched", &Counts::matched),
                                       j::with_default("with_git", &Counts::with_git),
                                       j::with_default("with_logs", &Counts::with_logs),
                                       j::with_default("with_prs", &Counts::with_prs),
                                       j::with_default("pending_approvals", &Counts::pending_approvals),
                                       j::with_default("unclaimed", &Counts::unclaimed),
                                   }};
  return r;
}

// The root of the tree: its first use builds the other descriptions too, whether or not a task has
// been written before.
const j::Record<View>& view_record() {
  static const j::Record<View> r{"View",
                                 {
                                     j::with_default("scanned_at", &View::scanned_at),
                                     j::with_default("tasks_dir", &View::tasks_dir),
                                     j::with_default("capture_dir", &View::capture_dir),
                                     j::with_default("q", &View::q),
                                     j::with_default("limit", &View::limit),
                                     j::with_default("counts", &View::counts, counts_record()),
                                     j::with_default("tasks", &View::tasks, task_record()),
                                     j::with_default("unclaimed", &View::unclaimed, unclaimed_record()),
                                 }};
  return r;
}

}  // namespace

// The description is bound by reference inside the call, so nothing is copied but the text
// produced.
std::string task_json(const Task& t) { return task_record().write(t); }
std::string view_json(const View& v) { return view_record().write(v); }

// The result is for showing, not for opening files: once a byte has been replaced the text no
// longer names the same file, and two different paths can come out alike.
std::string display(const std::filesystem::path& p) { return qy::text::utf8_lossy(p.native()); }

}  // namespace quillory::surface
