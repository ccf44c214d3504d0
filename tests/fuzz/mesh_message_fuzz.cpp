// Mesh messages and peer lists from other members: any text reads or gives
// an error, and what reads writes back as text that reads to the same value.
#include "server/model/mesh.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace model = quillory::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  if (auto m = model::read_mesh_message(text)) {
    auto back = model::read_mesh_message(model::write_mesh_message(*m));
    QL_FUZZ_CHECK(back.has_value());
    QL_FUZZ_CHECK(*back == *m);
    if (auto id = model::read_identity(m->payload)) {
      auto again = model::read_identity(model::write_identity(*id));
      QL_FUZZ_CHECK(again.has_value() && *again == *id);
    }
  }
  if (auto peers = model::read_mesh_peers(text)) {
    auto back = model::read_mesh_peers(model::write_mesh_peers(*peers));
    QL_FUZZ_CHECK(back.has_value());
    QL_FUZZ_CHECK(*back == *peers);
  }
  return 0;
}
