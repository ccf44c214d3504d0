// The lean-ctx tool server's answers: the HTTP answer as the card's client
// cuts it, the JSON-RPC reading and the readable text of a result. A body is
// never longer than what followed the head; every output is UTF-8 and within
// the card's cap.
#include "lib/http_raw/raw_client.hpp"
#include "lib/text/text.hpp"
#include "server/cards_data/lean_ctx.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace lc = quillory::plugins::lean_ctx;
namespace raw = qy::http::raw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = qy::fuzz::text(data, size);
  auto r = raw::parse_answer(raw::lean_ctx_profile(), bytes);
  if (!r) {
    QL_FUZZ_CHECK(!raw::lean_ctx_profile().describe(r.error(), raw::Target{"h", 1, "/mcp"}).empty());
    return 0;
  }
  QL_FUZZ_CHECK(qy::text::is_valid_utf8(r->body));
  auto result = lc::read_answer("tools/call", "h:1", lc::HttpAnswer{r->status, r->body});
  if (!result) {
    QL_FUZZ_CHECK(qy::text::is_valid_utf8(result.error()));
    return 0;
  }
  std::string text = lc::clip(lc::tool_result_text(*result));
  QL_FUZZ_CHECK(qy::text::is_valid_utf8(text));
  QL_FUZZ_CHECK(text.size() <= lc::kOutputCap + std::string_view("\n… truncated at 16384 B").size());
  return 0;
}
