/*
 * Reads tar entries through libarchive's streaming interface. open registers the formats and
 * starts the reader, each next moves to an entry and fills its head, and read then takes data from
 * that entry. Whenever libarchive wants input it calls read_cb, which pulls one piece from
 * source_; a failure there is stored, and error_text prefers it to libarchive's own message.
 */
#include "lib/archive/tar_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace qy::archive {

TarReader::TarReader(TarSource source) : source_(std::move(source)) {}

TarReader::~TarReader() {
  if (a_) archive_read_free(a_);
}

long TarReader::read_cb(struct ::archive* a, void* self, const void** buffer) {
  auto* r = static_cast<TarReader*>(self);
  auto piece = r->source_();
  if (!piece) {
    r->source_error_ = piece.error();
    // To libarchive a return of 0 is the end of the stream, so a failure must be -1 with the error
    // set on the handle.
    archive_set_error(a, EIO, "%s", r->source_error_.c_str());
    return -1;
  }
  *buffer = piece->data();
  return static_cast<long>(piece->size());
}

std::string TarReader::error_text() const {
  if (!source_error_.empty()) return source_error_;
  const char* e = a_ ? archive_error_string(a_) : nullptr;
  return e ? e : "unknown tar reader error";
}

std::expected<void, std::string> TarReader::open() {
  a_ = archive_read_new();
  if (!a_) return std::unexpected("cannot start the tar reader");
  archive_read_support_format_tar(a_);
  archive_read_support_format_gnutar(a_);
  // No decompression filter is enabled: the source has to deliver plain tar bytes.
  archive_read_support_filter_none(a_);
  // libarchive keeps this pointer for its callbacks, so the object must stay at one address.
  if (archive_read_open(a_, this, nullptr, &TarReader::read_cb, nullptr) != ARCHIVE_OK)
    return std::unexpected(error_text());
  return {};
}

std::expected<bool, std::string> TarReader::next(TarHead& head) {
  struct archive_entry* e = nullptr;
  const int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return false;
  // A warning (a name the locale cannot convert) still gives the entry.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(error_text());
  const char* p = archive_entry_pathname(e);
  head.path = p ? std::optional<std::string>(p) : std::nullopt;
  const auto type = archive_entry_filetype(e);
  head.is_dir = type == AE_IFDIR;
  // A hard link is known by its target, not by its file type.
  head.is_link = type == AE_IFLNK || archive_entry_hardlink(e) != nullptr;
  head.is_special = !head.is_dir && !head.is_link && type != AE_IFREG;
  const la_int64_t size = archive_entry_size(e);
  // An unset or negative size becomes 0.
  head.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return true;
}

std::expected<std::size_t, std::string> TarReader::read(char* buf, std::size_t n) {
  const la_ssize_t got = archive_read_data(a_, buf, n);
  if (got < 0) return std::unexpected(error_text());
  return static_cast<std::size_t>(got);
}

}  // namespace qy::archive
