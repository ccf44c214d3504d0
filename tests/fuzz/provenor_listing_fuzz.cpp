// provenor's reader of the inspection program's listing: every declaration
// comes from one line of at least five tab-separated fields.
#include <string>

#include "lib/text/text.hpp"
#include "provenor/disassemble.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  // The runner hands over UTF-8 only.
  if (!qy::text::is_valid_utf8(text)) return 0;
  auto declarations = qy::provenor::parse_listing(text);
  std::size_t tabs = 0;
  for (char c : text) tabs += c == '\t';
  QL_FUZZ_CHECK(declarations.size() * 4 <= tabs);
  for (const auto& d : declarations)
    for (const std::string* f : {&d.kind, &d.name, &d.safety, &d.extern_, &d.type})
      QL_FUZZ_CHECK(f->find('\t') == std::string::npos && f->find('\n') == std::string::npos);
  QL_FUZZ_CHECK(qy::provenor::counts_json(declarations).size() <= declarations.size());
  return 0;
}
