// The archive session routes: upload (115), session page (116), pattern
// selection (120) and entry preview (121).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/archives/sessions.hpp"
#include "server/core/routes.hpp"

namespace quillory::accounts {
class Sessions;
}

namespace quillory::archives {

// Binds rows 115, 116, 120 and 121 (called by register_routes).
void register_archive_routes(core::RouteSink& sink);

// At most `slots` holders at a time: one extraction per CPU, beyond it
// uploads answer 503; the previews have one of their own.
class ExtractionGate {
 public:
  explicit ExtractionGate(unsigned slots);
  bool try_enter();
  void leave();

 private:
  std::mutex mu_;
  unsigned slots_;
  unsigned busy_ = 0;
};
ExtractionGate& extraction_gate();
// Previews streamed at once: ARCHIVE_PREVIEWS, one per CPU by default;
// beyond it previews answer 503.
ExtractionGate& preview_gate();

// "1024 B", "1.0 KB", "1024.0 KB", "1.0 MB".
std::string page_size_text(std::uint64_t n);
// The session page's HTML.
std::string render_session_page(const archive_store::Outline& r, std::string_view session_id,
                                std::string_view base);

}  // namespace quillory::archives

namespace quillory::handlers {

qy::http::Response upload_archive(qy::http::Request& req, accounts::Sessions& sessions);
qy::http::Response browse_archive(qy::http::Request& req);
qy::http::Response archive_pattern(qy::http::Request& req);
qy::http::Response archive_preview(qy::http::Request& req);

}  // namespace quillory::handlers
