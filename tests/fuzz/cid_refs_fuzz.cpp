// The CID readers of paste text: the header block of a paste file, the body
// after it, and the CID tokens of a text. Every token is a whole CID text
// found in the text; the header never claims more bytes than the text has.
#include <string>

#include "lib/multiformats/multiformats.hpp"
#include "server/cids/refs.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace cc = quillory::cid_collection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  const cc::Header h = cc::parse_header(text);
  QL_FUZZ_CHECK(h.length <= text.size());
  for (const auto& k : h.keywords) QL_FUZZ_CHECK(!k.empty() && k.find(',') == std::string::npos);
  if (auto own = cc::own_ipfs_cid(h)) QL_FUZZ_CHECK(qy::mf::is_cid_text(*own));
  const std::string body = cc::reference_body(text, h);
  QL_FUZZ_CHECK(body.size() <= text.size());
  for (std::string_view source : {text, std::string_view(body)}) {
    const auto cids = cc::cids_in(source);
    for (const auto& c : cids) {
      QL_FUZZ_CHECK(qy::mf::is_cid_text(c));
      QL_FUZZ_CHECK(source.find(c) != std::string_view::npos);
    }
  }
  (void)cc::safe_id(text);
  return 0;
}
