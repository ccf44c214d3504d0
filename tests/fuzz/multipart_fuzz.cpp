// The multipart/form-data reader. The input's first line is the content
// type's boundary, the rest the body; the streaming parse and the in-memory
// one must agree on every part, and neither may pass its limits.
#include <string>
#include <vector>

#include "lib/http/multipart.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

// Limits are in bytes: kField bounds one part's data, kTotal the data of all parts together, so 16
// full parts (16 * 4096) just reach it.
constexpr std::uint64_t kField = 4096;
constexpr std::uint64_t kTotal = 65536;

// The boundary goes in unquoted, so a ";" or a quote in the input's first line reaches the
// header's parameter parsing as it stands.
qy::http::Request request(std::string_view boundary, std::string_view body) {
  qy::http::Headers h;
  h.add("Content-Type", "multipart/form-data; boundary=" + std::string(boundary));
  return qy::http::Request::with_body("POST", "/upload", std::string(body), h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  auto nl = text.find('\n');
  // Without a newline there is no body to parse, so the whole input serves as a Content-Type value
  // instead.
  if (nl == std::string_view::npos) {
    (void)qy::http::multipart_boundary(text);
    return 0;
  }
  std::string_view boundary = text.substr(0, nl), body = text.substr(nl + 1);
  (void)qy::http::multipart_boundary("multipart/form-data; boundary=" + std::string(boundary));
  qy::http::MultipartLimits limits{kField, kTotal};

  auto whole_req = request(boundary, body);
  auto whole = qy::http::read_multipart(whole_req, limits);

  std::vector<qy::http::FormPart> streamed;
  // True from on_part until on_end; the callbacks check it so that parts cannot nest and data
  // cannot arrive outside a part.
  bool open = false;
  qy::http::MultipartCallbacks cb;
  cb.on_part = [&](const qy::http::PartHead& head) {
    QL_FUZZ_CHECK(!open);
    streamed.push_back({head, {}});
    open = true;
    return true;
  };
  cb.on_data = [&](std::string_view piece) {
    QL_FUZZ_CHECK(open);
    streamed.back().data += piece;
    // Checked after each piece, so an overrun shows even when the parse fails later.
    QL_FUZZ_CHECK(streamed.back().data.size() <= kField);
    return true;
  };
  cb.on_end = [&] {
    QL_FUZZ_CHECK(open);
    open = false;
    return true;
  };
  auto stream_req = request(boundary, body);
  auto parsed = qy::http::parse_multipart(stream_req, cb, limits);

  QL_FUZZ_CHECK(parsed.has_value() == whole.has_value());
  // On failure only the error kinds are compared: parts streamed before the error stay in the
  // vector, and the last may still be open.
  if (!whole) {
    QL_FUZZ_CHECK(whole.error().kind == parsed.error().kind);
    return 0;
  }
  QL_FUZZ_CHECK(!open);
  // Equal counts keep index i valid in both lists below.
  QL_FUZZ_CHECK(streamed.size() == whole->size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < streamed.size(); ++i) {
    const auto& a = streamed[i];
    const auto& b = (*whole)[i];
    QL_FUZZ_CHECK(a.data == b.data);
    QL_FUZZ_CHECK(a.head.name == b.head.name);
    QL_FUZZ_CHECK(a.head.filename == b.head.filename);
    QL_FUZZ_CHECK(a.head.content_type == b.head.content_type);
    total += b.data.size();
  }
  QL_FUZZ_CHECK(total <= kTotal);
  return 0;
}
