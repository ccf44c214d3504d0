/*
 * Reads JSON text into the program's request, file and state structs, returning either the filled
 * struct or an error string. Each reader delegates to a j::Record, a table that pairs JSON keys
 * with struct members and says which are required, optional or defaulted. The tables are
 * function-local statics, built on first use and then shared by later calls. Adding a field to a
 * body therefore means adding the member and its table entry together.
 */
#include "server/model/bodies.hpp"

#include "lib/json/record.hpp"

namespace j = qy::json;

namespace quillory::ostrevo {

// No field is required, so "{}" is an acceptable body. The key is spelled as a string apart from
// the member pointer: renaming the member leaves the JSON format alone, while changing the string
// breaks existing senders.
std::expected<TagBody, std::string> read_tag_body(std::string_view text) {
  static const j::Record<TagBody> r{"TagBody", {j::with_default("dry_run", &TagBody::dry_run)},
                                    j::ArrayForm::prefix};
  return r.read(text);
}

std::expected<RecordBody, std::string> read_record_body(std::string_view text) {
  // The default handed over is true, so a body that leaves out "record" reads as record = true; a
  // sender has to write false to turn it off.
  static const j::Record<RecordBody> r{"RecordBody", {j::with_default("record", &RecordBody::record, true)},
                                       j::ArrayForm::prefix};
  return r.read(text);
}

std::expected<EnrichBody, std::string> read_enrich_body(std::string_view text) {
  // The two flags default in opposite directions, dry_run to false and record to true. A body of
  // "{}" thus reads as a real run that records, with neither dir nor limit given.
  static const j::Record<EnrichBody> r{"EnrichBody",
                                       {
                                           j::optional("dir", &EnrichBody::dir),
                                           j::with_default("dry_run", &EnrichBody::dry_run, false),
                                           j::with_default("record", &EnrichBody::record, true),
                                           j::optional("limit", &EnrichBody::limit),
                                       },
                                       j::ArrayForm::prefix};
  return r.read(text);
}

}  // namespace quillory::ostrevo

namespace quillory::model {

std::expected<ReportBug, std::string> read_report_bug(std::string_view text) {
  // Both fields are optional, so a report with neither title nor description still parses. A
  // caller that needs one of them has to check for it after reading.
  static const j::Record<ReportBug> r{"ReportBug",
                                      {
                                          j::optional("title", &ReportBug::title),
                                          j::optional("description", &ReportBug::description),
                                      },
                                      j::ArrayForm::exact};
  return r.read(text);
}

std::expected<BatchImportRequest, std::string> read_batch_import_request(std::string_view text) {
  // Only "cids" is required. This function adds no check of its own to what the record does, so
  // rules about the contents of the list belong to the caller.
  static const j::Record<BatchImportRequest> r{"BatchImportRequest",
                                               {
                                                   j::required("cids", &BatchImportRequest::cids),
                                                   j::optional("title", &BatchImportRequest::title),
                                                   j::optional("description", &BatchImportRequest::description),
                                               },
                                               j::ArrayForm::exact};
  return r.read(text);
}

// Maps just id and title, both with defaults, so an entry lacking either still reads. No other
// member of IndexEntry is filled from the text, and the result should not be treated as a full
// entry.
std::expected<IndexEntry, std::string> read_index_entry_brief(std::string_view text) {
  static const j::Record<IndexEntry> r{"IndexEntry",
                                       {
                                           j::with_default("id", &IndexEntry::id),
                                           j::with_default("title", &IndexEntry::title),
                                       },
                                       j::ArrayForm::prefix};
  return r.read(text);
}

}  // namespace quillory::model

namespace quillory::handlers {

std::expected<TaskAttachmentRequest, std::string> read_task_attachment_request(std::string_view text) {
  using R = TaskAttachmentRequest;
  // Three fields must be present: task_id, title and tags. The three ways of pointing at content,
  // paste_id, cid and ipfs_cid, are each optional and nothing here ties them together, so a
  // request may carry none or several.
  static const j::Record<R> r{"TaskAttachmentRequest",
                              {
                                  j::required("task_id", &R::task_id),
                                  j::optional("paste_id", &R::paste_id),
                                  j::optional("cid", &R::cid),
                                  j::optional("ipfs_cid", &R::ipfs_cid),
                                  j::required("title", &R::title),
                                  j::optional("description", &R::description),
                                  j::required("tags", &R::tags),
                              },
                              j::ArrayForm::exact};
  return r.read(text);
}

}  // namespace quillory::handlers

namespace quillory::ports::handlers {

std::expected<AssignRequest, std::string> read_assign_request(std::string_view text) {
  // The body {"kind":"task","id":"task-1"}, which the address page prints in its sample command,
  // is complete, since note is optional. Leaving out kind or id makes the read fail.
  static const j::Record<AssignRequest> r{"AssignRequest",
                                          {
                                              j::required("kind", &AssignRequest::kind),
                                              j::required("id", &AssignRequest::id),
                                              j::optional("note", &AssignRequest::note),
                                          },
                                          j::ArrayForm::prefix};
  return r.read(text);
}

}  // namespace quillory::ports::handlers

namespace quillory::ports {

// Nothing is required, so a route that names just an upstream still reads. The alloc value is what
// the tile code compares with allocation names, which makes its exact spelling matter.
std::expected<Route, std::string> read_route(std::string_view text) {
  static const j::Record<Route> r{"Route",
                                  {
                                      j::with_default("alloc", &Route::alloc),
                                      j::with_default("upstream", &Route::upstream),
                                      j::optional("note", &Route::note),
                                  },
                                  j::ArrayForm::prefix};
  return r.read(text);
}

}  // namespace quillory::ports

namespace quillory::plugins::shmem {

namespace {
// Holds the one table behind both readers below, so a block read singly and a block read from a
// listing obey the same rules. Building it inside the function avoids depending on the order in
// which static objects of different source files are initialised.
const j::Record<BlockEntry>& block_entry_record() {
  static const j::Record<BlockEntry> r{"BlockEntry",
                                       {
                                           j::required("cid", &BlockEntry::cid),
                                           j::required("path", &BlockEntry::path),
                                           j::required("description", &BlockEntry::description),
                                           j::required("size", &BlockEntry::size),
                                       },
                                       j::ArrayForm::exact};
  return r;
}
}  // namespace

std::expected<BlockEntry, std::string> read_block_entry(std::string_view text) {
  return block_entry_record().read(text);
}
// Expects a list of entries, each described by the same record that read_block_entry uses, and
// gives back either the whole vector or one error string.
std::expected<std::vector<BlockEntry>, std::string> read_block_listing(std::string_view text) {
  return block_entry_record().read_list(text);
}

}  // namespace quillory::plugins::shmem

namespace quillory::surface {

std::expected<SessionsFile, std::string> read_sessions_file(std::string_view text) {
  // This table must be declared before the one for the file, which takes it as the description of
  // each session. Being static too, it is built first and destroyed last, so it outlives the table
  // that uses it.
  static const j::Record<SessionRow> row{"SessionRow",
                                         {
                                             j::with_default("target", &SessionRow::target),
                                             j::with_default("path", &SessionRow::path),
                                             j::with_default("branch", &SessionRow::branch),
                                             j::with_default("agent", &SessionRow::agent),
                                         },
                                         j::ArrayForm::prefix};
  // Both top-level fields have defaults, and so do the fields of a row. A file without "sessions"
  // and a row with only some of its keys are therefore both readable.
  static const j::Record<SessionsFile> r{"SessionsFile",
                                         {
                                             j::with_default("captured_at", &SessionsFile::captured_at),
                                             j::with_default("sessions", &SessionsFile::sessions, row),
                                         },
                                         j::ArrayForm::prefix};
  return r.read(text);
}

}  // namespace quillory::surface

namespace quillory::archive {

// Has external linkage, unlike the block entry table, so other code can read or nest archive
// entries with the same rules. The reference stays valid because the record is static.
const j::Record<ArchiveEntry>& archive_entry_record() {
  // Read through an intermediate record; its errors carry that name.
  static const j::Record<ArchiveEntry> r{"Helper",
                                         {
                                             j::required("path", &ArchiveEntry::path),
                                             j::required("size", &ArchiveEntry::size),
                                             j::required("is_dir", &ArchiveEntry::is_dir),
                                             j::optional("content", &ArchiveEntry::content),
                                         },
                                         j::ArrayForm::exact};
  return r;
}

// Path, size and is_dir must be present, while content may be left out. A failure here is reported
// under the name "Helper", not "ArchiveEntry".
std::expected<ArchiveEntry, std::string> read_archive_entry(std::string_view text) {
  return archive_entry_record().read(text);
}

}  // namespace quillory::archive

namespace quillory::room_control {

std::expected<StateTop, std::string> read_state_top(std::string_view text) {
  // The record's name is "State" although the struct is StateTop, and as the name is what errors
  // carry, changing it changes the messages. All three fields have defaults, so a state file
  // lacking some of them still reads.
  static const j::Record<StateTop> r{"State",
                                     {
                                         j::with_default("rooms", &StateTop::rooms),
                                         j::with_default("pastes", &StateTop::pastes),
                                         j::with_default("seq", &StateTop::seq),
                                     },
                                     j::ArrayForm::prefix};
  return r.read(text);
}

}  // namespace quillory::room_control
