// What the bundle routes (POST "/api/search-results-bundle",
// "/api/search-results-chunks" and "/api/bundle") gather from the pastes a
// request names. A request may name one paste many times, and each time it
// is read again: the files named are sized before any is read, and past
// kGatherLimit bytes in all (a paste named twice counts twice) the request
// is refused 413 without reading any. Within it the request takes a share
// of the whole-paste budget for what it holds, and stops once its client
// has gone. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/paste_work.hpp"

namespace quillory::handlers {

// Paste file bytes one request gathers at most, over all the names it gives.
inline constexpr std::uint64_t kGatherLimit = 64u << 20;

// One name of the request: the files its text is read from, in order (the
// first that reads as a paste gives it; none: it has no text).
struct NamedPaste {
  std::vector<std::string> paths;
};

// 413 {"error":"the pastes named hold more than 67108864 bytes in all: one
// request gathers at most that much"}.
qy::http::Response gather_too_large();

class Gather {
 public:
  // Sizes each name's files (the largest regular one of its paths counts).
  explicit Gather(std::vector<NamedPaste> named);

  std::size_t size() const { return named_.size(); }
  // The sizes in all.
  std::uint64_t bytes() const { return total_; }

  // gather_too_large() when the sizes pass the limit; else a share of the
  // whole-paste budget of per_byte times their sum (or the budget's own
  // answer: 503, or the client gone).
  std::expected<core::WorkBudget::Share, qy::http::Response> work(const qy::http::Request& req,
                                                                  std::uint64_t per_byte) const;

  // The text of name `at` (read_paste_content of its first path that
  // reads), none when no path reads; gather_too_large() when a file grew
  // past what the limit leaves it since it was sized.
  std::expected<std::optional<std::string>, qy::http::Response> read(std::size_t at) const;

 private:
  std::vector<NamedPaste> named_;
  std::vector<std::uint64_t> sizes_;
  std::uint64_t total_ = 0;
};

}  // namespace quillory::handlers
