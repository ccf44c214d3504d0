// Tar entries (ustar, GNU and pax) through libarchive, fed from a pull
// source so that the caller decides what decodes the stream and where it
// stops. Long names and extended headers are applied to the entry that
// follows them; warnings (such as a name that the "C" locale cannot show)
// are not errors, and names come back as their raw bytes. One thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct archive;

namespace qy::archive {

// The next piece of the stream (it must stay valid until the next call),
// an empty piece at its end, or an error text.
using TarSource = std::function<std::expected<std::string_view, std::string>()>;

struct TarHead {
  std::optional<std::string> path;  // none when the reader has no name
  bool is_dir = false;
  bool is_link = false;     // a symbolic or hard link
  bool is_special = false;  // a device, FIFO or socket
  std::uint64_t size = 0;
};

class TarReader {
 public:
  explicit TarReader(TarSource source);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Starts reading; an error when the reader cannot begin.
  std::expected<void, std::string> open();
  // The next entry's head; false at the end of the archive.
  std::expected<bool, std::string> next(TarHead& head);
  // Up to n bytes of the current entry's data; 0 at its end.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t n);

 private:
  static long read_cb(struct ::archive*, void* self, const void** buffer);
  std::string error_text() const;
  TarSource source_;
  struct ::archive* a_ = nullptr;
  std::string source_error_;
};

}  // namespace qy::archive
