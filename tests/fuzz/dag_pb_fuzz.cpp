// dag-pb nodes and the UnixFS data they carry: a decoded value encodes to
// the canonical form, which decodes to the same value.
#include "lib/multiformats/dag_pb.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace mf = qy::mf;

namespace {

void unixfs_round_trip(mf::ByteSpan in) {
  auto d = mf::decode_unixfs(in);
  if (!d) return;
  auto again = mf::decode_unixfs(mf::encode_unixfs(*d));
  QL_FUZZ_CHECK(again.has_value());
  QL_FUZZ_CHECK(*again == *d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mf::ByteSpan in(data, size);
  if (auto node = mf::decode_dag_pb(in)) {
    mf::Bytes canonical = mf::encode_dag_pb(*node);
    auto again = mf::decode_dag_pb(canonical);
    QL_FUZZ_CHECK(again.has_value());
    QL_FUZZ_CHECK(*again == *node);
    QL_FUZZ_CHECK(mf::encode_dag_pb(*again) == canonical);
    if (node->data) unixfs_round_trip(*node->data);
  }
  unixfs_round_trip(in);
  return 0;
}
