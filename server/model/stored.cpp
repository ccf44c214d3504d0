/*
 * Decides which kind of content a spool file holds, finds the byte range of that content and
 * compares it with the index line and the header's Witness. stored_kind chooses from the first
 * bytes and the record, and check_text passes the file to the checker for that kind; the same
 * templates serve an open file and a view in memory. A mismatch is reported in StoredCheck::fault,
 * and the range is meaningful only when that is empty. stored_text_of withholds text that fails
 * the check, while stored_content_of cuts by the same kinds without checking.
 */
#include "server/model/stored.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/model/file_text.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers {

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

// The two line feeds are part of the pattern, so a match at p ends the content at p and the
// section's markup starts at p + 2.
const std::string kSectionStart = "\n\n" + std::string(kSheafOpening);
constexpr std::string_view kSectionClosing = "&lt;/div&gt;\n";
// The section closes the file: its opening lies within this much of the end.
constexpr std::size_t kSectionTail = 64 * 1024;
constexpr std::size_t kBlock = std::size_t{1} << 20;

// The two names must differ in form, such as filename "a.cbor" with uucp_path "a.txt"; without a
// record nothing counts as a bundle.
bool is_bundle_record(const model::PasteIndex* record) {
  return record && record->filename.ends_with(".cbor") && record->uucp_path.ends_with(".txt");
}

bool is_file_record(const model::PasteIndex* record) {
  if (!record) return false;
  // The file read is the one its path names (a bundle's text form beside
  // its binary one), else its file name.
  const std::string_view path = record->uucp_path.empty() ? record->filename : record->uucp_path;
  if (path.empty()) return false;
  if (!path.ends_with(".txt")) return true;
  // An upload keeps its extension, which may be "txt"; its index line's
  // keywords are "upload" and that extension.
  return record->keywords.size() == 2 && record->keywords[0] == "upload" && record->keywords[1] == "txt";
}

// A file in memory seen through the calls FileText offers.
struct ViewText {
  std::string_view text;
  static constexpr std::size_t npos = std::string_view::npos;
  std::size_t size() const { return text.size(); }
  std::size_t find(std::string_view needle, std::size_t from = 0) const { return text.find(needle, from); }
  // Looks for the last match only: when that one lies below lowest, every other match does too.
  std::size_t rfind_from(std::string_view needle, std::size_t lowest) const {
    const std::size_t at = text.rfind(needle);
    return at != npos && at >= lowest ? at : npos;
  }
  std::string substr(std::size_t pos, std::size_t n) const { return std::string(text.substr(pos, n)); }
  bool failed() const { return false; }
};

// The digest of [begin, end) of the text, a block at a time; none when a
// read fails or stop says so.
template <class Text>
std::optional<std::string> digest_of(const Text& t, std::uint64_t begin, std::uint64_t end,
                                     const std::function<bool()>& stop) {
  qy::crypto::Sha256 h;
  for (std::uint64_t at = begin; at < end;) {
    if (stop && stop()) return std::nullopt;
    // The last block is what remains: a range of 2.5 MiB is hashed as 1 MiB, 1 MiB and 512 KiB.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end - at));
    const std::string piece = t.substr(static_cast<std::size_t>(at), n);
    // A short piece means bytes are missing, and hashing on would give the digest of something
    // else.
    if (piece.size() != n) return std::nullopt;
    h.update(piece);
    at += n;
  }
  return qy::crypto::hex_encode(h.finish());
}

// The tests run from cheap to costly: layout, then length, then digest. A cut file is thus named
// as cut, and a wrong length is found before the content is read for hashing.
template <class Text>
StoredCheck check_paste(const Text& t, const model::PasteIndex* record, const std::function<bool()>& stop) {
  StoredCheck c;
  c.kind = StoredKind::paste;
  if (t.size() == 0) {
    c.fault = "it is empty";
    return c;
  }
  const std::size_t blank = t.find("\n\n", 0);
  if (blank == Text::npos) {
    c.fault = "cut in its header";
    return c;
  }
  // Skips both line feeds: a blank line found at 300 puts the first content byte at 302.
  c.begin = blank + 2;
  const std::size_t size = t.size();
  // In a file of 1048576 bytes with a short header, an opening below 983040 is not accepted, so
  // markup quoted early in the content does not pass for the section.
  const std::size_t lowest = size > kSectionTail ? std::max<std::size_t>(blank, size - kSectionTail) : blank;
  const std::size_t opening = t.rfind_from(kSectionStart, lowest);
  // The size test comes first because the subtraction is unsigned and would wrap on a shorter
  // file.
  const bool closed = size >= kSectionClosing.size() &&
                      t.substr(size - kSectionClosing.size(), kSectionClosing.size()) == kSectionClosing;
  if (opening == Text::npos || opening + 2 < c.begin) {
    c.fault = "cut in its content";
    return c;
  }
  if (!closed) {
    c.fault = "cut in its sheaf section";
    return c;
  }
  c.end = opening;
  // The extra byte keeps the line feed that ends the last header line.
  const auto fields = read_paste_header_fields(t.substr(0, blank + 1));
  const auto witness = fields.find("Witness");
  const std::uint64_t length = c.end - c.begin;
  // For a paste the index line's size counts the content alone, without header or section.
  if (record && record->size != length) {
    c.fault = fmt::format("its content holds {} bytes, its index line says {}", length, record->size);
    return c;
  }
  auto digest = digest_of(t, c.begin, c.end, stop);
  if (!digest) {
    // digest_of returns nothing for a stop and for a failed read alike, so stop is asked again to
    // tell them apart; it must keep answering true once it has.
    c.fault = stop && stop() ? "stopped" : "cannot be read";
    return c;
  }
  // The header must carry a matching Witness; the index line's is compared as well, but only when
  // it has one.
  if (witness == fields.end() || *digest != witness->second ||
      (record && !record->witness.empty() && record->witness != *digest))
    c.fault = "its content does not hash to its witness";
  return c;
}

// Without a record there is nothing to compare, and the whole file is the range. The size is
// always compared with a record's; the digest only when hash is set and the record has a witness.
template <class Text>
StoredCheck check_file(const Text& t, const model::PasteIndex* record, bool hash, const std::function<bool()>& stop) {
  StoredCheck c;
  c.kind = StoredKind::file;
  c.end = t.size();
  if (!record) return c;
  if (record->size != t.size()) {
    c.fault = fmt::format("it holds {} bytes, its index line says {}", t.size(), record->size);
    return c;
  }
  if (!hash || record->witness.empty()) return c;
  auto digest = digest_of(t, 0, t.size(), stop);
  if (!digest) c.fault = stop && stop() ? "stopped" : "cannot be read";
  else if (*digest != record->witness) c.fault = "its bytes do not hash to its index line's witness";
  return c;
}

// Needs a record, which it reads without a null test: stored_kind answers bundle only when there
// is one. That answer rests on the record alone, so the marker line is tested here. The size is
// not compared, since the index line gives that of the CBOR form.
template <class Text>
StoredCheck check_bundle(const Text& t, std::string_view id, const model::PasteIndex* record,
                         const std::function<bool()>& stop) {
  StoredCheck c;
  c.kind = StoredKind::bundle;
  const std::string marker = "--- " + std::string(id) + " ---\n";
  if (t.size() == 0) {
    c.fault = "it is empty";
    return c;
  }
  const std::size_t blank = t.find("\n\n", 0);
  if (blank == Text::npos || t.substr(0, marker.size()) != marker) {
    c.fault = "cut in its header";
    return c;
  }
  c.begin = blank + 2;
  c.end = t.size();
  const auto fields = read_paste_header_fields(t.substr(0, blank + 1));
  const auto witness = fields.find("Witness");
  auto digest = digest_of(t, c.begin, c.end, stop);
  if (!digest) c.fault = stop && stop() ? "stopped" : "cannot be read";
  else if (witness == fields.end() || *digest != witness->second || *digest != record->witness)
    c.fault = "its content does not hash to its witness";
  return c;
}

template <class Text>
StoredCheck check_text(const Text& t, std::string_view id, const model::PasteIndex* record, bool hash,
                       const std::function<bool()>& stop) {
  const std::string head = t.substr(0, std::min<std::size_t>(t.size(), kSectionTail));
  // Tested before the kind is chosen, because a head that could not be read would be classified by
  // bytes that are not the file's.
  if (t.failed()) return {StoredKind::text, 0, 0, "cannot be read"};
  switch (stored_kind(head, id, record)) {
    case StoredKind::paste:
      return check_paste(t, record, stop);
    case StoredKind::file:
      return check_file(t, record, hash, stop);
    case StoredKind::bundle:
      return check_bundle(t, id, record, stop);
    case StoredKind::text:
      break;
  }
  StoredCheck c;
  c.end = t.size();
  // Reached for an empty file whose record has no witness; with one, stored_kind has already
  // called it a paste.
  if (t.size() == 0 && record && record->size > 0) c.fault = "it is empty";
  return c;
}

// Pastes written by earlier versions of the routes that make their own (split
// chunks, archive members, generated texts, bundles): the marker line, a
// header with a Witness but no sheaf line, an empty line, then the content,
// with a line feed after it or a "--- From archive: ... ---" line and an
// empty line before it. The reading whose bytes hash to the Witness is the
// content; none when no reading does.
std::optional<std::string> older_layout_content(std::string_view bytes, std::string_view id) {
  if (!bytes.starts_with("--- " + std::string(id) + " ---\n")) return std::nullopt;
  const std::size_t blank = bytes.find("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  const auto fields = read_paste_header_fields(bytes.substr(0, blank + 1));
  const auto witness = fields.find("Witness");
  if (witness == fields.end() || witness->second.size() != 64) return std::nullopt;
  std::string_view body = bytes.substr(blank + 2);
  // The 6 is the length of " ---\n\n", so the body then starts right after the archive line's
  // empty line.
  if (body.starts_with("--- From archive: "))
    if (const std::size_t end = body.find(" ---\n\n"); end != std::string_view::npos) body.remove_prefix(end + 6);
  // A body "abc\n" is tried as it is and then as "abc"; the Witness decides whether the last line
  // feed belongs to the content.
  for (std::string_view candidate : {body, body.ends_with('\n') ? body.substr(0, body.size() - 1) : body})
    if (qy::crypto::sha256_hex(candidate) == witness->second) return std::string(candidate);
  return std::nullopt;
}

}  // namespace

// The order of the tests matters. A bundle's text form also begins with the marker line, so its
// record is asked first. A marker with no blank line in head counts as a paste, which lets
// check_paste report the cut header.
StoredKind stored_kind(std::string_view head, std::string_view id, const model::PasteIndex* record) {
  if (is_bundle_record(record)) return StoredKind::bundle;
  const std::string marker = "--- " + std::string(id) + " ---\n";
  if (head.starts_with(marker)) {
    // An older layout without the sheaf line is read the lenient way.
    const std::size_t blank = head.find("\n\n");
    const std::string_view header = head.substr(0, blank);
    if (blank == std::string_view::npos || header.find("\nSheaf:") != std::string_view::npos)
      return StoredKind::paste;
  }
  // Comes before the rule for cut pastes, so an empty or short upload is judged by its size. Under
  // that later rule, a file of id "ab" holding just "--- a" is a paste, being the start of "--- ab
  // ---\n".
  if (is_file_record(record)) return StoredKind::file;
  // An empty or cut file of a paste that has its index line.
  if (record && marker.starts_with(head) && !record->witness.empty() && record->size > 0)
    return StoredKind::paste;
  return StoredKind::text;
}

StoredCheck check_stored_file(int fd, std::uint64_t size, std::string_view id, const model::PasteIndex* record,
                              bool hash_files, const std::function<bool()>& stop) {
  model::FileText t(fd, static_cast<std::size_t>(size));
  if (stop) t.set_stop(stop);
  StoredCheck c = check_text(t, id, record, hash_files, stop);
  // Catches a failed read that the checker itself did not turn into a fault.
  if (!c.fault && t.failed()) c.fault = stop && stop() ? "stopped" : "cannot be read";
  return c;
}

StoredCheck check_stored_bytes(std::string_view bytes, std::string_view id, const model::PasteIndex* record,
                               bool hash_files) {
  return check_text(ViewText{bytes}, id, record, hash_files, {});
}

std::optional<std::string> stored_text_of(std::string bytes, std::string_view id, const model::PasteIndex* record,
                                          const std::string& path, bool* damaged) {
  const StoredCheck c = check_stored_bytes(bytes, id, record);
  // Written on every call, so text refused below for not being UTF-8 leaves it false.
  if (damaged) *damaged = c.fault.has_value();
  if (c.fault) {
    log_stored_fault(path, *c.fault);
    return std::nullopt;
  }
  if (c.kind == StoredKind::text) {
    if (!qy::text::is_valid_utf8(bytes)) return std::nullopt;
    // Tried before the lenient reading, which trims white space: here the bytes are proven by the
    // Witness and come back exact.
    if (auto older = older_layout_content(bytes, id)) return older;
    return read_paste_content_of(std::move(bytes));
  }
  // The end is cut first, since erasing the front would shift it: with begin 302 and end 1302, the
  // resize leaves 1302 bytes and the erase 1000.
  bytes.resize(static_cast<std::size_t>(c.end));
  bytes.erase(0, static_cast<std::size_t>(c.begin));
  return bytes;
}

std::string stored_content_of(std::string_view bytes, std::string_view id, const model::PasteIndex* record) {
  switch (stored_kind(bytes.substr(0, kSectionTail), id, record)) {
    case StoredKind::file:
      return std::string(bytes);
    case StoredKind::bundle: {
      const std::size_t blank = bytes.find("\n\n");
      // A header that does not end within bytes yields empty content, not header text.
      return blank == std::string_view::npos ? std::string() : std::string(bytes.substr(blank + 2));
    }
    case StoredKind::paste: {
      const std::size_t blank = bytes.find("\n\n");
      if (blank == std::string_view::npos) return {};
      std::string_view content = bytes.substr(blank + 2);
      // When bytes is only a file's first part, the section may lie beyond it; no opening is then
      // found and everything after the header is returned. An opening at 12 with an empty line
      // before it leaves 10 bytes of content, while one in the middle of a line cuts nothing.
      const std::size_t opening = content.rfind(kSheafOpening);
      if (opening != std::string_view::npos && opening >= 2 && content.substr(opening - 2, 2) == "\n\n")
        content = content.substr(0, opening - 2);
      else if (opening == 0)
        content = {};
      return std::string(content);
    }
    case StoredKind::text:
      break;
  }
  return read_paste_content_of(std::string(bytes));
}

void log_stored_fault(const std::string& path, const std::string& fault) {
  logger().error("stored file {} does not match its index line: {}", path, fault);
}

}  // namespace quillory::handlers
