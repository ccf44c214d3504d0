// Record reading, from JSON text and from URL-encoded forms, over a record
// that holds every member kind: what reads must write out and read back
// equal, in both the compact and the indented form.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/record.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace qy::json;

enum class Colour { red, green, blue };
// Shared by colour and maybe_colour, so both fields take the same spelling: the text "Green"
// stands for Colour::green. The static local is built on first use and keeps the returned
// reference valid until exit.
const Variants<Colour>& colour_names() {
  static const Variants<Colour> v{{"Red", Colour::red}, {"Green", Colour::green}, {"Blue", Colour::blue}};
  return v;
}

// Sample compares its Inner values through this defaulted equality, so a tag lost or reordered in
// a round trip fails the check there.
struct Inner {
  std::string id;
  std::vector<std::string> tags;
  bool operator==(const Inner&) const = default;
};
const Record<Inner>& inner_record() {
  static const Record<Inner> r{"Inner", {required("id", &Inner::id), with_default("tags", &Inner::tags)},
                               ArrayForm::prefix};
  return r;
}

// The defaulted equality covers every field. A field added here needs an entry in sample_record()
// too: without one no input could fill it, and the comparison would pass without testing it.
struct Sample {
  std::string name;
  bool flag = false;
  // The record supplies 7 when the key is absent, not this 0, so an omitted count can be told
  // apart from a given zero.
  std::uint64_t count = 0;
  std::int64_t delta = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<std::uint64_t> sizes;
  std::map<std::string, std::string> labels;
  std::pair<std::string, std::int64_t> pair;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  Colour colour = Colour::red;
  std::optional<Colour> maybe_colour;
  nlohmann::json extra;
  bool operator==(const Sample&) const = default;
};

// Member order and kinds are fixed once, on the first call. The nested entries reuse
// inner_record() and colour_names(), both static locals as well.
const Record<Sample>& sample_record() {
  static const Record<Sample> r{"Sample",
                                {
                                    required("name", &Sample::name),
                                    with_default("flag", &Sample::flag),
                                    with_default("count", &Sample::count, 7),
                                    with_default("delta", &Sample::delta),
                                    with_default("ratio", &Sample::ratio),
                                    optional("note", &Sample::note),
                                    with_default("sizes", &Sample::sizes),
                                    with_default("labels", &Sample::labels),
                                    with_default("pair", &Sample::pair),
                                    optional("inner", &Sample::inner, inner_record()),
                                    with_default("list", &Sample::list, inner_record()),
                                    with_default("colour", &Sample::colour, colour_names()),
                                    optional("maybe_colour", &Sample::maybe_colour, colour_names()),
                                    with_default("extra", &Sample::extra),
                                },
                                ArrayForm::prefix};
  return r;
}

// Compares values rather than text, once per style. A NaN ratio would fail even against an
// identical copy, since NaN never equals itself.
void round_trip(const Sample& s) {
  // A form may give "inf" or "NaN" for a number; JSON has no such value and
  // writes null, which reads back as no number at all.
  if (!std::isfinite(s.ratio)) return;
  for (Style style : {Style::compact, Style::pretty}) {
    std::string text = sample_record().write(s, style);
    auto back = sample_record().read(text);
    QL_FUZZ_CHECK(back.has_value());
    QL_FUZZ_CHECK(*back == s);
  }
}

}  // namespace

// The same bytes go to three readers in turn, and a refusal by one does not stop the next. Only
// the first reader's error text is checked for being non-empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  if (auto s = sample_record().read(text)) round_trip(*s);
  else QL_FUZZ_CHECK(!s.error().empty());
  // Each element must survive the round trip alone, written as a single record rather than as part
  // of a list.
  if (auto list = sample_record().read_list(text))
    for (const auto& s : *list) round_trip(s);
  if (auto s = sample_record().read_query(text)) round_trip(*s);
  return 0;
}
