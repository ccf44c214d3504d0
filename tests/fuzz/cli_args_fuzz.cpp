// The command-line parser: the input is split at NUL bytes into arguments.
// It never throws; a parse ends in a record, help (0) or a usage error (2).
// The same bytes as a failure text always give one valid UTF-8 line.
#include <string>
#include <vector>

#include "lib/text/text.hpp"
#include "server/cli/grammar.hpp"
#include "server/cli/run.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!text.empty() && args.size() < 64) {
    auto nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    text = nul == std::string_view::npos ? std::string_view{} : text.substr(nul + 1);
  }
  auto r = quillory::Cli::command_line(args);
  if (auto* e = std::get_if<quillory::Cli::Exit>(&r)) QL_FUZZ_CHECK(e->status == 0 || e->status == 2);
  const std::string line = quillory::failure_line(std::string_view(reinterpret_cast<const char*>(data), size));
  QL_FUZZ_CHECK(line.starts_with("Error: invalid input: \"") && line.ends_with("\"\n"));
  QL_FUZZ_CHECK(line.find('\n') == line.size() - 1);
  QL_FUZZ_CHECK(qy::text::is_valid_utf8(line));
  return 0;
}
