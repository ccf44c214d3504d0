// The split profile request: any text reads as a request or is refused; a
// request that reads is answered by a profile whose compact form reads
// back as a profile request with the same name and chunk size.
#include "lib/json/value.hpp"
#include "server/archives/split_profiles.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace model = quillory::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = model::read_split_profile_request(qy::fuzz::text(data, size));
  if (!r) return 0;
  model::SplitProfile p;
  p.name = r->name;
  p.label = r->label.value_or(r->name);
  p.chunk_size = r->chunk_size;
  p.unit = r->unit.value_or(model::SplitUnit::byte);
  p.split_mode = r->split_mode.value_or(model::SplitMode::word);
  p.description = r->description;
  auto back = model::read_split_profile_request(model::write_profile_compact(p));
  QL_FUZZ_CHECK(back.has_value());
  QL_FUZZ_CHECK(back->name == r->name && back->chunk_size == r->chunk_size);
  QL_FUZZ_CHECK(qy::json::parse(model::write_profile_indented(p)).has_value());
  return 0;
}
