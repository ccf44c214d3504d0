// The git pack reader over any bytes: the first four bytes (little-endian)
// give the length of an index that follows (0: no index), the rest is the
// pack. Opening, walking, resolving and verifying end in a value or an
// error, with every object within the declared sizes and the cap.
#include <cstring>

#include "tests/fuzz/fuzz.hpp"
#include "tools/bundlor/pack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t n = 0;
  std::memcpy(&n, data, 4);
  const std::string_view rest = qy::fuzz::text(data + 4, size - 4);
  const std::size_t idx_len = std::min<std::size_t>(n, rest.size());
  std::optional<std::string_view> idx;
  if (n != 0) idx = rest.substr(0, idx_len);
  constexpr std::uint64_t cap = 1 << 16;  // keeps a fuzzing run's memory small
  auto pack = bundlor::Pack::parse("f.pack", std::string(rest.substr(idx_len)), idx, cap);
  if (!pack) return 0;
  if (auto walked = pack->walk()) {
    QL_FUZZ_CHECK(walked->size() == pack->count());
    for (const auto& e : *walked) {
      QL_FUZZ_CHECK(e.size <= cap && e.data_start <= pack->data().size() - 20);
      auto obj = pack->object_at(e.offset);
      if (!obj) continue;
      QL_FUZZ_CHECK(!bundlor::is_delta((*obj)->kind) && (*obj)->content.size() <= cap);
      if (!bundlor::is_delta(e.kind)) QL_FUZZ_CHECK((*obj)->content.size() == e.size);
    }
  }
  const auto report = pack->verify();
  if (report.trailer && pack->index()) {
    QL_FUZZ_CHECK(report.hashed + report.mismatches.size() + report.failures.size() ==
                  pack->index()->names().size());
  } else {
    QL_FUZZ_CHECK(report.hashed == 0 && report.failures.empty() && report.mismatches.empty());
  }
  return 0;
}
