#include "scrutel/fix.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "lib/fs/fs.hpp"
#include "lib/fs/nofollow.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/guards.hpp"
#include "lib/text/tmux.hpp"
#include "lib/text/text.hpp"

namespace scrutel {

namespace {

constexpr std::size_t kTmuxOutputCap = 1u << 20;

// The task dir must be a real directory: a link planted at its name would
// carry both files off to wherever it points.
std::expected<void, std::string> write_task_dir(const fs::path& task, const nlohmann::json& finding) {
  struct stat st {};
  if (::lstat(task.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(std::string(qy::fs::kLinkRefused));
  if (auto made = qy::fs::make_dirs(task, 0777); !made) return made;
  const qy::fs::NoFollowOptions opts{.mode = 0666, .folder_too = true};
  if (auto a = qy::fs::write_file_nofollow(task / "SYSTEM.md", system_md(finding), opts); !a)
    return std::unexpected("SYSTEM.md: " + a.error());
  if (auto b = qy::fs::write_file_nofollow(task / "SKILL.md", skill_md(finding), opts); !b)
    return std::unexpected("SKILL.md: " + b.error());
  return {};
}

}  // namespace

TmuxResult tmux(const App& app, const std::vector<std::string>& args, bool starts_server) {
  qy::proc::Command cmd(app.tmux, args);
  cmd.search_path = true;
  cmd.may_start_server = starts_server;
  qy::proc::RunOptions opts;
  opts.timeout = app.tmux_timeout;
  opts.stdout_cap = kTmuxOutputCap;
  opts.stderr_cap = kTmuxOutputCap;
  // A tmux server it starts keeps no pipe of ours from ending the call.
  opts.stop_at_exit = true;
  TmuxResult r;
  auto out = qy::proc::run(cmd, opts);
  if (!out) {
    r.err = out.error();
    return r;
  }
  r.out = qy::text::utf8_lossy(out->out.bytes);
  r.err = qy::text::utf8_lossy(out->err.bytes);
  r.timed_out = out->timed_out;
  r.ok = out->success();
  return r;
}

std::string now_iso() { return qy::text::rfc3339_seconds_now(); }

std::string field(const nlohmann::json& finding, const char* key) {
  if (!finding.is_object()) return {};
  auto it = finding.find(key);
  if (it == finding.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string system_md(const nlohmann::json& f) {
  const std::string id = field(f, "id");
  std::string s;
  const auto line = [&](std::string_view t) {
    s.append(t);
    s.push_back('\n');
  };
  line("# Task: fix-" + id);
  line("");
  line("- **Name:** fix-" + id);
  line("- **Priority:** " + field(f, "priority"));
  line("- **Area:** " + field(f, "area"));
  line("- **Tags:** findings, " + id);
  line("- **Status:** OPEN");
  line("- **Opened:** 2026-11-11");
  line("- **Deliverable:** " + field(f, "title"));
  line("");
  line("## Problem");
  line("");
  line(field(f, "summary"));
  line("");
  line("## Evidence");
  line("");
  line("```");
  line(field(f, "evidence"));
  line("```");
  line("");
  line("## Fix");
  line("");
  line(field(f, "fix"));
  line("");
  line("## Verify");
  line("");
  line(field(f, "verify"));
  line("");
  line("## Rules");
  line("");
  line("- Change only what the fix requires; keep unrelated edits out of this task.");
  line("- Re-run the verify command before claiming the finding is closed.");
  line("- Do not delete or weaken the evidence above; if the evidence is wrong, correct");
  line("  it in tools/findings/findings.json and say why in your final message.");
  return s;
}

std::string skill_md(const nlohmann::json& f) {
  const std::string id = field(f, "id");
  return "---\n"
         "name: fix-" + id + "\n" +
         "description: " + field(f, "title") + "\n" +
         "---\n"
         "\n"
         "# fix-" + id + "\n" +
         "\n"
         "Read SYSTEM.md in this directory first. It carries the problem, the observed\n"
         "evidence, the fix and the verify command.\n"
         "\n"
         "## Sequence\n"
         "\n"
         "1. Reproduce the evidence exactly as written (same command, same output shape).\n"
         "2. Locate the code that produces it; do not guess from the summary.\n"
         "3. Make the smallest change that satisfies the fix section.\n"
         "4. Run the verify command and paste its real output.\n"
         "5. Report: what changed, what you ran, what still fails.\n";
}

std::string find_runner(const char* path_env) {
  if (!path_env) return "task-runner";
  if (auto found = qy::proc::find_in_path("task-runner", path_env)) return *found;
  return "task-runner";
}

std::string command_text(const std::string& runner, const std::string& task_dir) {
  return qy::text::shell_quote(runner) + " run --task " + qy::text::shell_quote(task_dir) +
         " --agent pi --mode interactive";
}

nlohmann::json dispatch(const App& app, const std::string& id, const nlohmann::json& finding) {
  const std::string name = "fix-" + id;
  nlohmann::json entry = nlohmann::json::object();
  entry["window"] = name;
  entry["at"] = now_iso();
  const bool own = app.session.empty();
  const std::string session = own ? std::string(kOwnSession) : app.session;

  // An id whose window name is no file name writes nothing and runs nothing.
  if (!qy::text::is_file_name(name)) {
    entry["status"] = "task-written";
    entry["task"] = "";
    entry["command"] = "";
    entry["session"] = session;
    entry["error"] = "could not write the task dir: the finding id cannot be a directory name";
    return entry;
  }
  const fs::path task = app.state_dir / "tasks" / name;
  std::string written_error;
  if (auto w = write_task_dir(task, finding); !w) written_error = task.string() + ": " + w.error();

  const std::string runner = find_runner(std::getenv("PATH"));
  const std::string command = command_text(runner, task.string());
  entry["status"] = "dispatched";
  entry["task"] = task.string();
  entry["command"] = command;

  entry["session"] = session;

  // tmux expands -n, -s and -c as formats (a "#(...)" there runs), so they
  // go through tmux_literal; targets are exact ("=name:"), so that "work"
  // never means "workshop", and the command is taken as it is.
  const std::vector<std::string> window = {"-n", qy::text::tmux_literal(name), "-c",
                                           qy::text::tmux_literal(app.repo.string()), command};
  auto in_session = [&] {
    std::vector<std::string> args = {"new-window", "-d", "-t", "=" + session + ":"};
    args.insert(args.end(), window.begin(), window.end());
    return tmux(app, args);
  };
  auto timed_out = [&] {
    return "tmux timed out after " + std::to_string(app.tmux_timeout.count() / 1000) + "s";
  };
  if (!written_error.empty()) {
    entry["status"] = "task-written";
    entry["error"] = "could not write the task dir: " + written_error;
  } else if (runner.find('/') == std::string::npos) {
    // A window whose command is not there would close at once: nothing ran.
    entry["status"] = "task-written";
    entry["error"] = "task-runner is not on PATH: the task folder is written, no window opened (install task-runner "
                     "or add its folder to PATH)";
  } else if (auto why = qy::text::tmux_session_name_fault(session)) {
    // No session tmux keeps can have this name: no target would find it.
    entry["status"] = "task-written";
    entry["error"] = "tmux session " + qy::text::debug_quoted(session) + ": " + std::string(*why);
  } else {
    TmuxResult opened;
    if (own) {
      TmuxResult has = tmux(app, {"has-session", "-t", "=" + session});
      if (has.timed_out) {
        opened = has;
      } else if (has.ok) {
        opened = in_session();
      } else {
        // The fix window is the new session's first; tmux starts its server
        // when none runs.
        std::vector<std::string> args = {"new-session", "-d", "-s", qy::text::tmux_literal(session)};
        args.insert(args.end(), window.begin(), window.end());
        opened = tmux(app, args, true);
        // Another fix may have made the session meanwhile.
        if (!opened.ok && !opened.timed_out && tmux(app, {"has-session", "-t", "=" + session}).ok)
          opened = in_session();
      }
    } else {
      opened = in_session();
    }
    if (opened.timed_out) {
      entry["status"] = "task-written";
      entry["error"] = timed_out();
    } else if (!opened.ok) {
      std::string_view why = qy::text::trim(opened.err);
      if (why.empty()) why = qy::text::trim(opened.out);
      entry["status"] = "task-written";
      entry["error"] = std::string(why);
    }
  }
  return entry;
}

}  // namespace scrutel
