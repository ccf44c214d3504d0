// The QR telemetry line reader: lines the chain worker (or anyone able to
// write the log) appended. A line it reads writes out and reads back the
// same; normalising twice changes nothing; a sanitised event has one of the
// six kinds and values within their caps.
#include <algorithm>
#include <string>

#include "server/modes/qr_telemetry.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace qt = quillory::qr_telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto e = qt::read_event(qy::fuzz::text(data, size));
  if (!e) return 0;
  std::string line = qt::event_json(*e);
  QL_FUZZ_CHECK(line.find('\n') == std::string::npos);
  auto back = qt::read_event(line);
  QL_FUZZ_CHECK(back.has_value());
  // Strings the writer had to repair (invalid UTF-8) come back repaired;
  // everything else is the same.
  QL_FUZZ_CHECK(qt::event_json(*back) == line);
  qt::Event n = qt::normalized(*e);
  QL_FUZZ_CHECK(qt::normalized(n) == n);
  if (auto s = qt::sanitized(*e, 1700000000000)) {
    QL_FUZZ_CHECK(std::find(std::begin(qt::kKinds), std::end(qt::kKinds), s->kind) != std::end(qt::kKinds));
    QL_FUZZ_CHECK(s->bytes <= 16384 && s->chunks <= 4096 && s->chunk_size <= 1200 && s->ms <= 600000);
    QL_FUZZ_CHECK(s->ec == "L" || s->ec == "M" || s->ec == "Q" || s->ec == "H");
    QL_FUZZ_CHECK(s->ts == 1700000000000);
  }
  return 0;
}
