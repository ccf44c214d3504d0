#include "marrowcap/browser/devtools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"

namespace marrowcap::browser {

namespace {

using Clock = std::chrono::steady_clock;

// One message larger than this is dropped (and counted as an error event):
// no answer we ask for comes near it.
constexpr std::size_t kMessageCap = 32u << 20;
// Events nobody waits for are kept up to this number, the oldest dropped.
constexpr std::size_t kEventCap = 2048;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

std::string error_text(const nlohmann::json& err) {
  std::string msg = err.contains("message") && err["message"].is_string() ? err["message"].get<std::string>()
                                                                          : qy::json::dump(err);
  if (err.contains("code") && err["code"].is_number_integer()) msg += " (" + std::to_string(err["code"].get<long long>()) + ")";
  return msg;
}

}  // namespace

std::expected<std::unique_ptr<DevTools>, std::string> DevTools::launch(const LaunchOptions& options) {
  // Stream sockets stand in for the two pipes: sending on them never
  // raises SIGPIPE once the browser is gone.
  int down[2], up[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, down) != 0) return std::unexpected(os_error(errno));
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, up) != 0) {
    int e = errno;
    ::close(down[0]);
    ::close(down[1]);
    return std::unexpected(os_error(e));
  }
  std::unique_ptr<DevTools> dt(new DevTools());
  dt->opts_ = options;
  dt->to_browser_ = down[0];
  dt->from_browser_ = up[0];
  int child_in = down[1], child_out = up[1];
  ::shutdown(down[0], SHUT_RD);
  ::shutdown(up[0], SHUT_WR);

  qy::proc::Command cmd(options.executable);
  cmd.args = {"--headless",
              "--remote-debugging-pipe",
              "--user-data-dir=" + options.profile_dir,
              "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--no-default-browser-check",
              "--mute-audio"};
  for (const auto& s : options.switches) cmd.args.push_back("--" + s);
  cmd.args.push_back("about:blank");
  cmd.extra_fds = {{child_in, 3}, {child_out, 4}};
  // The browser recreates its log file and writes its profile: neither is
  // for other users' eyes.
  cmd.umask = 077;
  qy::proc::SpawnOptions so;
  so.stdout_mode = options.output_fd >= 0 ? qy::proc::StdioSpec::to_fd(options.output_fd) : qy::proc::Stdio::null;
  so.stderr_mode = so.stdout_mode;
  auto child = qy::proc::spawn(cmd, so);
  ::close(child_in);
  ::close(child_out);
  if (!child) return std::unexpected(child.error());
  dt->child_ = std::move(*child);
  dt->reader_ = std::thread([p = dt.get()] { p->read_loop(); });

  // Up once it answers a command.
  auto ready = dt->call("Target.getBrowserContexts", nlohmann::json::object(), "", options.launch_timeout);
  if (!ready) {
    std::string why = ready.error().timed_out ? "no answer within " + std::to_string(options.launch_timeout.count()) + " ms"
                                              : ready.error().message;
    dt->shutdown(Millis(0), Millis(1000));
    if (auto st = dt->child_.try_wait()) why += " (browser " + st->describe() + ")";
    return std::unexpected(why);
  }
  return dt;
}

DevTools::~DevTools() { shutdown(); }

void DevTools::read_loop() {
  std::string buf;
  bool dropping = false;
  char chunk[65536];
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (shut_ && closed_) break;
    }
    struct pollfd p{from_browser_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      std::lock_guard lk(mu_);
      if (shut_) break;  // shut down while the browser keeps the socket open
      continue;
    }
    ssize_t n = r > 0 ? ::read(from_browser_, chunk, sizeof chunk) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (chunk[i] != '\0') continue;
      if (!dropping) {
        buf.append(chunk + start, i - start);
        handle(std::move(buf));
      }
      buf.clear();
      dropping = false;
      start = i + 1;
    }
    if (!dropping) {
      buf.append(chunk + start, static_cast<std::size_t>(n) - start);
      if (buf.size() > kMessageCap) {
        buf.clear();
        dropping = true;
        handle("");  // counted as an error event
      }
    }
  }
  std::function<void()> end;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    end = opts_.on_stream_end;
  }
  cv_.notify_all();
  if (end) end();
}

void DevTools::handle(std::string message) {
  auto doc = qy::json::parse(message);
  if (!doc || !doc->is_object()) {
    std::size_t count;
    {
      std::lock_guard lk(mu_);
      count = ++error_events_;
    }
    if (opts_.on_error_event)
      opts_.on_error_event(count, message.empty() ? "message over the size limit or empty"
                                                  : "not a JSON object: " + message.substr(0, 200));
    return;
  }
  std::unique_lock lk(mu_);
  if (doc->contains("id") && (*doc)["id"].is_number_unsigned()) {
    auto it = pending_.find((*doc)["id"].get<std::uint64_t>());
    if (it != pending_.end()) it->second = std::move(*doc);
  } else if (doc->contains("method") && (*doc)["method"].is_string()) {
    Event e;
    e.serial = ++event_serial_;
    e.method = (*doc)["method"].get<std::string>();
    if (doc->contains("sessionId") && (*doc)["sessionId"].is_string()) e.session = (*doc)["sessionId"].get<std::string>();
    if (doc->contains("params")) e.params = std::move((*doc)["params"]);
    events_.push_back(std::move(e));
    if (events_.size() > kEventCap) events_.pop_front();
  }
  lk.unlock();
  cv_.notify_all();
}

Answer<nlohmann::json> DevTools::call(const std::string& method, nlohmann::json params, const std::string& session,
                                      Millis deadline) {
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_ || shut_) return std::unexpected(CommandError{false, "the browser's connection is closed"});
    id = next_id_++;
    pending_[id] = std::nullopt;
  }
  nlohmann::json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = qy::json::dump(msg);
  text.push_back('\0');
  {
    std::lock_guard wl(write_mu_);
    std::size_t off = 0;
    auto until = Clock::now() + deadline;
    while (off < text.size()) {
      ssize_t n = ::send(to_browser_, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
        struct pollfd p{to_browser_, POLLOUT, 0};
        if (left > 0 && ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) >= 0) continue;
        std::lock_guard lk(mu_);
        pending_.erase(id);
        return std::unexpected(CommandError{true, "sending " + method + " timed out"});
      }
      int e = errno;
      std::lock_guard lk(mu_);
      pending_.erase(id);
      return std::unexpected(CommandError{false, "sending " + method + ": " + os_error(e)});
    }
  }
  return await(id, deadline);
}

Answer<nlohmann::json> DevTools::await(std::uint64_t id, Millis deadline) {
  std::unique_lock lk(mu_);
  bool got = cv_.wait_for(lk, deadline, [&] { return pending_[id].has_value() || closed_; });
  std::optional<nlohmann::json> answer = std::move(pending_[id]);
  pending_.erase(id);
  if (!answer) {
    if (!got) return std::unexpected(CommandError{true, "no answer within " + std::to_string(deadline.count()) + " ms"});
    return std::unexpected(CommandError{false, "the browser closed the connection"});
  }
  if (answer->contains("error")) return std::unexpected(CommandError{false, error_text((*answer)["error"])});
  if (answer->contains("result")) return std::move((*answer)["result"]);
  return nlohmann::json::object();
}

std::uint64_t DevTools::event_mark() const {
  std::lock_guard lk(mu_);
  return event_serial_;
}

Answer<nlohmann::json> DevTools::wait_event(const std::string& method, const std::string& session, std::uint64_t since,
                                            Millis deadline) {
  std::unique_lock lk(mu_);
  std::optional<nlohmann::json> found;
  auto look = [&] {
    for (const auto& e : events_)
      if (e.serial > since && e.method == method && e.session == session) {
        found = e.params;
        return true;
      }
    return closed_;
  };
  bool got = cv_.wait_for(lk, deadline, look);
  if (found) return std::move(*found);
  if (!got) return std::unexpected(CommandError{true, "no " + method + " within " + std::to_string(deadline.count()) + " ms"});
  return std::unexpected(CommandError{false, "the browser closed the connection"});
}

void DevTools::shutdown(Millis close_timeout, Millis exit_grace) {
  {
    std::lock_guard lk(mu_);
    if (shut_) return;
  }
  if (close_timeout.count() > 0 && child_.pid() > 0) (void)call("Browser.close", nlohmann::json::object(), "", close_timeout);
  {
    std::lock_guard lk(mu_);
    shut_ = true;
  }
  cv_.notify_all();
  if (child_.pid() > 0) {
    if (!child_.wait_for(exit_grace)) child_.send_signal(SIGKILL);
    // Waiting also ends the helpers the browser started, in its group or not.
    child_.wait();
  }
  if (reader_.joinable()) reader_.join();
  close_fd(to_browser_);
  close_fd(from_browser_);
}

}  // namespace marrowcap::browser
