// An error value that carries what kind of failure it is, so an answer's
// status comes from where the failure arose, never from the words of its
// text (a package named "ipfs.x" once turned a not-found into a 502).
//
// A plain text converts to a Failure of kind `invalid`: input that does not
// read, the common case of a refused request. Code that knows better says
// so where the failure arises:
//
//   return std::unexpected(Failure{FailureKind::not_found, "unknown room: " + id});
//
// Plain values; safe from any thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace quillory::core {

enum class FailureKind {
  invalid,    // 400: the request does not read or asks for something impossible
  not_found,  // 404: what it names is not there
  refused,    // 422: readable, but refused (a privacy scan finding)
  upstream,   // 502: a peer (registry, block store) failed or answered badly
  conflict,   // 409: it exists already and stays as it is
};

// 400, 404, 409, 422 and 502.
constexpr int http_status(FailureKind kind) {
  switch (kind) {
    case FailureKind::not_found: return 404;
    case FailureKind::refused: return 422;
    case FailureKind::upstream: return 502;
    case FailureKind::conflict: return 409;
    case FailureKind::invalid: break;
  }
  return 400;
}

struct Failure {
  FailureKind kind = FailureKind::invalid;
  std::string message;

  Failure() = default;
  Failure(FailureKind k, std::string m) : kind(k), message(std::move(m)) {}
  // Texts from the readers and checks: invalid input.
  Failure(std::string m) : message(std::move(m)) {}
  Failure(const char* m) : message(m) {}

  // Compared and printed by their text (tests, and callers that match a
  // message they produced themselves).
  bool operator==(std::string_view text) const { return message == text; }
  friend std::ostream& operator<<(std::ostream& out, const Failure& f) { return out << f.message; }
};

}  // namespace quillory::core
