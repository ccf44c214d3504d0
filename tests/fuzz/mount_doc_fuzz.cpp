// Tile mount documents: what reads writes out, compact and indented, to a
// document that reads to the same value; reading a prefix stays inside the
// text.
#include "server/tiles/mount_doc.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace mount = quillory::tile_mount;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  if (auto doc = mount::read_mount_doc(text)) {
    for (const std::string& out : {mount::write_mount_doc_compact(*doc), mount::write_mount_doc_pretty(*doc)}) {
      auto back = mount::read_mount_doc(out);
      QL_FUZZ_CHECK(back.has_value());
      QL_FUZZ_CHECK(*back == *doc);
    }
  }
  std::size_t consumed = 0;
  if (auto doc = mount::read_mount_doc_prefix(text, consumed)) {
    QL_FUZZ_CHECK(consumed <= size);
    auto whole = mount::read_mount_doc(text.substr(0, consumed));
    QL_FUZZ_CHECK(whole.has_value());
    QL_FUZZ_CHECK(*whole == *doc);
  }
  return 0;
}
