// The intake's multipart walk that the upload and the gallery mint share.
// The input's first line is the Content-Type value, the rest the body:
// every part must be a view into the body, head before content, and a
// part's field must come from its head alone.
#include <string>

#include "server/intake/upload.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  auto nl = text.find('\n');
  std::string_view type = text.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  auto boundary = quillory::upload_handler::boundary_param(type);
  if (!boundary) return 0;
  const char* begin = body.data();
  const char* end = body.data() + body.size();
  auto parts = quillory::upload_handler::multipart_parts(body, *boundary);
  if (!parts) return 0;
  for (const auto& [head, content] : *parts) {
    QL_FUZZ_CHECK(head.data() >= begin && head.data() + head.size() <= end);
    QL_FUZZ_CHECK(content.data() >= begin && content.data() + content.size() <= end);
    QL_FUZZ_CHECK(head.data() + head.size() + 4 == content.data());
    if (auto field = quillory::upload_handler::part_field(head)) {
      QL_FUZZ_CHECK(field->name.size() <= head.size() * 3);  // U+FFFD is three bytes
    }
  }
  return 0;
}
