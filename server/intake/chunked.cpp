#include "server/intake/chunked.hpp"

#include <unistd.h>

#include "lib/fs/fs.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/tagging.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"
#include "server/modes/sheaf.hpp"

namespace quillory::handlers {

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

using qy::text::join;

std::string paste_link(const std::string& id) {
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
  std::string title;
  if (!title_in.empty()) title = title_in;
  else if (auto t = tagging::extract_html_title(content)) title = *t;
  else if (!tagging::auto_tag(content).empty()) title = tagging::auto_describe(content);
  else title = "untitled";
  const std::string slug = tagging::bounded_slug(tagging::slugify(title));
  const std::string spool = spool_dir();

  auto d = qy::crypto::sha256(content);
  sheaf::Digest digest{};
  std::copy(d.begin(), d.end(), digest.begin());
  const std::string witness = qy::crypto::hex_encode(d);
  const std::string cid = ipfs::cid_from_digest(d);
  const std::string stored = ipfs::stamp_cid_token(stamp + "_" + slug + ".txt", cid);
  const std::string id = stored.substr(0, stored.rfind(".txt"));
  const std::string path = spool + "/" + stored;

  const auto section = sheaf::Section::of(content, sheaf::Encoding::raw, digest);
  // Header values never carry a line end, so nothing can add a header line.
  const std::string head = "--- " + header_value(id) + " ---\nTitle: " + header_value(title) + "\nKeywords: " +
                           header_value(join(keywords, ", ")) + "\nCID: " + cid + "\nWitness: " + witness +
                           "\nIPFS: \nTARQUEL: " + tarquel::hex64(tarquel::nested_cid_of(digest)) + "\nReply-To: \n" +
                           sheaf::sheaf_header(section) + "\n\n";
  const std::string tail = "\n\n" + section.to_rdfa() + "\n";
  // Written from where the content lies: a large text is not copied.
  const std::string_view pieces[] = {head, content, tail};
  auto w = store_spool_file(path, std::span<const std::string_view>(pieces));
  if (!w) {
    logger().error("[create_chunked_paste] failed to write paste {}: {}", path, w.error().message);
    return std::unexpected(qy::http::Response::text(500, "failed to persist paste"));
  }
  const bool created = *w;

  model::PasteIndex rec;
  rec.id = id;
  rec.author = author_of(agent).value_or("");
  rec.title = title == "untitled" ? tagging::auto_describe(content) : title;
  rec.description = tagging::auto_describe(content);
  rec.keywords = std::move(keywords);
  rec.cid = cid;
  rec.witness = witness;
  rec.timestamp = stamp;
  rec.filename = stored;
  // From the first MiB, as on the paste road: a line store of a few hundred
  // MiB would otherwise count every trigram it holds.
  rec.ngrams = tagging::extract_ngrams(qy::text::trim(derived_window(content)), 3, 10);
  rec.uucp_path = path;
  rec.size = content.size();
  // The file is flushed; its directory entry and its index line follow,
  // each durable, before anything answers 200 for it.
  if (auto d = index_durable_file(spool, rec); !d) {
    logger().error("[create_chunked_paste] failed to index {}: {}", path, d.error());
    // A paste answered as not stored must not be found later.
    if (created && ::unlink(path.c_str()) == 0) (void)qy::fs::sync_dir(spool);
    return std::unexpected(qy::http::Response::text(500, "failed to persist paste"));
  }

  ChunkedPaste out;
  out.id = id;
  out.url = paste_link(id);
  out.sha256 = witness;
  out.size = content.size();
  return out;
}

}  // namespace quillory::handlers
