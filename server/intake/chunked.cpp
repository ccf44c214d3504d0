/*
 * Stores a text made by the server as a paste and returns its id, link, witness and size. The
 * function derives a title, slug, description and n-grams from the content, fills a PasteToWrite
 * and leaves the storing to write_paste. The id and witness are known only after that write, so
 * the result is built last.
 */
#include "server/intake/chunked.hpp"

#include "lib/text/text.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/paste_writer.hpp"
#include "server/intake/tagging.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers {

namespace {

std::string paste_link(const std::string& id) {
  // Trailing slashes are dropped so the join has just one: "/q/" and id X give "/q/paste/X".
  std::string base = base_path();
  while (base.ends_with('/')) base.pop_back();
  return base + "/paste/" + id;
}

}  // namespace

std::expected<ChunkedPaste, qy::http::Response> create_chunked_paste(std::string content,
                                                                     std::vector<std::string> keywords,
                                                                     const std::string& title_in,
                                                                     const std::optional<std::string>& agent) {
  const std::string stamp = qy::text::utc_stamp_now();
  // The first source that yields something wins: the caller's title, the HTML title, a description
  // if tagging finds any tag, then "untitled".
  std::string title;
  if (!title_in.empty()) title = title_in;
  else if (auto t = tagging::extract_html_title(content)) title = *t;
  else if (!tagging::auto_tag(content).empty()) title = tagging::auto_describe(content);
  else title = "untitled";
  const std::string slug = tagging::bounded_slug(tagging::slugify(title));

  PasteToWrite paste;
  paste.stem = stamp + "_" + slug;
  paste.cid_in_name = true;
  paste.pool_copy = false;
  paste.title = title;
  // The stem and title keep "untitled", while the listed title gets the derived description
  // instead.
  paste.listed_title = title == "untitled" ? tagging::auto_describe(content) : title;
  paste.description = tagging::auto_describe(content);
  paste.keywords = std::move(keywords);
  // An empty author is what agents_page counts as unauthored.
  paste.author = author_of(agent).value_or("");
  // From the first MiB, as on the paste road: a line store of a few hundred
  // MiB would otherwise count every trigram it holds.
  paste.ngrams = tagging::extract_ngrams(qy::text::trim(derived_window(content)), 3, 10);
  // Copied, not moved, because content.size() is still read after the write.
  paste.content = content;
  auto written = write_paste(spool_dir(), paste);
  if (!written) return std::unexpected(qy::http::Response::text(500, "failed to persist paste"));

  ChunkedPaste out;
  out.id = written->id;
  out.url = paste_link(written->id);
  out.sha256 = written->witness;
  out.size = content.size();
  return out;
}

}  // namespace quillory::handlers
