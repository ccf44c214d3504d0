/*
 * Turns the paste records to and from text by way of one member table per type. Each table pairs a
 * member's name in the text with a struct field and says whether it must be present; the public
 * functions only pick a table and call its reader or writer. Reading and writing a type therefore
 * share the same names, and a new member needs both a struct field and a table entry. The tables
 * are built on first use and never change afterwards, which lets threads share them.
 */
#include "server/model/records.hpp"

#include "lib/json/record.hpp"

namespace quillory::model {

namespace {

namespace j = qy::json;

// Every member is optional, so a submission such as {} is no error here and gives a Paste with all
// six fields unset. Code that needs content or a cid has to test for it after reading.
const j::Record<Paste>& paste_record() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together, and does not depend on the order in which other globals start up.
  static const j::Record<Paste> r{"Paste",
                                  {
                                      j::optional("content", &Paste::content),
                                      j::optional("cid", &Paste::cid),
                                      j::optional("title", &Paste::title),
                                      j::optional("description", &Paste::description),
                                      j::optional("keywords", &Paste::keywords),
                                      j::optional("reply_to", &Paste::reply_to),
                                  },
                                  j::ArrayForm::exact};
  return r;
}

// Only id must be present. The plain fields fall back to a default, so a line holding just an id
// still reads, while the std::optional fields keep "absent" apart from "empty". Choose the entry
// kind to match the field's type when adding one.
const j::Record<PasteIndex>& index_record() {
  static const j::Record<PasteIndex> r{"PasteIndex",
                                       {
                                           j::required("id", &PasteIndex::id),
                                           j::with_default("title", &PasteIndex::title),
                                           j::with_default("author", &PasteIndex::author),
                                           j::with_default("client", &PasteIndex::client),
                                           j::with_default("user_agent", &PasteIndex::user_agent),
                                           j::optional("description", &PasteIndex::description),
                                           j::with_default("keywords", &PasteIndex::keywords),
                                           j::with_default("cid", &PasteIndex::cid),
                                           j::with_default("witness", &PasteIndex::witness),
                                           j::with_default("timestamp", &PasteIndex::timestamp),
                                           j::with_default("filename", &PasteIndex::filename),
                                           j::with_default("ngrams", &PasteIndex::ngrams),
                                           j::optional("ipfs_cid", &PasteIndex::ipfs_cid),
                                           j::optional("reply_to", &PasteIndex::reply_to),
                                           j::with_default("size", &PasteIndex::size),
                                           j::with_default("uucp_path", &PasteIndex::uucp_path),
                                           j::optional("root", &PasteIndex::root),
                                       },
                                       j::ArrayForm::prefix};
  return r;
}

// Used for writing only. The two std::optional fields, ipfs_cid and reply_to, are the ones
// declared optional.
const j::Record<Response>& response_record() {
  static const j::Record<Response> r{"Response",
                                     {
                                         j::required("id", &Response::id),
                                         j::required("cid", &Response::cid),
                                         j::optional("ipfs_cid", &Response::ipfs_cid),
                                         j::required("witness", &Response::witness),
                                         j::required("url", &Response::url),
                                         j::required("permalink", &Response::permalink),
                                         j::required("uucp_path", &Response::uucp_path),
                                         j::optional("reply_to", &Response::reply_to),
                                     }};
  return r;
}

// A thread post reaches clients as a generic object, whose members come out
// sorted by name; declaring them in that order writes the same bytes
// without a detour through a generic value.
const j::Record<ThreadPost>& thread_post_record() {
  // This order differs from the struct's on purpose. Put a new member in its place by name,
  // comparing letter by letter: "depth" precedes "description" because p sorts before s, and
  // "timestamp" precedes "title" because m sorts before t.
  static const j::Record<ThreadPost> r{"ThreadPost",
                                       {
                                           j::required("content_excerpt", &ThreadPost::content_excerpt),
                                           j::required("depth", &ThreadPost::depth),
                                           j::optional("description", &ThreadPost::description),
                                           j::required("id", &ThreadPost::id),
                                           j::optional("reply_to", &ThreadPost::reply_to),
                                           j::required("size", &ThreadPost::size),
                                           j::required("timestamp", &ThreadPost::timestamp),
                                           j::required("title", &ThreadPost::title),
                                           j::required("url", &ThreadPost::url),
                                       }};
  return r;
}

}  // namespace

std::expected<Paste, std::string> read_paste_json(std::string_view text) {
  return paste_record().read(text);
}

// Shares the table with the JSON reader, so a form uses the same field names.
std::expected<Paste, std::string> read_paste_form(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  return paste_record().read_form(pairs);
}

std::expected<Paste, std::string> read_paste_form(std::string_view body) {
  return paste_record().read_query(body);
}

std::string write_paste(const Paste& p) { return paste_record().write(p); }

// Reads the shape only: id and uucp_path come back as the line has them, not yet tested by
// valid_paste_id or path_inside_spool.
std::expected<PasteIndex, std::string> read_paste_index(std::string_view text) {
  return index_record().read(text);
}

std::string write_paste_index(const PasteIndex& r) { return index_record().write(r); }
// Writes through the caller's string instead of returning a new one, with the same table and so
// the same members.
void write_paste_index(const PasteIndex& r, std::string& out) { index_record().write(r, out); }

std::string write_response(const Response& r) { return response_record().write(r); }

std::string write_thread_post(const ThreadPost& p) { return thread_post_record().write(p); }
// The list goes through the table of the single post, so a post has the same members in the same
// order either way.
std::string write_thread_posts(const std::vector<ThreadPost>& posts) {
  return thread_post_record().write_list(posts);
}

}  // namespace quillory::model
