// Session files read and written in pieces. A session file is the session
// record as pretty JSON (archive::write_archive_result); what stays in
// memory of it is its outline: every entry's path, size and kind, and where
// in the file the entry's text lies, never the text itself. The text is read
// from the file when a route needs it.
//
// The reader takes what read_archive_result takes (the six keys in any
// order or the array of six values, repeats refused, other keys skipped,
// entries as objects or arrays of four), valid UTF-8 only.
// Everything here is safe from any thread; outlines are immutable values.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/fs.hpp"
#include "server/archives/extract.hpp"

namespace quillory::archive_store {

struct EntryOutline {
  std::string path;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool has_content = false;
  bool is_text = false;             // archive::is_text of the whole entry
  std::uint64_t content_bytes = 0;  // the text's length in bytes
  // The text's JSON string (quotation marks included) in the session file.
  std::uint64_t at = 0, length = 0;
};

struct Outline {
  std::string file;           // the session file the offsets belong to
  qy::fs::FileStamp stamp;    // of that file when it was read or written
  std::string filename, title, description;
  std::vector<EntryOutline> entries;
  std::uint64_t total_size = 0;
  std::uint64_t entry_count = 0;
  std::uint64_t footprint = 0;  // bytes the outline takes in memory, about
};

// Reads the outline of a session file; the error names what is wrong.
std::expected<Outline, std::string> scan_session_file(const std::string& path);

// Writes the record to path as write_archive_result(record, true) gives it,
// in pieces (a temporary name, flushed, then renamed over path). `admit`
// is asked with the file's size before the rename: false leaves nothing
// behind and gives the error "not admitted". The outline of what was
// written, or the I/O error.
std::expected<Outline, std::string> write_session_file(const std::string& path, const archive::ArchiveResult& record,
                                                       const std::function<bool(std::uint64_t)>& admit = {});

// The text of entry i read from the outline's file: none when the entry has
// none; an error when the file is gone or no longer the one outlined.
std::expected<std::optional<std::string>, std::string> read_content(const Outline& o, std::size_t i);

// A session file opened for one entry's text, checked to be the outlined
// one; pieces() then hands over the text JSON-escaped (no quotation marks),
// a piece at a time, until `out` returns false. Owns its descriptor.
class ContentReader {
 public:
  static std::expected<ContentReader, std::string> open(const Outline& o, std::size_t i);
  ContentReader(ContentReader&& other) noexcept;
  ContentReader& operator=(ContentReader&&) = delete;
  ~ContentReader();
  // False when the file could not be read to the text's end or out stopped.
  bool pieces(const std::function<bool(std::string_view escaped)>& out);

 private:
  ContentReader(int fd, std::uint64_t at, std::uint64_t length) : fd_(fd), at_(at), length_(length) {}
  int fd_ = -1;
  std::uint64_t at_ = 0, length_ = 0;
};

}  // namespace quillory::archive_store
