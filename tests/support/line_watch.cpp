/*
 * Collects what arrives on a descriptor as text and as lines, and lets callers wait for a line or
 * for the end. One reader thread appends under mu_ and notifies cv_; the waits and getters take
 * the same mutex. The line waits share cursor_, so a match in one moves the start of the next. A
 * second pipe wakes the reader from poll at destruction.
 */
#include "tests/support/line_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "lib/text/text.hpp"

namespace qy::testing {

namespace {
// Checked before each append, so text_ can pass this by at most one read. Later bytes are still
// read, then dropped, to keep the writer from blocking.
constexpr std::size_t kKeep = 64u << 20;
}

LineWatch::LineWatch(int fd) {
  // The copy gets number 3 or higher, which keeps it off stdin, stdout and stderr.
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const std::string err = qy::text::last_os_error();
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("LineWatch: " + err);
  }
  reader_ = std::thread([this] { read_loop(); });
}

LineWatch::~LineWatch() {
  (void)!::write(wake_[1], "x", 1);
  reader_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LineWatch::read_loop() {
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) return;  // asked to stop: the writer may live on
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    if (text_.size() < kKeep) text_.append(buf, static_cast<std::size_t>(n));
    // After "ab\ncd" the line "ab" is stored and partial_from_ is 3; a later "\n" completes "cd"
    // and moves it to 6.
    for (std::size_t nl; (nl = text_.find('\n', partial_from_)) != std::string::npos; partial_from_ = nl + 1)
      lines_.push_back(text_.substr(partial_from_, nl - partial_from_));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  if (partial_from_ < text_.size()) lines_.push_back(text_.substr(partial_from_));
  partial_from_ = text_.size();
  ended_ = true;
  cv_.notify_all();
}

std::expected<std::string, std::string> LineWatch::wait_for(std::string_view needle,
                                                            std::chrono::milliseconds timeout) {
  const std::string want(needle);
  auto found = wait_for_line([&](std::string_view l) { return l.find(want) != std::string_view::npos; }, timeout);
  if (!found) return std::unexpected("no line holding " + qy::text::debug_quoted(want) + ": " + found.error());
  return found;
}

// accept runs with mu_ held, so it must not call back into this object. A failed wait leaves
// cursor_ alone, and the next wait sees the same lines again.
std::expected<std::string, std::string> LineWatch::wait_for_line(
    const std::function<bool(std::string_view)>& accept, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  std::size_t looked = cursor_;
  for (;;) {
    for (; looked < lines_.size(); ++looked) {
      if (accept(lines_[looked])) {
        cursor_ = looked + 1;
        return lines_[looked];
      }
    }
    if (ended_) return std::unexpected("the output ended; it was " + qy::text::debug_quoted(text_));
    // A timeout counts only when nothing new arrived; otherwise the loop looks at the new lines or
    // the end first.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && looked == lines_.size() && !ended_)
      return std::unexpected("none within " + qy::text::format_elapsed(timeout) + "; the output so far is " +
                             qy::text::debug_quoted(text_));
  }
}

bool LineWatch::wait_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

std::vector<std::string> LineWatch::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LineWatch::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

bool LineWatch::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace qy::testing
