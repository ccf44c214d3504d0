// The QR frame reader: scanned lines from a camera. Whatever they hold, join
// answers within the bound of the largest set, and what it calls verified is
// text whose checksum is the one the frames carry. A short UTF-8 input also
// goes through split and back.
#include <algorithm>
#include <string>
#include <vector>

#include "lib/text/text.hpp"
#include "server/modes/qr_codec.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace qf = quillory::qr_forge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  qf::Joined j = qf::join(lines);
  QL_FUZZ_CHECK(j.ok != j.error.has_value());
  QL_FUZZ_CHECK(j.total <= qf::kMaxFrames);
  QL_FUZZ_CHECK(j.received <= j.total);
  QL_FUZZ_CHECK(j.missing.size() <= j.total);
  QL_FUZZ_CHECK(std::is_sorted(j.missing.begin(), j.missing.end()));
  if (j.ok) {
    QL_FUZZ_CHECK(qy::text::is_valid_utf8(j.text));
    QL_FUZZ_CHECK(j.bytes == j.text.size());
    QL_FUZZ_CHECK(j.crc32 == qf::crc32_hex(j.text));
    QL_FUZZ_CHECK(j.missing.empty());
  }

  if (size > 0 && size <= 300 && qy::text::is_valid_utf8(text)) {
    auto s = qf::split(text, {48, "L", ""});
    if (s) {
      std::vector<std::string> frames;
      for (auto it = s->chunks.rbegin(); it != s->chunks.rend(); ++it) frames.push_back(it->frame);
      qf::Joined back = qf::join(frames);
      QL_FUZZ_CHECK(back.ok);
      QL_FUZZ_CHECK(back.text == text);
      QL_FUZZ_CHECK(s->total == s->chunks.size());
    }
  }
  return 0;
}
