// The split body resolution: any JSON body resolves to settings or a 400,
// and to content or a 400 (no paste is read: ids point into an empty
// spool); resolved settings split any text without failing.
#include <cstdlib>

#include "lib/json/value.hpp"
#include "server/archives/split_routes.hpp"
#include "server/archives/splitter.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace h = quillory::handlers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool spool_set = [] { return setenv("UUCP_SPOOL", "/nonexistent/quillory-fuzz-spool", 1) == 0; }();
  (void)spool_set;
  auto body = qy::json::parse(qy::fuzz::text(data, size));
  if (!body) return 0;
  auto s = h::resolve_split_request(*body);
  if (!s) QL_FUZZ_CHECK(s.error().status == 400);
  auto c = h::resolve_split_content(*body);
  if (!c) QL_FUZZ_CHECK(c.error().status == 400);
  if (s && c && c->size() <= 4096) {
    auto settings = *s;
    settings.chunk_size = settings.chunk_size % 64;  // keep each run small
    settings.overlap = settings.overlap % 64;
    auto chunks = quillory::splitter::split_text(*c, settings.chunk_size, settings.unit, settings.split_mode);
    auto over = quillory::splitter::apply_overlap(chunks, settings.overlap, settings.unit, settings.split_mode);
    QL_FUZZ_CHECK(over.size() == chunks.size());
  }
  return 0;
}
