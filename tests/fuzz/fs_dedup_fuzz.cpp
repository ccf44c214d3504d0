// The fs-dedup card's readers of paste text and blocks: the detector, the
// digest and block-key searches, the inventory document with its tables,
// and a CBOR block decoded into the object and counts tables.
#include "server/cards_data/fs_dedup.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace fsd = quillory::plugins::fs_dedup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  (void)fsd::is_fs_dedup(text);
  if (auto d = fsd::first_sha256(text)) {
    QL_FUZZ_CHECK(d->size() == 64);
    QL_FUZZ_CHECK(d->find_first_not_of("0123456789abcdef") == std::string::npos);
  }
  if (auto k = fsd::run_block_key(text)) {
    QL_FUZZ_CHECK(!k->empty() && k->front() != '-');
    for (char c : *k) QL_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
  if (auto doc = fsd::parse_tile(text)) {
    (void)fsd::render_counts(*doc);
    (void)fsd::render_groups(*doc);
    (void)fsd::render_binaries(*doc);
  }
  (void)fsd::render_tile_html(text, "", "p");
  if (auto v = fsd::decode_cbor(text)) {
    (void)fsd::render_object(*v);
    (void)fsd::render_counts(*v);
    (void)fsd::render_binaries(*v);
  } else {
    QL_FUZZ_CHECK(v.error().starts_with("not DAG-CBOR: "));
  }
  return 0;
}
