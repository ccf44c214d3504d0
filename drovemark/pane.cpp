#include "drovemark/pane.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "drovemark/bridge.hpp"
#include "drovemark/names.hpp"
#include "drovemark/runs.hpp"
#include "lib/text/guards.hpp"
#include "lib/text/unicode.hpp"

namespace drovemark {

namespace {
constexpr std::size_t kPaneChars = 4000;
constexpr unsigned kCaptureSeconds = 5;

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The viewers of one session share its captures: one started less than
// `fresh` ago (or still under way) serves every viewer that asks meanwhile.
// A capture is a tmux client started and ended; a hundred viewers each
// making their own would cost a sizeable share of a processor for the same
// text.
class SharedCaptures {
 public:
  using Clock = std::chrono::steady_clock;

  PaneCapture get(const std::string& session, Clock::duration fresh) {
    std::shared_future<PaneCapture> theirs;
    std::promise<PaneCapture> mine;
    {
      std::lock_guard hold(lock_);
      const auto now = Clock::now();
      auto it = latest_.find(session);
      if (it != latest_.end() && now - it->second.started < fresh) {
        theirs = it->second.result;
      } else {
        // Waiters keep their own hold on a result, so stale ones can go.
        std::erase_if(latest_, [&](const auto& e) { return now - e.second.started >= fresh; });
        latest_[session] = {now, mine.get_future().share()};
      }
    }
    if (theirs.valid()) return theirs.get();
    try {
      PaneCapture c = capture_pane(session);
      mine.set_value(c);
      return c;
    } catch (...) {
      mine.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  struct Latest {
    Clock::time_point started;
    std::shared_future<PaneCapture> result;
  };
  std::mutex lock_;
  std::unordered_map<std::string, Latest> latest_;
};

SharedCaptures& shared_captures() {
  static SharedCaptures captures;
  return captures;
}
}  // namespace

std::string tail_chars(std::string_view text, std::size_t n) { return std::string(qy::text::last_chars(text, n)); }

bool is_run_id(std::string_view t) {
  if (t.size() != 24 || t[8] != '_' || t[15] != '_') return false;
  if (!digits(t.substr(0, 8)) || !digits(t.substr(9, 6))) return false;
  for (char c : t.substr(16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

PaneCapture capture_pane(const std::string& session) {
  try {
    // "=NAME:" names exactly this session's current pane, never a prefix match.
    auto r = run_limited({"tmux", "capture-pane", "-t", "=" + session + ":", "-p", "-S", "-"}, kCaptureSeconds);
    if (!r) return {PaneCapture::Kind::error, "ERROR: " + r.error()};
    if (r->code != 0) return {PaneCapture::Kind::ended, "(tmux session ended)"};
    return {PaneCapture::Kind::text, tail_chars(r->out, kPaneChars)};
  } catch (const std::exception& e) {
    return {PaneCapture::Kind::error, std::string("ERROR: ") + e.what()};
  }
}

std::optional<std::string> newest_session(const App& app, const std::string& name) {
  if (!qy::text::is_file_name(name)) return std::nullopt;
  auto ids = run_ids_newest_first(app.runs_dir / name);
  if (ids.empty()) return std::nullopt;
  return session_name(name, ids.front());
}

std::optional<std::string> watch_session(const App& app, const std::string& name, const std::string& run) {
  if (run.empty()) return newest_session(app, name);
  if (!qy::text::is_file_name(name) || !is_run_id(run)) return std::nullopt;
  return session_name(name, run);
}

std::string sse_frame(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (true) {
    auto lf = text.find('\n', i);
    out += "data: ";
    out += text.substr(i, lf == std::string_view::npos ? std::string_view::npos : lf - i);
    out += '\n';
    if (lf == std::string_view::npos) break;
    i = lf + 1;
  }
  out += '\n';
  return out;
}

bool watch(const App& app, const std::string& name, const std::string& run, qy::http::Sink& sink,
           const std::function<bool()>& viewer_gone) {
  auto session = watch_session(app, name, run);
  if (!session) return sink.write(sse_frame("no run found"));
  while (true) {
    if (viewer_gone && viewer_gone()) return false;
    // A frame is at most half a period older than a capture of its own.
    PaneCapture c = shared_captures().get(*session, app.pane_period / 2);
    if (!sink.write(sse_frame(c.text))) return false;
    if (c.kind == PaneCapture::Kind::ended) return true;
    // Sleep in short steps so a viewer that leaves is seen within one step.
    auto until = std::chrono::steady_clock::now() + app.pane_period;
    while (std::chrono::steady_clock::now() < until) {
      if (viewer_gone && viewer_gone()) return false;
      auto left = until - std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
  }
}

qy::http::Response watch_response(const App& app, std::string name, std::string run,
                                  std::function<bool()> viewer_gone) {
  return qy::http::Response::stream(
      200, "text/event-stream; charset=utf-8",
      [app, name = std::move(name), run = std::move(run), gone = std::move(viewer_gone)](qy::http::Sink& sink) {
        return watch(app, name, run, sink, gone);
      });
}

}  // namespace drovemark
