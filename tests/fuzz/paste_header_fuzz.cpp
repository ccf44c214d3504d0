// The paste file's header block: reading any text, and writing fields that
// come from outside (title, author, description, keywords) so that each
// reads back as its own line and none can add a field or move the body.
#include <string>
#include <vector>

#include "lib/text/text.hpp"
#include "server/model/spool.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace h = quillory::handlers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  (void)h::read_paste_header_fields(text);
  QL_FUZZ_CHECK(h::paste_body(text).size() <= text.size());

  // NUL separates title, author, description, keywords and content.
  std::vector<std::string> parts(5);
  std::size_t at = 0;
  for (char c : text) {
    if (c == '\0' && at + 1 < parts.size()) ++at;
    else parts[at] += c;
  }
  h::PasteFileFields f;
  f.id = "20240101_000000_fuzz";
  f.title = parts[0];
  f.author = parts[1];
  f.description = parts[2];
  if (!parts[3].empty()) f.keywords = {parts[3], "k2"};
  f.cid = "bafkreid";
  f.witness = "w";
  f.tarquel = "0x0000000000000000";
  f.sheaf_header = "Sheaf: none";
  f.content = parts[4];
  std::string file = h::render_paste_file(f);

  auto fields = h::read_paste_header_fields(file);
  auto value = [](const std::string& v) { return std::string(qy::text::trim(h::header_value(v))); };
  QL_FUZZ_CHECK(fields["Title"] == value(f.title));
  QL_FUZZ_CHECK(fields["Description"] == value(f.description));
  if (!f.author->empty()) QL_FUZZ_CHECK(fields["Author"] == value(*f.author));
  QL_FUZZ_CHECK(fields["CID"] == "bafkreid");
  QL_FUZZ_CHECK(fields["Sheaf"] == "none");
  QL_FUZZ_CHECK(h::paste_body(file) == f.content + "\n\n\n");
  return 0;
}
