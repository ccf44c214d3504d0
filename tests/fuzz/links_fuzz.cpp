// Code links found in paste text, and the stored links records: extraction
// never fails and keeps its lists free of duplicates, the body of a file is
// a tail of it, and whatever the record reader takes writes out and reads
// back to the same text.
#include <set>
#include <string>

#include "lib/json/record.hpp"
#include "server/work/links.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory::priority;
  const std::string_view text = qy::fuzz::text(data, size);

  const std::string_view body = body_of(text);
  QL_FUZZ_CHECK(text.ends_with(body));

  const Links l = extract(text);
  std::set<std::string> cids, names;
  for (const auto& i : l.ipfs) QL_FUZZ_CHECK(cids.insert(i.cid).second);
  for (const auto& t : l.tiles) QL_FUZZ_CHECK(names.insert(t.name).second && !t.name.empty());
  for (const auto& g : l.github) QL_FUZZ_CHECK(g.repo.find('/') != std::string::npos);
  QL_FUZZ_CHECK(l.priority() <= 100);

  auto v = read_links(text);
  if (v) {
    const std::string out = write_links(*v);
    auto back = read_links(out);
    QL_FUZZ_CHECK(back.has_value() && write_links(*back) == out);
  }
  return 0;
}
