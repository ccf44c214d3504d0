// Parses a 1 MiB method argument (strings with escapes and non-ASCII text,
// numbers, nested arrays) with the kit's reader and reports the best of 20
// runs; exits 1 when it is over 10 ms.
#include <chrono>
#include <cstdio>
#include <string>

#include "plugins/common/kit/minijson.hpp"

int main() {
  std::string doc = R"({"write":true,"args":[)";
  for (int i = 0; doc.size() < (1u << 20) - 64; ++i)
    doc += R"({"n":)" + std::to_string(i) + R"(.5e3,"s":"caf\u00e9 \"x\" \u2014 na\xc3\xafve","l":[true,null,[1,2]]},)";
  doc += "]}";
  double best = 1e9;
  std::size_t items = 0;
  for (int run = 0; run < 20; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    auto v = qy::plugin::kit::Json::parse(doc);
    auto t1 = std::chrono::steady_clock::now();
    items = v.get("args").items().size();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf("minijson: %zu bytes, %zu items, best %.2f ms (target 10 ms)\n", doc.size(), items, best);
  return best <= 10.0 ? 0 : 1;
}
