/*
 * Runs pipelines as child processes and keeps the latest record of each one by name. start admits
 * a run under start_gate, spends an approval where one is needed, stores a "running" record and
 * detaches a thread. That thread calls exec, which feeds both output pipes through a LineSplitter
 * into the record, and then publish_finished, which adds the paste result. Access to the run table
 * goes through runs_mu, so snapshot can read a run that is still going. The record must be stored
 * before the thread starts, because update does nothing for a name it does not find.
 */
#include "lumbrel/engine.hpp"
#include "lumbrel/publish.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "lib/proc/proc.hpp"
#include "lib/text/guards.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace lumbrel {

namespace {

using Clock = std::chrono::steady_clock;

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// "(…)" of an optional for JSON: the value or null.
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  // Both arms are built as json because a number and nullptr share no common type for the
  // conditional.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

const std::vector<std::string>& removed_variables() {
  static const std::vector<std::string> names = {"LUMBREL_TOKEN", "LUMBREL_APPROVER_TOKEN",
                                                 "LUMBREL_PASTEBIN_TOKEN"};
  return names;
}

nlohmann::json RunRecord::to_json() const {
  // The publisher's members go in first, so a fixed field below wins over one of the same name.
  nlohmann::json j = extra.is_object() ? extra : nlohmann::json::object();
  j["exit"] = or_null(exit);
  j["finished"] = or_null(finished);
  j["name"] = name;
  j["output"] = output;
  if (pid) j["pid"] = *pid;
  j["run_id"] = run_id;
  j["started"] = started;
  j["state"] = state;
  return j;
}

bool App::allowed(std::string_view name) const { return contains(allow, name) && contains(declared, name); }

nlohmann::json App::snapshot(const std::string& name) const {
  std::lock_guard lock(runs_mu);
  // find rather than operator[], so asking about an unknown name does not create a record.
  auto it = runs.find(name);
  if (it == runs.end()) return {{"name", name}, {"state", "never run"}};
  return it->second.to_json();
}

void App::update(const std::string& name, const std::function<void(RunRecord&)>& change) {
  std::lock_guard lock(runs_mu);
  auto it = runs.find(name);
  // change runs with runs_mu held and the mutex is not recursive, so it must not call update or
  // snapshot itself.
  if (it != runs.end()) change(it->second);
}

std::optional<std::pair<std::string, std::string>> App::artifact(std::string_view name) const {
  const std::string file = std::string(name) + ".txt";
  // The name is checked with its suffix before it is joined to the directory; an empty one is
  // refused first, as it would ask for ".txt".
  if (name.empty() || !qy::text::is_file_name(file)) return std::nullopt;
  std::filesystem::path path = std::filesystem::path(root) / "logs" / file;
  // No link followed and no FIFO waited on: a regular file or nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::pair<std::string, std::string>> result;
  // The check is made on the open descriptor, so it holds for the very file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Three more bytes than kept, so the first whole character is in reach.
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // A file of 500,000 bytes gives want 200,003 and from 299,997; one of 50 bytes gives 50 and 0.
    std::uint64_t want = std::min<std::uint64_t>(size, kArtifactBytes + 3);
    std::uint64_t from = size - want;
    std::string bytes(want, '\0');
    std::size_t got = 0;
    bool ok = true;
    while (got < want) {
      ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      // The file shrank after fstat; what was read so far is kept, whereas a read error gives no
      // result.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (ok) {
      bytes.resize(got);
      // A UTF-8 character has at most three continuation bytes (0x80 to 0xBF). If the window opens
      // on the second byte of E2 82 AC, skip ends at 2.
      std::size_t skip = 0;
      // The tail of a character that began before the window is not text.
      if (from > 0)
        while (skip < 3 && skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
      std::string text = qy::text::utf8_lossy(std::string_view(bytes).substr(skip));
      // The limit is applied after the conversion, because replacing one bad byte with U+FFFD
      // turns it into three bytes.
      result.emplace(tail(text, kArtifactBytes), path.string());
    }
  }
  ::close(fd);
  return result;
}

StartOutcome start(const std::shared_ptr<App>& app, const std::string& name) {
  // Held to the end of the function, so two starts of one pipeline cannot both pass the "running"
  // check before either has stored its record.
  std::lock_guard gate(app->start_gate);
  {
    std::lock_guard lock(app->runs_mu);
    auto it = app->runs.find(name);
    if (it != app->runs.end() && it->second.state == "running")
      return {409, {{"error", "already running"}, {"run", it->second.to_json()}}};
  }
  if (contains(app->approve, name)) {
    std::lock_guard lock(app->approvals_mu);
    std::optional<std::string> pending_id;
    nlohmann::json pending_paste;
    nlohmann::json* approved = nullptr;
    std::string approved_id;
    for (auto& [id, rec] : app->approvals) {
      // Records are free-form JSON, so each member is tested for its type before use and a
      // malformed record is passed over.
      if (!rec.is_object()) continue;
      auto p = rec.find("pipeline");
      if (p == rec.end() || !p->is_string() || p->get_ref<const std::string&>() != name) continue;
      auto k = rec.find("kind");
      // An approval of kind "agent" does not count here, even when it names this pipeline.
      if (k != rec.end() && k->is_string() && k->get_ref<const std::string&>() == "agent") continue;
      auto s = rec.find("state");
      std::string state = (s != rec.end() && s->is_string()) ? s->get<std::string>() : std::string();
      auto c = rec.find("consumed");
      bool consumed = c != rec.end() && c->is_boolean() && c->get<bool>();
      // The first pending record in id order is remembered, but the search goes on because an
      // approved one wins. With "a1" pending and "b2" approved, the run spends "b2".
      if (state == "pending" && !pending_id) {
        pending_id = id;
        auto pa = rec.find("paste");
        pending_paste = pa != rec.end() ? *pa : nlohmann::json(nullptr);
      }
      if (state == "approved" && !consumed && !approved) {
        // The pointer stays good because approvals_mu is held and map nodes do not move.
        approved = &rec;
        approved_id = id;
      }
    }
    if (approved) {
      (*approved)["consumed"] = true;
      (*approved)["consumed_at"] = now_seconds();
      // The cached text still describes the approval as unspent, so it has to go with the change.
      app->approval_text.erase(approved_id);
    } else if (pending_id) {
      return {403,
              {{"approval", *pending_id},
               {"error", "approval pending"},
               {"hint", "a human answers the approval paste; an approval is spent by one run"},
               {"paste", pending_paste},
               {"pipeline", name}}};
    } else {
      return {403,
              {{"error", "approval required"},
               {"hint", "POST /api/approvals {\"pipeline\":\"\u2026\",\"question\":\"\u2026\"} writes the prompt paste"},
               {"pipeline", name}}};
    }
  }
  RunRecord rec;
  rec.name = name;
  rec.run_id = run_id();
  rec.state = "running";
  rec.started = now_seconds();
  // Copied before rec is moved into the table, since the answer below needs it.
  std::string id = rec.run_id;
  {
    std::lock_guard lock(app->runs_mu);
    // Replaces the earlier record of this pipeline whole, with its output and paste members.
    app->runs[name] = std::move(rec);
  }
  try {
    // Both captures are copies: the thread is detached and outlives this call, and its shared_ptr
    // keeps the App alive.
    std::thread([app, name] {
      exec(app, name);
      publish_finished(app, name);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread: the run cannot happen, and must not read as running.
    std::string msg = std::string("could not exec ") + app->pipelight_bin + ": " + e.what() + "\n";
    app->update(name, [&](RunRecord& r) {
      r.state = "error";
      r.output = msg;
      r.finished = now_seconds();
    });
  }
  return {202, {{"name", name}, {"run_id", id}, {"state", "running"}}};
}

// ---- output lines ----------------------------------------------------------

void LineSplitter::feed(std::string_view bytes) {
  if (dropping_) return;
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    std::size_t piece = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    // With 199,990 bytes held and a piece of 30, room is 10: ten bytes are appended, the other
    // twenty are lost and cut_ is set.
    std::size_t room = kLineCap > partial_.size() ? kLineCap - partial_.size() : 0;
    if (piece > room) cut_ = true;
    partial_.append(bytes.data(), std::min(piece, room));
    // No line end yet; the partial line waits for the next feed or for finish.
    if (!nl) return;
    emit();
    if (dropping_) return;
    bytes.remove_prefix(piece + 1);
  }
}

void LineSplitter::finish() {
  // Output that ends in a newline leaves nothing here, so no blank line is added. "a\nb" gives "a"
  // from feed and "b" from finish.
  if (!dropping_ && (!partial_.empty() || cut_)) emit();
  partial_.clear();
}

void LineSplitter::emit() {
  std::string_view line = partial_;
  if (cut_) {
    // Cut on a character boundary, not through one.
    line = qy::text::cut_bytes(line, kLineCap);
  } else if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // line is a view into partial_, so the sink must have it before the buffer is cleared.
  sink_(line);
  partial_.clear();
  cut_ = false;
}

// ---- the run -----------------------------------------------------------------

namespace {

// One pipe of the child. fd is borrowed and not closed here; open only says whether it is still
// read. Each pipe has its own splitter, so stdout and stderr cannot mix within a line.
struct Stream {
  int fd = -1;
  bool open = false;
  LineSplitter lines;
};

}  // namespace

void exec(const std::shared_ptr<App>& app, const std::string& name) {
  qy::proc::Command cmd(app->pipelight_bin, {"--attach", "run", name});
  cmd.cwd = app->root;
  for (const auto& v : removed_variables()) cmd.env.unset(v);
  qy::proc::SpawnOptions so;
  so.stdin_mode = qy::proc::Stdio::inherit;
  so.stdout_mode = qy::proc::Stdio::pipe;
  so.stderr_mode = qy::proc::Stdio::pipe;
  auto child = qy::proc::spawn(cmd, so);
  // The "error" state set here also makes publish_finished leave this run alone.
  if (!child) {
    std::string msg = "could not exec " + app->pipelight_bin + ": " + child.error() + "\n";
    app->update(name, [&](RunRecord& r) {
      r.state = "error";
      r.output = msg;
      r.finished = now_seconds();
    });
    return;
  }
  pid_t pid = child->pid();
  app->update(name, [&](RunRecord& r) { r.pid = pid; });

  // Only this thread appends while the run is "running", so the size it
  // counts is the record's; past the threshold lines take no lock.
  std::size_t kept = 0;
  // Counts the bytes after conversion, newline included. With 199,999 kept, the line "abc" is
  // still stored and makes 200,003; later lines are dropped.
  auto sink = [&](std::string_view line) {
    if (kept >= kOutputThreshold) return;
    std::string text = qy::text::utf8_lossy(line);
    text.push_back('\n');
    kept += text.size();
    app->update(name, [&](RunRecord& r) { r.output += text; });
  };
  // Both splitters copy the same sink, which holds kept by reference, so the two streams share one
  // threshold.
  std::array<Stream, 2> streams{Stream{child->stdout_fd(), true, LineSplitter(sink)},
                                Stream{child->stderr_fd(), true, LineSplitter(sink)}};

  const auto started = Clock::now();
  // Measured on the steady clock, so a change of the system time does not move it.
  const auto deadline = started + app->run_timeout;
  bool killed = false;
  std::optional<qy::proc::ExitStatus> status;
  std::optional<Clock::time_point> drain_until;
  std::array<char, 8192> buf{};

  // Asks without blocking whether the child has exited. The first time it has, the drain period
  // starts; status and drain_until are set together, so the loop may read drain_until whenever
  // status is set.
  auto ended = [&] {
    if (!status) {
      status = child->try_wait();
      if (status) drain_until = Clock::now() + app->drain_after_exit;
    }
    return status.has_value();
  };

  for (;;) {
    ended();
    auto now = Clock::now();
    if (!status && !killed && now >= deadline) {
      // The whole group: pipelight and whatever it started.
      child->send_signal(SIGKILL);
      killed = true;
    }
    bool any_open = streams[0].open || streams[1].open;
    // A process the child left behind can hold a pipe open after the child has exited. With the
    // default setting, such a run ends five seconds after the exit is noticed.
    if (status && (!any_open || now >= *drain_until)) break;

    // The cap lets a silent child's exit be noticed within about 100 ms. The extra millisecond
    // below makes up for truncation: 0.4 ms left would become 0 and make the loop spin.
    auto wait = std::chrono::milliseconds(100);
    if (!status && !killed)
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                std::chrono::milliseconds(1));
    if (status)
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now) +
                                std::chrono::milliseconds(1));
    // With no pipe left to poll, the pause is spent waiting for the child, and the deadline is
    // still checked on each pass.
    if (!any_open) {
      child->wait_for(wait);
      continue;
    }
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    std::array<Stream*, 2> which{};
    for (auto& s : streams)
      if (s.open) {
        fds[n] = {s.fd, POLLIN, 0};
        // Maps a poll slot back to its stream; when only stderr is open, it sits in slot 0.
        which[n++] = &s;
      }
    int r = ::poll(fds.data(), n, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    if (r < 0 && errno != EINTR) {
      // Cannot watch the pipes: stop reading, still wait for the child
      // under its deadline.
      for (auto& s : streams)
        if (s.open) {
          s.open = false;
          s.lines.finish();
        }
      continue;
    }
    if (r <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      // A hang-up also leads to a read, because the pipe may still hold data; the stream ends only
      // once read returns 0 or fails.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      Stream& s = *which[i];
      ssize_t got = ::read(s.fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        s.open = false;
        s.lines.finish();
        continue;
      }
      // Reading goes on past the threshold, since a child facing a full pipe would block and not
      // finish.
      if (kept >= kOutputThreshold) {
        s.lines.drop_everything();
        continue;
      }
      s.lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    }
  }
  for (auto& s : streams)
    if (s.open) s.lines.finish();
  if (!status) status = child->wait();
  // A status without an exit code is stored as -1 and so counts as "failed".
  std::int64_t code = status->code ? *status->code : -1;
  app->update(name, [&](RunRecord& r) {
    r.state = code == 0 ? "ok" : "failed";
    r.exit = code;
    r.finished = now_seconds();
  });
  // Our pipe ends close with the child object; a process left behind that
  // still writes gets EPIPE.
}

void publish_finished(const std::shared_ptr<App>& app, const std::string& name) {
  std::string published;
  {
    std::lock_guard lock(app->runs_mu);
    auto it = app->runs.find(name);
    if (it == app->runs.end() || (it->second.state != "ok" && it->second.state != "failed")) return;
    // Publishing runs without the lock, and a new start may replace the record meanwhile. The id
    // taken here lets the update below recognise that and leave the newer record untouched.
    published = it->second.run_id;
  }
  if (!app->pastebin) return;
  auto outcome = publish_run(*app, name);
  // A newer run of the same pipeline keeps its own record clean.
  app->update(name, [&](RunRecord& r) {
    if (r.run_id != published) return;
    if (outcome) {
      r.extra["paste"] = (*outcome)["paste"];
      r.extra["paste_id"] = (*outcome)["paste_id"];
    } else {
      r.extra["paste_error"] = outcome.error();
    }
  });
}

// ---- small shared functions ---------------------------------------------------

std::string run_id() {
  unsigned char bytes[6] = {};
  bool ok = false;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::size_t got = 0;
    while (got < sizeof bytes) {
      ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == sizeof bytes;
    ::close(fd);
  }
  if (!ok) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t ns = since.count() < 0 ? 0 : static_cast<std::uint64_t>(
                                                    std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    // Takes the low 48 bits of the nanosecond count, highest byte first: i = 0 shifts by 40, i = 5
    // by 0. The value repeats after 2^48 ns, about 78 hours.
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(ns >> (8 * (5 - i)));
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

double now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration<double>(since).count();
}

std::string tail(std::string_view text, std::size_t max_bytes) {
  return std::string(qy::text::tail_bytes(text, max_bytes));
}

}  // namespace lumbrel
