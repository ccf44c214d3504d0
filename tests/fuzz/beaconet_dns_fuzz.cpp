// mDNS packets from the link: the decoder refuses or decodes; what it
// decodes encodes again (unless it no longer fits 9,000 bytes) into a
// packet that decodes to the same counts, and a query is answered without
// fault.
#include "plugins/beaconet/dns.hpp"
#include "plugins/beaconet/mdns.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dns = beaconet::dns;
  auto m = dns::decode(qy::fuzz::text(data, size));
  if (!m) return 0;
  if (auto again = dns::encode(*m)) {
    auto back = dns::decode(*again);
    QL_FUZZ_CHECK(back);
    QL_FUZZ_CHECK(back->questions.size() == m->questions.size());
    QL_FUZZ_CHECK(back->answers.size() + back->additional.size() == m->answers.size() + m->additional.size());
  }
  static const beaconet::ServiceInfo owned = [] {
    auto a = beaconet::Announcement::create("_ipfs-gw._tcp", "gw", "box", 8080, {{"path", "/"}});
    return *a->service_info({{10, 9, 0, 1}});
  }();
  (void)beaconet::answers_for(*m, {owned});
  return 0;
}
