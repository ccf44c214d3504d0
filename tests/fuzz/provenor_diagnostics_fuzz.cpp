// provenor's reader of the toolchain's output: one record per non-blank
// line, whatever the bytes, and a severity from the three names only.
#include <string>

#include "lib/text/text.hpp"
#include "provenor/diagnostics.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  // The runner hands over UTF-8 only.
  if (!qy::text::is_valid_utf8(text)) return 0;
  std::size_t lines = 0;
  for (auto line : qy::text::split_lines(text))
    if (!qy::text::trim_end(line).empty()) ++lines;
  auto diags = qy::provenor::parse_diagnostics(text);
  for (const auto& d : diags) {
    QL_FUZZ_CHECK(d.severity == "error" || d.severity == "warning" || d.severity == "info");
    QL_FUZZ_CHECK(d.message.size() <= text.size());
    QL_FUZZ_CHECK(!qy::provenor::diagnostic_json(d).dump().empty());
  }
  QL_FUZZ_CHECK(diags.size() == lines);
  return 0;
}
