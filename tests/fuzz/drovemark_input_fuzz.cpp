// drovemark's readers of outside bytes: request bodies (JSON or form
// fields), chunked monitor answers, and the marker lines of a TASK.md that
// other programs write.
#include <string>

#include "drovemark/forms.hpp"
#include "drovemark/monitors.hpp"
#include "drovemark/task_status.hpp"
#include "drovemark/text_forms.hpp"
#include "lib/text/text.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);

  // A body is an object or a refusal naming its fault.
  auto body = drovemark::parse_body(text);
  QL_FUZZ_CHECK(body ? body->is_object() : !body.error().empty());
  // Every answer is ASCII and ends with a line feed.
  std::string answer = drovemark::json_response(200, body ? *body : drovemark::Json::object()).body;
  QL_FUZZ_CHECK(!answer.empty() && answer.back() == '\n');
  for (char c : answer) QL_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  for (char c : drovemark::ascii_escape(text)) QL_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  QL_FUZZ_CHECK(qy::text::is_valid_utf8(drovemark::pct(text)));

  QL_FUZZ_CHECK(drovemark::dechunk(text).size() <= text.size());

  if (qy::text::is_valid_utf8(text)) {
    std::string marked = drovemark::status_markers(text, "open", drovemark::Extra{"exitcode", 1});
    QL_FUZZ_CHECK(marked.find(">status: open\n") != std::string::npos);
    QL_FUZZ_CHECK(marked.find(">exitcode:") != std::string::npos);
    // Once the file has been written back (its last carriage return then
    // stands before a line feed), further passes change nothing. A line
    // ending in several carriage returns loses one at each pass, as the
    // line split takes only the one before the line feed.
    std::string again = drovemark::status_markers(marked, "open", drovemark::Extra{"exitcode", 1});
    if (marked.find("\r\r") == std::string::npos)
      QL_FUZZ_CHECK(drovemark::status_markers(again, "open", drovemark::Extra{"exitcode", 1}) == again);
    std::string claimed = drovemark::claim_markers(text);
    QL_FUZZ_CHECK(claimed.find(">owner: drovemark-manager\n") != std::string::npos);
  }
  return 0;
}
