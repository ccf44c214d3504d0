/*
 * Runs one exchange as a straight line of phases: resolve, connect, send, then collect bytes until
 * the peer closes. Each phase computes its deadline as it starts, so time saved in one is not
 * carried to the next, and the first failure returns at once.
 */
#include "lib/http_raw/transfer.hpp"

#include <algorithm>
#include <cerrno>

#include "lib/http_raw/socket_io.hpp"
#include "lib/text/text.hpp"

namespace qy::http::raw {

namespace {

using Stage = Failure::Stage;

std::unexpected<Failure> failed(Stage stage, const io::IoError& e, std::string address = {}) {
  Failure f{stage, {}, std::move(address), {}};
  // Any limit that ran out reads as a time-out, whichever wait it ended.
  f.error = e.timed_out ? ETIMEDOUT : e.error;
  f.deadline = e.timed_out;
  f.detail = qy::text::os_error_text(f.error);
  return std::unexpected(std::move(f));
}

}  // namespace

std::expected<std::string, Failure> transfer(const Target& t, std::string_view request, const Phases& phases,
                                             std::size_t reply_cap) {
  auto resolved = io::resolve(t.host, t.port);
  if (!resolved.addresses) {
    Failure f{Stage::resolve, resolved.text, {}, {}};
    f.error = resolved.code;
    return std::unexpected(std::move(f));
  }

  const auto connect_end = io::Clock::now() + phases.connect;
  auto c = io::connect_first(*resolved.addresses, phases.connect, connect_end);
  if (!c.socket) {
    // Running out of time is reported as a time-out, whatever error the last address gave.
    if (c.out_of_time) return failed(Stage::connect, {ETIMEDOUT, true, true}, c.last_address);
    return failed(Stage::connect, c.last, c.last_address);
  }

  if (auto e = io::send_all(c.socket.fd(), {request}, phases.write, io::Clock::now() + phases.write))
    return failed(Stage::write, *e);

  const auto read_end = io::Clock::now() + phases.read;
  // With read = 150 ms and read_idle = 100 ms a single wait lasts at most 100 ms; with read_idle =
  // 0 it may use the whole read limit.
  const auto step = phases.read_idle.count() > 0 ? std::min(phases.read_idle, phases.read) : phases.read;
  std::string answer;
  bool over_cap = false;
  auto got = io::receive(c.socket.fd(), step, read_end, [&](std::string_view piece) {
    // Tested before appending, so answer never grows past reply_cap; an answer of exactly
    // reply_cap bytes is accepted.
    if (answer.size() + piece.size() > reply_cap) {
      over_cap = true;
      return false;
    }
    answer.append(piece);
    return true;
  });
  if (over_cap) {
    Failure f{Stage::read, cap_text(reply_cap), {}, {}};
    f.cap = true;
    f.size = reply_cap;
    return std::unexpected(std::move(f));
  }
  if (got.error) return failed(Stage::read, *got.error);
  return answer;
}

}  // namespace qy::http::raw
