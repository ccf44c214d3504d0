// The spool: the directory of paste files, CID alias files and index.jsonl.
// Spool resolution (UUCP_SPOOL, read at every call), bounded file names,
// exclusive creation of spool files, the paste file layout (writing and
// reading its header, body and content), alias resolution and existence
// checks. No locks: exclusive creation decides between two writers of one
// file. Every function is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::handlers {

// UUCP_SPOOL, or the default spool when it is unset, empty or not UTF-8.
std::string spool_dir();
inline constexpr std::string_view default_spool = "/mnt/data1/spool/uucp/pastebin";

// An I/O failure: the errno value (0 when none applies) and its text.
struct IoError {
  int code = 0;
  std::string message;
  bool already_exists() const;
};

// At most 240 bytes: a longer name is cut at a character boundary at or
// below 236 bytes and ".txt" appended.
std::string bound_filename(std::string_view name);

// Creates path exclusively (0666 before umask) with all bytes: they are
// written and flushed in an unnamed file and linked into place, so the
// file appears whole or not at all and never overwrites. A path holding NUL
// is refused. The new directory entry is made durable by sync_spool. With
// flush_data false the bytes are not flushed either: the creation journal
// holds them (journal.hpp).
std::expected<void, IoError> write_new_file(const std::string& path, std::string_view bytes,
                                            bool flush_data = true);
// The same with the bytes given as pieces in order.
std::expected<void, IoError> write_new_file(const std::string& path, std::span<const std::string_view> pieces,
                                            bool flush_data = true);

// write_new_file that also succeeds when the same bytes are already there
// (true: this call created the file), and waits (50 x 2 ms) while a writer
// of an earlier version may still be filling them in.
std::expected<bool, IoError> store_spool_file(const std::string& path, std::string_view bytes);
// The same with the bytes given as pieces in order.
std::expected<bool, IoError> store_spool_file(const std::string& path, std::span<const std::string_view> pieces);
// The same with the bytes [begin, begin + size) of the open file fd, copied
// a MiB at a time.
std::expected<bool, IoError> store_spool_file(const std::string& path, int fd, std::uint64_t begin,
                                              std::uint64_t size);

// Makes the spool's new entries and index appends durable (fsync of the
// directory, fdatasync of index.jsonl). Concurrent callers share one flush.
std::expected<void, std::string> sync_spool(const std::string& spool);

// What a spool file holds as a paste file: empty; cut (a paste-file header
// that never ended, or a paste with its sheaf header whose closing section
// is missing: a crash while an earlier version wrote it); or whole (any
// other file, so files of other layouts count as whole).
enum class PasteFileState { empty, cut, whole };
PasteFileState paste_file_state(std::string_view bytes);

// A paste file of this layout without an index line (its creation was
// killed before its record was flushed) is made durable and indexed before
// anyone counts it as stored: the file flushed, then the spool directory,
// then its index line appended and flushed. Only a whole file whose first
// line names its own id and whose content hashes to its Witness is taken
// (refused: nothing done); min_age spares a file changed more recently than
// that, which a writer of another process may still be indexing.
enum class Adoption { indexed, already_indexed, refused, failed };
Adoption adopt_paste_file(const std::string& spool, const std::string& name, std::chrono::seconds min_age = {});

// Start-up repair of the spool: the creation journals no live process holds
// are replayed (journal.hpp), temporaries older than an hour or of a
// process that has ended are removed, the index lines that do not read are
// counted, each indexed file that is empty or shorter than its index line
// says is named (one stat per file),
// and paste files ("*.txt") without an index line that are empty or cut are
// moved to "{spool}/.orphans/". A whole paste file without an index line is
// adopted (adopt_paste_file); other complete files stay. Then the spool
// directory and the index are flushed.
// Archive uploads ("{name}" beside "{name}.meta") without an index line for
// "{name}" (or its id) go there too, meta file and all.
// Each thing done is logged in a line of its own.
struct SpoolRepair {
  std::vector<std::string> temporaries_removed;  // names
  std::vector<std::string> moved;  // names moved aside
  std::size_t journal_records = 0;  // records replayed
  std::vector<std::string> recreated;  // files the replay wrote anew
  std::vector<std::string> index_restored;  // ids whose index line it appended
  std::vector<std::string> indexed;  // paste files adopted (names)
  std::vector<std::string> damaged;  // indexed files empty or shorter than their index line says (paths)
  std::size_t index_lines_ignored = 0;  // index lines that do not read
  std::uint64_t journal_bytes_ignored = 0;  // of journal records cut short or damaged
};
SpoolRepair repair_spool(const std::string& spool);

// The values of a paste file's header, in file order. Header values are
// written with CR, LF and other C0 controls replaced by a space, so no
// value can add a header line or move the body.
struct PasteFileFields {
  std::string id;
  std::string title;
  std::optional<std::string> author;  // the line is left out when absent or empty
  std::string description;
  std::vector<std::string> keywords;
  std::string cid;
  std::string witness;
  std::string ipfs;          // empty when the block store gave none
  std::string tarquel;       // "0x" + 16 hex digits
  std::string reply_to;      // empty when none
  std::string sheaf_header;  // the whole "Sheaf: ..." line, without line end
  std::string content;
  std::string sheaf_section;  // escaped RDFa text
};
std::string render_paste_file(const PasteFileFields& fields);
// The file as three pieces, so that a large content is written from where
// it lies: render_paste_head (the header block and its blank line), then
// the content, then render_paste_tail (the sheaf section and its line
// ends). fields.content is not read.
std::string render_paste_head(const PasteFileFields& fields);
std::string render_paste_tail(const PasteFileFields& fields);

// A header value with every C0 control (CR and LF included) made a space.
std::string header_value(std::string_view value);

// Label -> value of the header block (up to the first blank line).
std::map<std::string, std::string> read_paste_header_fields(std::string_view text);
// The text after the header block.
std::string paste_body(std::string_view text);
// A paste body (or a whole paste file) cut at the annotation section
// intake stores after the content (the sheaf section, only where it starts
// a line): the content as it was posted, without the line end or empty
// line before the section, and the section's stored text (already escaped
// markup; empty when there is none). Both view `text`.
struct SheafCut {
  std::string_view content;
  std::string_view section;
};
SheafCut cut_sheaf_section(std::string_view text);
// What a header-sensitive card reads of the text it is handed (the stored
// file, from the plug-in route): the body without the stored header block
// (only when the text starts with the "--- name ---" marker line) and
// without the trailing sheaf section and the empty line before it. Other
// text comes back as it is.
std::string card_text(std::string_view content);
// The paste content of a file: no header, no sheaf section, trimmed.
std::optional<std::string> read_paste_content(const std::string& path);
// The same of a file's text already read (not checked for UTF-8).
std::string read_paste_content_of(std::string text);
// Where the content of a paste file lies, as read_paste_content gives it
// (no header, no sheaf section, white space off both ends): the bytes
// [begin, end) of the open file, found by reading it in pieces. None when
// the file is not UTF-8 or cannot be read.
struct ContentRange {
  std::uint64_t begin = 0, end = 0;
};
// stop, when given, is asked before each block is read: true ends the reading
// with no range (a reader whose client has gone).
std::optional<ContentRange> paste_content_range(int fd, std::uint64_t size, std::function<bool()> stop = {});
// The first limit bytes of a file (the header block of a paste file lies
// there), cut at a character boundary; none when it is not a regular file,
// cannot be read, or those bytes are not UTF-8.
std::optional<std::string> read_file_head(const std::string& path, std::size_t limit);
// The first bytes of a paste file's content, for readers that need only a
// bounded part of it (words, excerpts, exports): at most limit bytes, cut
// at a character boundary. A file within limit plus 64 KiB (room for the
// header) is read whole, and its content is what read_paste_content gives
// (cut to limit); of a larger file only that much is read, and the end of
// its content (the sheaf section intake writes last) is looked for in its
// last 64 KiB only. cut: the content goes on past text. None when the file
// is not a regular file, cannot be read, or the part read is not UTF-8.
struct ContentPrefix {
  std::string text;
  bool cut = false;
  std::uint64_t file_size = 0;
};
std::optional<ContentPrefix> read_paste_content_prefix(const std::string& path, std::size_t limit);
// The content of a paste by id or CID, in the spool of spool_dir().
std::optional<std::string> read_paste_content_by_id(std::string_view id);
// The same, reading no paste file larger than max_file_bytes (too_large
// then, before the file is read when its size shows it).
enum class ContentRead { missing, found, too_large };
struct PasteContent {
  ContentRead status = ContentRead::missing;
  std::string text;
};
PasteContent read_paste_content_capped(std::string_view id, std::uint64_t max_file_bytes);
// read_paste_content of the file at path, reading none larger than
// max_file_bytes (too_large, before it is read when its size shows it).
PasteContent read_paste_content_at(const std::string& path, std::uint64_t max_file_bytes);
// The file read_paste_content_capped reads for id (an alias or CID resolved:
// the index record's file inside the spool, else spool/<id>.txt) and its
// size, when it is a regular file; for a route to size its work before it
// reads the paste.
struct PasteFile {
  std::string path;
  std::uint64_t size = 0;
};
std::optional<PasteFile> paste_file_of(std::string_view id);

// The paste id an id or CID stands for: through the CID token in file names,
// then spool/<id>.cid, else the id itself. Alias contents that are not
// valid paste ids are ignored.
std::string resolve_cid_alias(const std::string& spool, std::string_view id);
bool alias_target_exists(const std::string& spool, std::string_view id);

std::string sha256_hex(std::string_view bytes);
std::string format_size(std::uint64_t n);

}  // namespace quillory::handlers

namespace quillory::rename {
// The spool directory (the same setting as handlers::spool_dir).
std::string default_uucp_dir();
}  // namespace quillory::rename

namespace quillory::storage {
// spool/<name>.txt whole, header included; none when unreadable, larger
// than max_bytes, or when name is not a valid paste id.
std::optional<std::string> load_content(std::string_view name, std::uint64_t max_bytes = UINT64_MAX);
}  // namespace quillory::storage
