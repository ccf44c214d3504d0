// The snapshot reader refuses what it cannot read with a text; whatever it
// accepts writes back to a text it reads again to the same snapshot, and
// renders.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "queravel/queue/records.hpp"
#include "queravel/queue/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = queravel::queue::read_snapshot_text(text);
  if (!s) {
    if (s.error().empty()) std::abort();
    return 0;
  }
  auto again = queravel::queue::read_snapshot_text(queravel::queue::write_snapshot_text(*s));
  if (!again) std::abort();
  // Counts written with referenced 0 read back as 0: the round trip is exact.
  if (!(*again == *s)) {
    // NaN cannot be written; a fetch's seconds read from text never is one.
    std::abort();
  }
  queravel::queue::render(*s);
  queravel::queue::read_rows(text);
  return 0;
}
