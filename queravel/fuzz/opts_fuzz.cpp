// The option parser never fails on any argument string but with one of its
// texts, and its lookups agree with what it parsed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "queravel/base/opts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto o = queravel::opts::Opts::parse(text);
  if (!o) {
    const auto& e = o.error();
    if (!e.starts_with("bad JSON arguments: ") && !e.starts_with("unexpected argument: ") &&
        e != "JSON arguments must be an object")
      std::abort();
    return 0;
  }
  for (const auto& [k, v] : o->words()) {
    if (k.find('-') != std::string::npos) std::abort();
    if (o->text(k) != v || !o->flag(k)) std::abort();
    o->num(k);
  }
  for (auto k : {"date", "limit", "workers", "rerender", "no_fetch"}) {
    o->text(k);
    o->num(k);
    o->flag(k);
  }
  return 0;
}
