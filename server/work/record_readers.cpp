/*
 * Reads single JSON texts into index lines, decisions, tile references and the posts attached to
 * tasks. Each type has a member table that says which members must be there, and each read
 * function passes its text to that table and gives back the record or an error text. The tables
 * are built at first use and kept, so later calls only look them up.
 */
#include "server/work/record_readers.hpp"

#include "lib/json/record.hpp"

namespace j = qy::json;

namespace quillory::priority {

// Only id has to be there. The scan fills the gaps itself: without a filename it takes the id with
// ".txt", without a title the id.
const j::Record<IndexLine>& index_line_record() {
  static const j::Record<IndexLine> r{"IndexLine",
                                      {
                                          j::required("id", &IndexLine::id),
                                          j::optional("cid", &IndexLine::cid),
                                          j::optional("title", &IndexLine::title),
                                          j::optional("filename", &IndexLine::filename),
                                          j::optional("timestamp", &IndexLine::timestamp),
                                      },
                                      j::ArrayForm::fill};
  return r;
}

// reviewer, note and at may be missing; a line without id or decision does not read.
const j::Record<Decision>& decision_record() {
  static const j::Record<Decision> r{"Decision",
                                     {
                                         j::required("id", &Decision::id),
                                         j::required("decision", &Decision::decision),
                                         j::optional("reviewer", &Decision::reviewer),
                                         j::optional("note", &Decision::note),
                                         j::optional("at", &Decision::at),
                                     },
                                     j::ArrayForm::fill};
  return r;
}

// No member is optional: a tile reference that lacks one of these is refused whole.
const j::Record<TileRef>& tile_ref_record() {
  static const j::Record<TileRef> r{"TileRef",
                                    {
                                        j::required("name", &TileRef::name),
                                        j::required("provider", &TileRef::provider),
                                        j::required("detail", &TileRef::detail),
                                    },
                                    j::ArrayForm::fill};
  return r;
}

// Callers test the result and drop a line that fails, as scan_now, index_of and indexed do, so one
// bad line does not end their pass.
std::expected<IndexLine, std::string> read_index_line(std::string_view text) {
  return index_line_record().read(text);
}
std::expected<Decision, std::string> read_decision(std::string_view text) { return decision_record().read(text); }
std::expected<TileRef, std::string> read_tile_ref(std::string_view text) { return tile_ref_record().read(text); }

}  // namespace quillory::priority

namespace quillory::task_attachments {

// A post may lack its cid and nothing else.
const j::Record<Post>& post_record() {
  static const j::Record<Post> r{"Post",
                                 {
                                     j::required("id", &Post::id),
                                     j::required("title", &Post::title),
                                     j::optional("cid", &Post::cid),
                                     j::required("reason", &Post::reason),
                                 },
                                 j::ArrayForm::fill};
  return r;
}

// The elements of posts are read with Post's own table, so a change of the required members there
// also changes which tasks read. status and priority fall back to their defaults when missing.
const j::Record<TaskPosts>& task_posts_record() {
  static const j::Record<TaskPosts> r{"TaskPosts",
                                      {
                                          j::required("slug", &TaskPosts::slug),
                                          j::required("title", &TaskPosts::title),
                                          j::with_default("status", &TaskPosts::status),
                                          j::with_default("priority", &TaskPosts::priority),
                                          j::required("posts", &TaskPosts::posts, post_record()),
                                      },
                                      j::ArrayForm::fill};
  return r;
}

std::expected<Post, std::string> read_post(std::string_view text) { return post_record().read(text); }
std::expected<TaskPosts, std::string> read_task_posts(std::string_view text) {
  return task_posts_record().read(text);
}

}  // namespace quillory::task_attachments
