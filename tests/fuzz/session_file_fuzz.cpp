// Session files read in pieces: any bytes on disk scan to an outline or are
// refused; an outline's texts read back whole and as escaped pieces, and
// where the whole-file reader also takes the bytes, both agree on every
// entry. The file lives in memory (memfd), reached by its /proc path.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "lib/json/writer.hpp"
#include "server/archives/session_file.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace store = quillory::archive_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("session", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) {
      ::close(fd);
      return 0;
    }
    at += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto outline = store::scan_session_file(path);
  if (outline) {
    const auto whole = quillory::archive::read_archive_result(qy::fuzz::text(data, size));
    for (std::size_t i = 0; i < outline->entries.size(); ++i) {
      const auto& e = outline->entries[i];
      auto text = store::read_content(*outline, i);
      QL_FUZZ_CHECK(text.has_value());
      QL_FUZZ_CHECK(text->has_value() == e.has_content);
      if (!e.has_content) continue;
      QL_FUZZ_CHECK((*text)->size() == e.content_bytes);
      auto reader = store::ContentReader::open(*outline, i);
      QL_FUZZ_CHECK(reader.has_value());
      std::string escaped;
      QL_FUZZ_CHECK(reader->pieces([&](std::string_view p) {
        escaped.append(p);
        return true;
      }));
      std::string quoted;
      qy::json::append_quoted(quoted, **text);
      QL_FUZZ_CHECK("\"" + escaped + "\"" == quoted);
      if (whole && i < whole->entries.size()) {
        QL_FUZZ_CHECK(whole->entries[i].path == e.path);
        QL_FUZZ_CHECK(whole->entries[i].content == **text);
      }
    }
  }
  ::close(fd);
  return 0;
}
