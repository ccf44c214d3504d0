// What a spool file holds, read one way per kind and checked against its
// index line. Every road that serves a stored paste's text (the raw text,
// the page, duplicates, upgrades) asks here, so each serves the bytes
// that were stored or says the file is damaged, never a part of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/model/records.hpp"

namespace quillory::handlers {

// The opening of the sheaf section the paste writer puts after the
// content; every reader that cuts a paste's body finds it by this text.
inline constexpr std::string_view kSheafOpening = "&lt;div typeof=\"vunst:SheafSection";

enum class StoredKind {
  // The paste file layout this server writes: a header whose first line
  // names the file's own id and holds a "Sheaf:" line, the content, the
  // sheaf section. The content is read exactly as stored.
  paste,
  // An upload or an archive: the file is the posted bytes, no header.
  file,
  // A bundle: its index line names the CBOR form and its size; the file
  // read is the text form beside it, a header whose first line names the
  // bundle's id, then the pretty JSON to the file's end, which hashes to
  // the header's and the index line's Witness.
  bundle,
  // A text of another or older layout, read by the lenient rules
  // (read_paste_content: header skipped, trimmed); nothing to check it by.
  text,
};

// The kind of the file of paste id, from its index line (when there is
// one) and the first bytes of the file.
StoredKind stored_kind(std::string_view head, std::string_view id, const model::PasteIndex* record);

// A file checked against its index line: its kind, where the stored bytes
// lie in it, or why it does not hold them (empty or cut, a size or a
// digest that differs).
struct StoredCheck {
  StoredKind kind = StoredKind::text;
  std::uint64_t begin = 0, end = 0;
  std::optional<std::string> fault;
};

// Checks the open file fd of size bytes, the file of paste id, reading it a
// MiB at a time (a paste's content is hashed, a file's size compared): for
// a paste, its layout whole, its content's size that of its index line and
// its digest its Witness; for a file, its size and (hash_files) its digest
// those of its index line. A text of another layout is not checked (only
// an empty one whose index line says otherwise); its range is the whole
// file, which paste_content_range reads. stop, asked before each block, ends the
// check with the fault "stopped".
StoredCheck check_stored_file(int fd, std::uint64_t size, std::string_view id, const model::PasteIndex* record,
                              bool hash_files = true, const std::function<bool()>& stop = {});

// The same for a file held in memory.
StoredCheck check_stored_bytes(std::string_view bytes, std::string_view id, const model::PasteIndex* record,
                               bool hash_files = true);

// The stored text of a file held in memory, as check_stored_bytes finds it:
// a paste's content exactly, a file whole, a text by the lenient rules.
// None with the fault logged (naming path) when it does not match (and
// *damaged set), or when a text of another layout is not UTF-8.
std::optional<std::string> stored_text_of(std::string bytes, std::string_view id, const model::PasteIndex* record,
                                          const std::string& path, bool* damaged = nullptr);

// The content in bytes (a whole file or its first part), read by its
// kind's rules without a check: a paste's after its header and before its
// sheaf section (when the part holds it), a file's all of it, a text's by
// the lenient rules.
std::string stored_content_of(std::string_view bytes, std::string_view id, const model::PasteIndex* record);

// Logs, once per call, that path does not hold what its index line says.
void log_stored_fault(const std::string& path, const std::string& fault);

}  // namespace quillory::handlers
