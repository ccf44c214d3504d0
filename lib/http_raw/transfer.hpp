// One request's bytes out and the whole answer's bytes back, for callers
// that read the answer by rules of their own (their own framing, their own
// failure texts): the socket core of raw_client.hpp without its parsing.
//
// Each phase has its own limit, counted from the end of the one before:
// connecting (all resolved addresses together), writing the request, and
// reading until the peer closes. A read may also have an idle limit (the
// longest wait for the next bytes). A failure carries its stage and the
// errno (Failure::error; ETIMEDOUT when a limit ended the phase, with
// Failure::deadline set), so callers word it as their protocol wants:
//
//   auto a = qy::http::raw::transfer({"127.0.0.1", 8090, "/paste"}, request,
//                                    {.connect = 10s, .write = 10s, .read = 20s}, 4 << 20);
//   if (!a && a.error().stage == Failure::Stage::connect && a.error().deadline)
//     return "connect " + addr + ": timed out";
//
// Blocking; safe from any number of threads. Call it from the outbound-wait
// pool (lib/http/outbound.hpp) when serving a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "lib/http_raw/raw_client.hpp"

namespace qy::http::raw {

struct Phases {
  std::chrono::milliseconds connect{10000};  // all addresses together
  std::chrono::milliseconds write{10000};    // from connected to the last byte sent
  std::chrono::milliseconds read{20000};     // from the last byte sent to the peer's close
  // When above zero: a read that waits longer than this for its next bytes
  // fails too (as a socket's read time-out would), within the read limit.
  std::chrono::milliseconds read_idle{0};
};

// Sends `request` as it is and reads until the peer closes; the answer comes
// back unparsed. Stages: resolve (detail: the resolver's text, error: its
// code), connect (address: the last "ip:port" tried), write, read (cap set
// and size = reply_cap for an answer longer than reply_cap). detail holds
// the OS text ("Connection refused (os error 111)").
std::expected<std::string, Failure> transfer(const Target& target, std::string_view request, const Phases& phases,
                                             std::size_t reply_cap);

}  // namespace qy::http::raw
