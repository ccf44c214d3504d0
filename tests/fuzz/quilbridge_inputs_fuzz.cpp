// What quilbridge reads from outside: a raw HTTP answer, the arguments of
// pastebin_compose and pastebin_config, and source files of the checkout.
// A parsed answer's body is always valid UTF-8; nothing else may crash.
#include "lib/text/text.hpp"
#include "plugins/quilbridge/compose.hpp"
#include "plugins/quilbridge/http_client.hpp"
#include "plugins/quilbridge/inventory.hpp"
#include "plugins/quilbridge/mounts.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = qy::fuzz::text(data, size);
  if (auto r = quilbridge::http::parse_response(bytes)) {
    QL_FUZZ_CHECK(qy::text::is_valid_utf8(r->body));
    (void)quilbridge::http::json(*r, "http://fuzz/");
  }
  const std::string text = qy::text::utf8_lossy(bytes);
  (void)quilbridge::compose::read_argument(text);
  quilbridge::Paths paths;
  paths.mounts = "/m";
  if (auto o = quilbridge::mounts::parse_write_opts(text, paths); o && *o) QL_FUZZ_CHECK(!(*o)->dir.empty());
  for (const auto& t : quilbridge::inventory::find_registrations(text)) QL_FUZZ_CHECK(t.find("::") != std::string::npos);
  (void)quilbridge::inventory::name_literal(text);
  QL_FUZZ_CHECK(quilbridge::mounts::fold(text).starts_with("/"));
  return 0;
}
