// The composition analysis over a stand-in catalogue: any text gives a
// report whose counts match its lists, whose verdict matches its errors,
// and which converts to JSON.
#include "tessoran/compose/analysis.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace compose = tessoran::compose;

namespace {

class StandIn final : public compose::Catalogue {
 public:
  std::vector<std::string> names() const override { return {"git", "wiki"}; }
  std::optional<std::string> render(std::string_view name, const compose::TileCall& call) const override {
    if (call.text.size() % 2) return std::nullopt;
    return "<p>" + std::string(name) + "</p>";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qy::fuzz::text(data, size);
  const compose::Report r = compose::analyse_with(text, "p", "/b", StandIn{});
  QL_FUZZ_CHECK(r.counts.tiles == r.tiles.size() && r.counts.nix == r.nix.size());
  QL_FUZZ_CHECK(r.counts.rust == r.rust.size() && r.counts.vendor == r.vendor.size());
  QL_FUZZ_CHECK(r.counts.diagnostics == r.diagnostics.size());
  QL_FUZZ_CHECK(r.ok == (r.counts.errors == 0));
  QL_FUZZ_CHECK(!r.fragment.empty());
  // No generated path leaves its tree: no empty, "." or ".." component.
  for (const auto& a : r.artifacts) {
    std::string_view rest = a.path;
    for (;;) {
      const std::size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      QL_FUZZ_CHECK(!part.empty() && part != "." && part != "..");
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  const auto j = compose::report_json(r);
  QL_FUZZ_CHECK(j.is_object() && !j.contains("error"));
  return 0;
}
