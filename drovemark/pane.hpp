// A run's tmux pane read back: the capture both the pane stream and the
// page's live card use, the run-id form a "run" query value must have, and
// the producer of the stream "/api/task/{name}/watch".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drovemark/entry.hpp"
#include "lib/http/response.hpp"

namespace drovemark {

// The last n characters (Unicode scalar values) of text; all of it when
// shorter.
std::string tail_chars(std::string_view text, std::size_t n);

// 8 digits, "_", 6 digits, "_", 8 lower-case hex digits.
bool is_run_id(std::string_view text);

struct PaneCapture {
  enum class Kind { text, error, ended };
  Kind kind = Kind::ended;
  // The pane's last 4000 characters, or "ERROR: {reason}", or "(tmux
  // session ended)".
  std::string text;
};

// "tmux capture-pane -t ={session}: -p -S -" with a 5 s limit. A non-zero
// exit code (the time-out included) is an ended session.
PaneCapture capture_pane(const std::string& session);

// The session of a task's newest run: none when the name fails the entry
// rule or its runs folder holds no run.
std::optional<std::string> newest_session(const App& app, const std::string& name);

// The session a viewer asks for: with a "run" value, that run (only in the
// run-id form); else the newest run's.
std::optional<std::string> watch_session(const App& app, const std::string& name, const std::string& run);

// One server-sent event: each line-feed-separated piece as "data: {piece}"
// and the empty line that ends it.
std::string sse_frame(std::string_view text);

// The producer: "no run found" and the end when there is no session; else a
// frame after every capture, app.pane_period apart, until the session ends,
// a write fails or viewer_gone() says the viewer left (asked before every
// capture). Viewers of one session share a capture started less than half
// a period before they ask (or still under way), so a session is captured
// about twice a period however many watch it.
bool watch(const App& app, const std::string& name, const std::string& run, qy::http::Sink& sink,
           const std::function<bool()>& viewer_gone);

// The stream's answer: 200, "text/event-stream; charset=utf-8".
qy::http::Response watch_response(const App& app, std::string name, std::string run,
                                  std::function<bool()> viewer_gone);

}  // namespace drovemark
