// Router matching over a table shaped like the server's, with the
// percent-decoding of parameters. The input's first byte picks the method,
// the rest is the request target as sent.
#include <string>

#include "lib/http/router.hpp"
#include "lib/text/text.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using qy::http::Request;
using qy::http::Response;

// The label is captured by copy because the handler outlives this call. The body is the label
// followed by each parameter, so a GET of "/paste/ab" answers "paste|id=ab", which shows both the
// route taken and what it captured.
qy::http::Handler says(std::string what) {
  return [what](Request& r) {
    std::string out = what;
    for (auto& [n, v] : r.params) out += "|" + n + "=" + v;
    return Response::text(200, out);
  };
}

// Some patterns overlap on purpose of coverage: "/ipfs/download" also fits "/ipfs/{cid}". Distinct
// labels keep the two apart in the answer.
const qy::http::Router& table() {
  static const qy::http::Router r = [] {
    qy::http::Router r;
    r.get("/", says("root"));
    r.get("/paste/{id}", says("paste"));
    r.post("/paste", says("create"));
    r.get("/ipfs/download", says("download"));
    r.get("/ipfs/{cid}", says("gateway"));
    r.get("/ipfs/{cid}/{tail:.*}", says("gateway-tail"));
    r.resource("/api/tiles/{name}", {{"GET", says("one")}, {"PUT", says("publish")}, {"DELETE", says("unpublish")}});
    r.resource("/tile/{mount}/{tail:.*}", {{"GET", says("render")}, {"POST", says("render")}});
    r.get("/n/{id:[0-9]+}", says("number"));
    r.get("/headable", says("headable"), qy::http::RouteOptions{.serve_head = true});
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no method to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  // The modulus below must equal the number of entries here. A first byte of 9 gives 9 % 8 = 1,
  // which is POST.
  static const char* const methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "get", ""};
  std::string method = methods[data[0] % 8];
  std::string_view target = qy::fuzz::text(data + 1, size - 1);

  auto req = Request::with_body(method, std::string(target), "");
  auto m = table().match(req.method, req.path);
  auto res = table().handle(req);
  // Every handler in the table answers 200, so any other status must come from the match itself.
  QL_FUZZ_CHECK(res.status == (m.handler ? 200 : m.status));
  QL_FUZZ_CHECK(m.handler || m.status == 404 || m.status == 405);

  // One plain segment after "/paste/" is the id, decoded.
  std::string_view path = req.path;
  if (method == "GET" && path.starts_with("/paste/")) {
    std::string_view seg = path.substr(7);
    if (!seg.empty() && seg.find('/') == std::string_view::npos) {
      QL_FUZZ_CHECK(m.handler);
      // For "/paste/a%20b" the segment is "a%20b" and the expected body is "paste|id=a b".
      QL_FUZZ_CHECK(res.body == "paste|id=" + qy::text::percent_decode(seg));
    }
  }
  return 0;
}
