// Lines of the accounts file: any line reads or is skipped, and an account
// that reads writes back as one line that reads to the same account.
#include "server/intake/accounts.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace acc = quillory::accounts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto a = acc::parse_account_line(text.substr(start, end - start))) {
      std::string line = acc::account_line(*a);
      QL_FUZZ_CHECK(line.find('\n') == std::string::npos);
      auto back = acc::parse_account_line(line);
      QL_FUZZ_CHECK(back.has_value());
      QL_FUZZ_CHECK(*back == *a);
    }
    start = end + 1;
  }
  return 0;
}
