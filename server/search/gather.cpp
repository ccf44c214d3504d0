/*
 * Sizes the pastes a request names, refuses the request when they exceed kGatherLimit together,
 * then reads them one by one. The constructor takes the sizes, work() checks their sum and takes
 * the budget share, and read() gives one text. Call work() before read(): past the limit total_ is
 * capped and no longer the true sum.
 */
#include "server/search/gather.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "server/model/spool.hpp"

namespace quillory::handlers {

qy::http::Response gather_too_large() {
  return qy::http::Response::json(
      413, R"({"error":"the pastes named hold more than 67108864 bytes in all: one request gathers at most that much"})");
}

Gather::Gather(std::vector<NamedPaste> named) : named_(std::move(named)) {
  sizes_.reserve(named_.size());
  for (const auto& n : named_) {
    // One path at most supplies the text, so the largest stands for the name.
    std::uint64_t most = 0;
    for (const auto& p : n.paths)
      if (struct stat st {}; ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        most = std::max(most, static_cast<std::uint64_t>(st.st_size));
    sizes_.push_back(most);
    // Saturating: the sum only has to tell whether it passes the limit.
    total_ = std::min(total_ + most, kGatherLimit + 1);
  }
}

std::expected<core::WorkBudget::Share, qy::http::Response> Gather::work(const qy::http::Request& req,
                                                                        std::uint64_t per_byte) const {
  if (total_ > kGatherLimit) return std::unexpected(gather_too_large());
  return core::take_paste_work(req, per_byte * total_);
}

// With names sized 40 and 20 MiB, the first may grow to 44 MiB (64 - 20) before it is refused.
std::expected<std::optional<std::string>, qy::http::Response> Gather::read(std::size_t at) const {
  // What the limit leaves this name beside the others as they were sized.
  const std::uint64_t room = kGatherLimit - std::min(kGatherLimit, total_ - sizes_[at]);
  for (const auto& p : named_[at].paths) {
    PasteContent c = read_paste_content_at(p, room);
    if (c.status == ContentRead::too_large) return std::unexpected(gather_too_large());
    if (c.status == ContentRead::found) return std::optional<std::string>(std::move(c.text));
  }
  return std::optional<std::string>();
}

}  // namespace quillory::handlers
