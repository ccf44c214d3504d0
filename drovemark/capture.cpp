#include "drovemark/capture.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "drovemark/bridge.hpp"
#include "drovemark/events.hpp"
#include "drovemark/forms.hpp"
#include "drovemark/names.hpp"
#include "drovemark/runs.hpp"
#include "drovemark/task_status.hpp"
#include "lib/cli/start.hpp"
#include "lib/fs/fs.hpp"
#include "lib/fs/nofollow.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/guards.hpp"
#include "lib/text/text.hpp"
#include "lib/text/tmux.hpp"

namespace drovemark {

namespace {

std::atomic<std::uint64_t> g_counter{0};

bool safe_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_./:=+,@%").find(c) != std::string_view::npos;
}

void system_event(const App& app, const std::string& kind) { write_event(app.runs_dir, "system", kind); }

std::thread start_thread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

void end_stack(const std::vector<StackProcess>& stack) {
  for (const auto& p : stack) p.end();
}

void remove_rule(const std::string& session, const std::string& run_id) {
  (void)run_limited(log_rule("-D", session, run_id), 5);
}

// The run's end, shared by the watcher and a failed launch.
void end_run(const App& app, const std::string& name, const std::string& run_id, const std::string& session,
             const std::string& completion, const std::optional<std::int64_t>& code,
             const std::vector<StackProcess>& stack) {
  end_stack(stack);
  remove_rule(session, run_id);
  const bool ok = code && *code == 0;
  const std::string kind = ok ? completion : completion + "_failed";
  Json exit = code ? Json(*code) : Json(nullptr);
  Fields fields{{"tmux_session", session}, {"exitcode", exit}};
  write_event(app.runs_dir, name, kind, run_id, fields);
  emit_shmem(app.shmem_client, app.shmem_tasks_pool, name, run_id, kind, fields);
  (void)update_task_status(app.tasks_dir, name, ok ? "done" : "failed", Extra{"exitcode", exit});
}

std::optional<std::int64_t> read_exitcode(const std::filesystem::path& file) {
  auto text = qy::fs::read_file(file, 4096);
  if (!text) return std::nullopt;
  std::string_view s = qy::text::trim(*text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
  if (neg) {
    if (mag > max + 1) return std::nullopt;
    return mag == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  }
  if (mag > max) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::string display_search() {
  for (int n = 99; n <= 118; ++n) {
    std::string candidate = ":" + std::to_string(n);
    auto r = run_limited({"bash", "-c",
                          "xdpyinfo -display " + candidate + " >/dev/null 2>&1 && echo taken || echo free"},
                         5);
    if (r && r->out.find("free") != std::string::npos) return candidate;
  }
  return ":99";
}

}  // namespace

class StackChild {
 public:
  explicit StackChild(qy::proc::Child c) : child_(std::move(c)) {}
  bool running() {
    std::lock_guard lock(m_);
    return !child_.try_wait();
  }
  void end() {
    std::lock_guard lock(m_);
    if (!child_.try_wait()) (void)child_.stop(std::chrono::seconds(2));
  }
  // Polls under the lock so an end never signals a reaped process id.
  void reap() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (child_.try_wait()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  std::mutex m_;
  qy::proc::Child child_;
};

bool StackProcess::running() const { return child && child->running(); }
void StackProcess::end() const {
  if (child) child->end();
}

std::string run_id_of(std::int64_t seconds, std::uint32_t nanos, std::uint64_t counter) {
  if (seconds < 0) seconds = 0, nanos = 0;
  const std::uint32_t spread = (static_cast<std::uint32_t>(counter) * 2135587861u) ^ (nanos << 12);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d_%08x", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, spread);
  return buf;
}

std::string new_run_id(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  if (ns > 0) {
    secs = ns / 1'000'000'000;
    nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
  }
  return run_id_of(secs, nanos, g_counter.fetch_add(1));
}

std::string shell_word(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && safe_char(c);
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> runner_args(const App& app, const std::string& name, const std::string& mode,
                                     bool continuation, bool dry_run) {
  std::vector<std::string> a{app.task_runner, "run", "--task", (app.tasks_dir / name).string(), "--mode", mode};
  if (continuation) a.insert(a.end(), {"--turns", "5"});
  if (dry_run) a.push_back("--dry-run");
  return a;
}

bool trace_on() {
  const char* v = std::getenv("DROVEMARK_TRACE");
  return v && std::string_view(v) == "1";
}

std::string shell_command(const std::vector<std::string>& runner, const std::string& run_dir, bool trace,
                          const std::optional<GuiExports>& gui) {
  std::vector<std::string> words;
  for (const auto& a : runner) words.push_back(shell_word(a));
  const std::string line = qy::text::join(words, " ");
  std::string cmd;
  if (gui) {
    cmd = "export DISPLAY=" + shell_word(gui->display) + "; export XAUTHORITY=" + shell_word(gui->xauthority) + "; ";
    if (gui->proxy_port) {
      const std::string proxy = "http://127.0.0.1:" + std::to_string(*gui->proxy_port);
      cmd += "export HTTP_PROXY=" + proxy + "; export HTTPS_PROXY=" + proxy + "; ";
    }
    cmd += line;
  } else {
    std::string prefix;
    if (trace)
      prefix = " strace -f -o " + shell_word(run_dir + "/strace.out") + " -- " + " perf record -o " +
               shell_word(run_dir + "/perf.data") + " -- ";
    cmd = std::string(qy::text::trim(prefix + " " + line));
  }
  return cmd + "; echo $? > " + shell_word(run_dir + "/exitcode");
}

std::uint16_t proxy_port(std::string_view run_id) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : run_id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<std::uint16_t>(8888 + h % 5000);
}

std::vector<std::string> log_rule(std::string_view op, const std::string& session, const std::string& run_id) {
  const std::string tail = run_id.size() > 8 ? run_id.substr(run_id.size() - 8) : run_id;
  return {"iptables", std::string(op), "OUTPUT", "-m", "comment", "--comment", session,
          "-j",       "LOG",           "--log-prefix", "dm-" + tail + ":"};
}

std::vector<std::string> xvfb_args(const std::string& display, const std::string& auth_file) {
  return {"Xvfb", display, "-screen", "0", "1280x1024x24", "-auth", auth_file, "-nolisten", "tcp"};
}

std::vector<std::string> browser_args(const std::string& browser, bool as_root) {
  std::vector<std::string> a{browser};
  // The browser's own sandbox cannot start as root; everyone else keeps it.
  if (as_root) a.push_back("--no-sandbox");
  a.insert(a.end(), {"--disable-blink-features=AutomationControlled", "--window-size=1280,1024",
                     "--start-maximized", "about:blank"});
  return a;
}

std::string xauthority_entry(const std::string& display, std::string_view cookie) {
  auto field = [](std::string& out, std::string_view s) {
    out += static_cast<char>((s.size() >> 8) & 0xff);
    out += static_cast<char>(s.size() & 0xff);
    out.append(s);
  };
  std::string out;
  out += '\xff';  // FamilyWild: any host
  out += '\xff';
  field(out, "");
  field(out, display.starts_with(':') ? std::string_view(display).substr(1) : std::string_view(display));
  field(out, "MIT-MAGIC-COOKIE-1");
  field(out, cookie);
  return out;
}

std::optional<StackProcess> spawn_detached(const std::vector<std::string>& argv,
                                           const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) return std::nullopt;
  qy::proc::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.search_path = true;
  for (const auto& [k, v] : env) cmd.env.set(k, v);
  qy::proc::SpawnOptions opts;
  opts.stdout_mode = qy::proc::Stdio::null;
  opts.stderr_mode = qy::proc::Stdio::null;
  auto child = qy::proc::spawn(cmd, opts);
  if (!child) return std::nullopt;
  StackProcess p;
  p.pid = child->pid();
  p.child = std::make_shared<StackChild>(std::move(*child));
  auto holder = p.child;
  start_thread([holder] { holder->reap(); }).detach();
  return p;
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> HeldFile::proc_name() const {
  const std::string name = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  struct stat by_name {}, held {};
  if (::stat(name.c_str(), &by_name) != 0 || ::fstat(fd_, &held) != 0) return std::nullopt;
  if (by_name.st_dev != held.st_dev || by_name.st_ino != held.st_ino) return std::nullopt;
  return name;
}

namespace {

// The longest file name the file system of dir (or of its nearest
// folder that exists) takes.
long name_max(std::filesystem::path dir) {
  for (;;) {
    errno = 0;
    const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (n > 0) return n;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return NAME_MAX;
    dir = dir.parent_path();
  }
}

}  // namespace

std::optional<std::string> name_length_fault(const App& app, const std::string& name) {
  const std::string id = run_id_of(0, 0, 0);  // every run id is as long
  const std::string cast = capture_cast(app, name, id).filename().string();
  const struct {
    std::string file;
    std::filesystem::path folder;
    const char* what;
  } names[] = {{name, app.runs_dir, "its run folder"}, {cast, app.tmux_logs, "its recording"}};
  for (const auto& n : names) {
    const long limit = name_max(n.folder);
    if (n.file.size() > static_cast<std::size_t>(limit))
      return "task name too long: the name of " + std::string(n.what) + " would be " + std::to_string(n.file.size()) +
             " bytes, over the limit of " + std::to_string(limit) + " of the file system of " + n.folder.string();
  }
  // The longest path a run writes by name.
  const std::size_t longest = std::max((app.runs_dir / name / id / "events.jsonl").string().size(),
                                       capture_cast(app, name, id).string().size());
  if (longest >= PATH_MAX)
    return "task name too long: a path of its runs would be " + std::to_string(longest) +
           " bytes, over the limit of " + std::to_string(PATH_MAX - 1);
  return std::nullopt;
}

std::expected<Capture, std::string> capture_task_run(const App& app, const std::string& name,
                                                     const StartSpec& spec) {
  if (!qy::text::is_file_name(name)) return std::unexpected("invalid task name: \"" + name + "\"");
  // A session tmux named otherwise would never be found again.
  if (auto why = session_fault(name))
    return std::unexpected("invalid task name: " + qy::text::debug_quoted(name) + ": " + std::string(*why));
  // A run lives in a tmux session and records through asciinema: without
  // either it would end at once with no word of why.
  for (const char* tool : {"tmux", "asciinema"})
    if (auto why = qy::cli::missing_reason(tool, qy::cli::Needs::program))
      return std::unexpected(std::string(tool) + ": " + *why + "; a run needs tmux and asciinema");
  if (auto why = name_length_fault(app, name)) return std::unexpected(*why);
  const std::string run_id = new_run_id();
  const std::string session = session_name(name, run_id);
  const std::filesystem::path cast_path = capture_cast(app, name, run_id);
  const std::string cast = cast_path.string();
  if (auto made = qy::fs::make_dirs(app.tmux_logs); !made) return std::unexpected(made.error());
  const auto run_dir = app.runs_dir / name / run_id;
  // Traces and proxy recordings are for this program only. The run folder
  // is new, so no link can wait in it for the files the run writes there
  // (exitcode, traces, Xauthority, the proxy's files); no folder on the way
  // from runs_dir is a link followed.
  if (auto made = qy::fs::make_dirs(app.runs_dir, 0700); !made) return std::unexpected(made.error());
  auto made_run = qy::fs::open_folders_below(app.runs_dir, std::filesystem::path(name) / run_id,
                                             {.mode = 0700, .fresh = true});
  if (!made_run) return std::unexpected(made_run.error());
  ::close(*made_run);
  // The recorder writes into an empty file it finds, and would follow a
  // link planted at the name: the cast is made here first, exclusively,
  // and the recorder reaches it through the descriptor, not the name.
  const int logs = ::open(app.tmux_logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (logs < 0) return std::unexpected(app.tmux_logs.string() + ": " + qy::text::last_os_error());
  const int cast_fd =
      ::openat(logs, cast_path.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  const int cast_errno = errno;
  ::close(logs);
  if (cast_fd < 0) return std::unexpected(cast + ": " + qy::text::os_error_text(cast_errno));
  auto held_cast = std::make_shared<HeldFile>(cast_fd);
  const std::string recorder_cast = held_cast->proc_name().value_or(cast);
  const std::string dir = run_dir.string();
  const auto runner = runner_args(app, name, spec.mode, spec.continuation, spec.dry_run);

  Capture cap;
  cap.cast = held_cast;
  Json display = nullptr, chrome_pid = nullptr, mitm_port = nullptr;
  std::string command;
  bool traced = false;
  if (spec.gui) {
    GuiExports gui;
    gui.display = display_search();
    display = gui.display;
    gui.xauthority = dir + "/Xauthority";
    char cookie[16];
    bool have_cookie = getrandom(cookie, sizeof cookie, 0) == static_cast<ssize_t>(sizeof cookie);
    bool auth_ok = have_cookie && qy::fs::write_atomic(gui.xauthority, xauthority_entry(gui.display,
                                                                                        std::string_view(cookie, 16)),
                                                       {.mode = 0600, .durable = false});
    auto xvfb = auth_ok ? spawn_detached(xvfb_args(gui.display, gui.xauthority)) : std::nullopt;
    system_event(app, (xvfb ? "xvfb_started" : "xvfb_failed") + gui.display);
    if (xvfb) cap.stack.push_back(*xvfb);
    auto chrome = spawn_detached(browser_args(app.browser, ::geteuid() == 0),
                                 {{"DISPLAY", gui.display}, {"XAUTHORITY", gui.xauthority}});
    system_event(app, (chrome ? "chrome_started" : "chrome_failed") + gui.display);
    if (chrome) {
      cap.stack.push_back(*chrome);
      chrome_pid = chrome->pid;
    }
    const std::uint16_t port = proxy_port(run_id);
    const std::string port_text = std::to_string(port);
    auto mitm = spawn_detached(
        {"mitmdump", "--listen-host", "127.0.0.1", "--listen-port", port_text, "--set", "stream_file=" + dir + "/mitm.json"});
    if (mitm) {
      cap.stack.push_back(*mitm);
      // A proxy that could not take its port ends at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!mitm->running()) mitm.reset();
    }
    if (mitm) {
      (void)qy::fs::write_atomic(run_dir / "mitm.port", port_text, {.mode = 0600, .durable = false});
      system_event(app, "mitmdump_started" + port_text);
      mitm_port = port;
      gui.proxy_port = port;
    } else {
      system_event(app, "mitmdump_failed" + port_text);
    }
    (void)run_limited(log_rule("-A", session, run_id), 5);
    command = shell_command(runner, dir, false, gui);
  } else {
    traced = trace_on();
    command = shell_command(runner, dir, traced, std::nullopt);
  }

  (void)run_limited({"tmux", "kill-session", "-t", "=" + session}, 5);
  // tmux expands -s as a format: a task name holding "#(...)" would run it.
  const std::vector<std::string> launch{"tmux", "new-session", "-d", "-s", qy::text::tmux_literal(session),
                                        "asciinema", "rec", "--command", command, recorder_cast};
  // The first session starts the tmux server, which the runs live in.
  const RunBounds server_start{.limit = std::chrono::seconds(10), .starts_server = true};
  auto tmux = run_bounded(launch, server_start);
  // A new-session that met a server on its way out fails; when no session
  // was made, one more try starts a fresh server.
  if (tmux && tmux->code != 0) {
    auto has = run_limited({"tmux", "has-session", "-t", "=" + session}, 10);
    if (has && has->code != 0 && !(has->code == -1 && has->err == "timeout")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      tmux = run_bounded(launch, server_start);
    }
  }
  if (!tmux || tmux->code != 0) {
    system_event(app, "tmux_launch_failed" + session);
    end_run(app, name, run_id, session, spec.completion, std::nullopt, cap.stack);
    return std::unexpected(tmux ? "tmux new-session exited " + std::to_string(tmux->code) + ": " +
                                      std::string(qy::text::trim(tmux->err))
                                : tmux.error());
  }
  if (!spec.gui) (void)run_limited(log_rule("-A", session, run_id), 5);

  write_event(app.runs_dir, name, "capture_started", run_id,
              {{"tmux_session", session},
               {"asciinema_cast", cast},
               {"vnc_display", display},
               {"subcommand", "run"},
               {"dry_run", spec.dry_run}});
  emit_shmem(app.shmem_client, app.shmem_tasks_pool, name, run_id, "capture_started",
             {{"tmux_session", session}, {"asciinema_cast", cast}, {"vnc_display", display}});
  cap.record = Json{{"run_id", run_id},
                    {"tmux_session", session},
                    {"asciinema_cast", cast},
                    {"vnc_display", display},
                    {"chrome_pid", chrome_pid},
                    {"mitm_port", mitm_port},
                    // Only a traced run makes these files.
                    {"strace_out", traced ? Json(dir + "/strace.out") : Json(nullptr)},
                    {"perf_out", traced ? Json(dir + "/perf.data") : Json(nullptr)},
                    {"x11vnc_pid", nullptr},
                    {"websockify_pid", nullptr}};
  return cap;
}

std::expected<qy::http::Response, std::string> start_run(const App& app, const std::string& name,
                                                         const StartSpec& spec) {
  auto cap = capture_task_run(app, name, spec);
  if (!cap) return std::unexpected(cap.error());
  const std::string run_id = cap->record["run_id"].get<std::string>();
  const std::string session = cap->record["tmux_session"].get<std::string>();
  auto state = std::make_shared<const App>(app);
  // The cast stays open until the run ends: the recorder opens it by
  // the descriptor's name.
  start_thread([state, name, run_id, session, spec, stack = cap->stack, cast = cap->cast] {
    (void)cast;
    await_session(*state, name, run_id, session, spec.completion, spec.label, stack, state->watch_period);
  }).detach();
  Fields fields{{"tmux_session", session}};
  if (spec.recorded_dry_run) {
    fields.emplace_back("asciinema_cast", cap->record["asciinema_cast"]);
    fields.emplace_back("dry_run", *spec.recorded_dry_run);
    if (spec.recorded_gui) fields.emplace_back("gui", *spec.recorded_gui);
  }
  write_event(app.runs_dir, name, spec.acceptance, run_id, fields);
  if (spec.recorded_gui)
    emit_shmem(app.shmem_client, app.shmem_tasks_pool, name, run_id, spec.acceptance,
               {{"tmux_session", session},
                {"asciinema_cast", cap->record["asciinema_cast"]},
                {"gui", *spec.recorded_gui},
                {"vnc_display", cap->record["vnc_display"]}});
  Json answer = cap->record;
  answer["ok"] = true;
  return json_response(200, answer);
}

void await_session(const App& app, const std::string& name, const std::string& run_id, const std::string& session,
                   const std::string& completion, const std::string& label, std::vector<StackProcess> stack,
                   std::chrono::milliseconds interval, std::chrono::seconds deadline) {
  if (!label.empty()) (void)update_task_status(app.tasks_dir, name, label);
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(interval);
    auto r = run_limited({"tmux", "has-session", "-t", "=" + session}, 10);
    if (!r) break;
    // A has-session that timed out says nothing: look again.
    if (r->code == -1 && r->err == "timeout") continue;
    if (r->code != 0) break;
  }
  end_run(app, name, run_id, session, completion, read_exitcode(app.runs_dir / name / run_id / "exitcode"), stack);
}

qy::http::Response stop(const App& app, const std::string& name) {
  if (name.empty()) return json_response(400, Json{{"error", "name required"}});
  auto none = [] { return json_response(404, Json{{"ok", false}, {"error", "no running capture found"}}); };
  if (!qy::text::is_file_name(name)) return none();
  // No run of it was started: its session would have a name of tmux's own.
  if (auto bad = bad_session_task(name)) return std::move(*bad);
  std::error_code ec;
  const auto folder = app.runs_dir / name;
  if (!std::filesystem::is_directory(folder, ec)) return none();
  auto ids = run_ids_newest_first(folder);
  if (ids.empty()) return none();
  const std::string& run_id = ids.front();
  const std::string session = session_name(name, run_id);
  (void)run_limited({"tmux", "kill-session", "-t", "=" + session}, 5);
  remove_rule(session, run_id);
  write_event(app.runs_dir, name, "capture_stopped", run_id);
  emit_shmem(app.shmem_client, app.shmem_tasks_pool, name, run_id, "capture_stopped");
  return json_response(200, Json{{"ok", true}, {"stopped", run_id}});
}

}  // namespace drovemark
