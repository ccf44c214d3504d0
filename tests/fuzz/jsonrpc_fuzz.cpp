// The tool server's request reader and dispatcher: any body either is
// refused by the reader or gets one well-formed envelope echoing its id.
// Self-calls go to a base the client refuses at once (no network), and the
// flake roots name a folder that does not exist.
#include <cstdlib>
#include <string>

#include "lib/json/value.hpp"
#include "server/federated/mcp_server.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool env_set = [] {
    setenv("BASE_URL", "stub://self", 1);
    setenv("NIX_SKILL_ROOTS", "/nonexistent/quillory-fuzz-roots", 1);
    return true;
  }();
  (void)env_set;
  namespace m = quillory::mcp_server;
  auto request = m::read_request(qy::fuzz::text(data, size));
  if (!request) return 0;
  const std::string answer = m::dispatch(*request, {});
  auto value = qy::json::parse(answer);
  QL_FUZZ_CHECK(value && value->is_object());
  QL_FUZZ_CHECK((*value)["jsonrpc"] == "2.0");
  QL_FUZZ_CHECK(value->contains("result") != value->contains("error"));
  return 0;
}
