// The flake analyser on arbitrary text: it answers a record or the one
// refusal, and what it answers writes out and reads back unchanged.
#include <string>

#include "lib/json/record.hpp"
#include "server/work/flake_analysis.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ns = quillory::nix_skill;
  std::string_view text = qy::fuzz::text(data, size);
  auto a = ns::analyze_text("flake.nix", text);
  if (!a) {
    QL_FUZZ_CHECK(a.error() == "Not a valid flake.nix (missing 'inputs' attribute)");
    return 0;
  }
  // Only valid UTF-8 reaches the analyser from a file.
  if (!qy::text::is_valid_utf8(text)) return 0;
  const std::string out = ns::write_flake_analysis(*a);
  auto back = ns::flake_analysis_record().read(out);
  QL_FUZZ_CHECK(back.has_value());
  QL_FUZZ_CHECK(ns::write_flake_analysis(*back) == out);
  return 0;
}
