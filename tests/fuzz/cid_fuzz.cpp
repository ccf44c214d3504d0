// CIDs in text and binary form, multibase and multihash: whatever reads
// writes out to a form that reads back to the same value.
#include "lib/multiformats/multiformats.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace mf = qy::mf;

namespace {

void same_both_ways(const mf::Cid& c) {
  auto from_bytes = mf::cid_from_bytes(c.bytes());
  QL_FUZZ_CHECK(from_bytes.has_value());
  QL_FUZZ_CHECK(*from_bytes == c);
  auto from_text = mf::parse_cid(c.to_string());
  QL_FUZZ_CHECK(from_text.has_value());
  QL_FUZZ_CHECK(*from_text == c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  mf::ByteSpan bytes = mf::as_bytes(text);

  if (auto c = mf::parse_cid(text)) same_both_ways(*c);
  // A strict CID text is a whole canonical text: no path, and the same text
  // written back from its value.
  if (auto c = mf::parse_cid_text(text)) {
    QL_FUZZ_CHECK(text.find('/') == std::string_view::npos);
    QL_FUZZ_CHECK(text.size() <= mf::kMaxStrictCidText);
    QL_FUZZ_CHECK(c->version == 0 ? c->to_string() == text
                                  : c->to_string(*mf::base_for_prefix(text.front())) == text);
  }
  if (auto c = mf::cid_from_bytes(bytes)) same_both_ways(*c);
  std::size_t pos = 0;
  if (auto c = mf::read_cid(bytes, pos)) {
    QL_FUZZ_CHECK(pos <= size);
    same_both_ways(*c);
  }
  pos = 0;
  if (auto h = mf::read_multihash(bytes, pos)) {
    QL_FUZZ_CHECK(pos <= size);
    auto again = mf::parse_multihash(h->bytes());
    QL_FUZZ_CHECK(again.has_value());
    QL_FUZZ_CHECK(*again == *h);
  }
  pos = 0;
  if (auto v = mf::read_uvarint(bytes, pos)) {
    mf::Bytes out;
    mf::put_uvarint(out, *v);
    std::size_t p2 = 0;
    QL_FUZZ_CHECK(mf::read_uvarint(out, p2) == *v);
  }
  if (auto decoded = mf::multibase_decode(text)) {
    auto base = mf::base_for_prefix(text.front());
    QL_FUZZ_CHECK(base.has_value());
    auto again = mf::multibase_decode(mf::multibase_encode(*base, *decoded));
    QL_FUZZ_CHECK(again.has_value());
    QL_FUZZ_CHECK(*again == *decoded);
  }
  return 0;
}
