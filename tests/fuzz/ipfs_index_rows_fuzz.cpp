// The IPFS index readers: index.jsonl text and one .meta file. Every row
// has an id with a character other than white space (index rows) and an
// IPFS CID without white space around it.
#include <string>

#include "lib/text/text.hpp"
#include "server/search/catalogue.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace ii = quillory::ipfs_index;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  const auto rows = ii::rows_of_index_text(text);
  QL_FUZZ_CHECK(rows.rows.size() <= rows.scanned);
  for (const auto& r : rows.rows) {
    QL_FUZZ_CHECK(!qy::text::trim(r.id).empty());
    QL_FUZZ_CHECK(qy::text::trim(r.ipfs_cid) == r.ipfs_cid);
  }
  const auto meta = ii::row_of_meta("day1_x_note.meta", text);
  QL_FUZZ_CHECK(meta.id == "day1_x_note" && meta.timestamp == "day1");
  QL_FUZZ_CHECK(qy::text::trim(meta.title) == meta.title);
  return 0;
}
