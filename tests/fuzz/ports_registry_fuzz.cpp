// The port registry file: any text either reads or gives an error, and what
// reads resolves every allocation name it holds and writes its rows as JSON.
#include "server/mesh/registry.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace ports = quillory::ports;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  auto reg = ports::parse_registry(text);
  if (!reg) {
    QL_FUZZ_CHECK(!reg.error().empty());
    return 0;
  }
  for (const auto& a : reg->allocations) {
    auto addr = ports::resolve(*reg, a.name);
    QL_FUZZ_CHECK(addr.has_value());
    QL_FUZZ_CHECK(addr->kind == "port");
    QL_FUZZ_CHECK(addr->socket == ports::socket(a));
    (void)ports::allocation_json(a).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
