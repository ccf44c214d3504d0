// The priority queue's line readers (catalogue lines, queue items,
// decisions, build runs): whatever one of them reads writes out and reads
// back to the same text.
#include <string>

#include "lib/json/record.hpp"
#include "server/work/queue_records.hpp"
#include "server/work/record_readers.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

template <class T>
void round_trip(const qy::json::Record<T>& rec, std::string_view text) {
  auto v = rec.read(text);
  if (!v) {
    QL_FUZZ_CHECK(!v.error().empty());
    return;
  }
  const std::string out = rec.write(*v);
  auto back = rec.read(out);
  QL_FUZZ_CHECK(back.has_value());
  QL_FUZZ_CHECK(rec.write(*back) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qy::fuzz::text(data, size);
  round_trip(quillory::priority::index_line_record(), text);
  round_trip(quillory::priority::item_record(), text);
  round_trip(quillory::priority::decision_record(), text);
  round_trip(quillory::priority::run_record_record(), text);
  return 0;
}
