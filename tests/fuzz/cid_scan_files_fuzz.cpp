// The readers of the saved CID scan: a rows-file line and the summary. What
// reads writes out to text that reads back to the same value.
#include <string>

#include "server/cids/scan.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace cc = quillory::cid_collection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  if (auto row = cc::read_scanned_paste(text)) {
    auto again = cc::read_scanned_paste(cc::scanned_paste_json(*row));
    QL_FUZZ_CHECK(again.has_value());
    QL_FUZZ_CHECK(*again == *row);
  }
  if (auto rec = cc::read_scan_record(text)) {
    auto again = cc::read_scan_record(cc::scan_record_json(*rec));
    QL_FUZZ_CHECK(again.has_value());
    QL_FUZZ_CHECK(again->generated == rec->generated && again->rows_path == rec->rows_path);
    QL_FUZZ_CHECK(again->report == rec->report);
  }
  return 0;
}
