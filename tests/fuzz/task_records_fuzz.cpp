// The priority and task-attachment record readers (catalogue lines,
// decisions, tile references, task posts): whatever one of them reads writes
// out and reads back to the same text.
#include <string>

#include "lib/json/record.hpp"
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
  std::string out = rec.write(*v);
  auto back = rec.read(out);
  QL_FUZZ_CHECK(back.has_value());
  QL_FUZZ_CHECK(rec.write(*back) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  round_trip(quillory::priority::index_line_record(), text);
  round_trip(quillory::priority::decision_record(), text);
  round_trip(quillory::priority::tile_ref_record(), text);
  round_trip(quillory::task_attachments::post_record(), text);
  round_trip(quillory::task_attachments::task_posts_record(), text);
  return 0;
}
