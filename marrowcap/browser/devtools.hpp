// A DevTools-protocol driver over --remote-debugging-pipe: the browser
// reads commands on its descriptor 3 and writes answers and events on its
// descriptor 4, each message one JSON text ended by a NUL byte. No
// debugging port is opened, so no other local process can attach.
//
// A reader thread takes every message in turn: answers go to the caller
// waiting on their id, events are kept (a bounded number) for wait_event,
// and a message that is not a JSON object counts as an error event. Every
// command has its deadline. The browser runs in a process group of its
// own; shutdown() (and the destructor) sends Browser.close with a bound,
// waits for the browser, then kills its whole group.
//
// Methods may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/proc/proc.hpp"

namespace marrowcap::browser {

using Millis = std::chrono::milliseconds;

struct LaunchOptions {
  std::string executable;
  std::string profile_dir;
  // Bare switch names, given to the browser as "--" + name.
  std::vector<std::string> switches;
  int width = 800;
  int height = 600;
  // From the start until the browser answers its first command.
  Millis launch_timeout{std::chrono::seconds(20)};
  // The browser's standard output and error go here (borrowed); -1: nowhere.
  int output_fd = -1;
  // Sees the browser's error events: the count (from 1) and the message.
  std::function<void(std::size_t count, const std::string& what)> on_error_event;
  // Told once when the browser's connection has closed.
  std::function<void()> on_stream_end;
};

struct CommandError {
  bool timed_out = false;
  std::string message;  // the browser's error text, or why there was no answer
};

template <typename T>
using Answer = std::expected<T, CommandError>;

class DevTools {
 public:
  // Starts the browser and waits for it to answer; the error is why not.
  static std::expected<std::unique_ptr<DevTools>, std::string> launch(const LaunchOptions& options);

  ~DevTools();
  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;

  // The "result" of the command's answer; sent to a page's session when
  // session is not empty.
  Answer<nlohmann::json> call(const std::string& method, nlohmann::json params, const std::string& session,
                              Millis deadline);
  // The first event `method` of `session` that arrived since `since` (an
  // event_mark()), waiting until the deadline.
  Answer<nlohmann::json> wait_event(const std::string& method, const std::string& session, std::uint64_t since,
                                    Millis deadline);
  std::uint64_t event_mark() const;

  // The browser's process id, which is also its process group.
  pid_t pid() const { return child_.pid(); }

  // Browser.close within close_timeout, up to exit_grace for the browser
  // to end, then SIGKILL to its process group. Idempotent.
  void shutdown(Millis close_timeout = std::chrono::seconds(10), Millis exit_grace = std::chrono::seconds(5));

 private:
  DevTools() = default;
  void read_loop();
  void handle(std::string message);
  Answer<nlohmann::json> await(std::uint64_t id, Millis deadline);

  qy::proc::Child child_;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::thread reader_;
  LaunchOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::mutex write_mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::optional<nlohmann::json>> pending_;
  struct Event {
    std::uint64_t serial;
    std::string method;
    std::string session;
    nlohmann::json params;
  };
  std::deque<Event> events_;
  std::uint64_t event_serial_ = 0;
  std::size_t error_events_ = 0;
  bool closed_ = false;
  bool shut_ = false;
};

}  // namespace marrowcap::browser
