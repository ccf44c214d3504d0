// What split-url prints for a paste server's split answer. The text is
// valid UTF-8 whatever the answer holds (chunk cuts never split a
// character), begins with the summary line, and shows at most three chunks.
#include <string>

#include "lib/text/text.hpp"
#include "server/cli/runners.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view answer = qy::fuzz::text(data, size);
  const quillory::SplitUrlTargets targets{"http://h/pastebin/raw/a", "http://h/pastebin/api/split"};
  auto text = quillory::split_url_report("http://h/pastebin/paste/a", targets, answer, false);
  auto json = quillory::split_url_report("http://h/pastebin/paste/a", targets, answer, true);
  QL_FUZZ_CHECK(text.has_value() == json.has_value());
  if (!text) return 0;
  QL_FUZZ_CHECK(qy::text::is_valid_utf8(*text) && qy::text::is_valid_utf8(*json));
  QL_FUZZ_CHECK(text->starts_with("split-url: http://h/pastebin/paste/a | raw: "));
  std::size_t headers = 0;
  for (std::size_t at = text->find("\n===== chunk "); at != std::string::npos; at = text->find("\n===== chunk ", at + 1))
    ++headers;
  QL_FUZZ_CHECK(headers <= 3);
  return 0;
}
