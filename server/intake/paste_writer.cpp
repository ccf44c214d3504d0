/*
 * Stores one paste as a file and lists it in the spool's index. The content is hashed once, and
 * its CID, witness and sheaf section all come from that digest. The part after the content is
 * rendered once, while the head is rendered anew for each name tried, since it holds the id. The
 * index line is written only after the file is stored, and a newly created file is removed again
 * if indexing fails.
 */
#include "server/intake/paste_writer.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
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

// Counts the bare stem as the first try, so the last name tried ends in "_99".
constexpr int kNameTries = 99;

}  // namespace

std::expected<WrittenPaste, std::string> write_paste(const std::string& spool, const PasteToWrite& paste) {
  const std::string_view content = paste.content;
  const auto d = qy::crypto::sha256(content);
  sheaf::Digest digest{};
  std::copy(d.begin(), d.end(), digest.begin());
  WrittenPaste out;
  out.witness = qy::crypto::hex_encode(d);
  out.cid = ipfs::cid_from_digest(std::span<const std::uint8_t>(digest.data(), digest.size()));
  // Without a pool copy ipfs_cid stays unset: the file's field becomes an empty string, while the
  // index record keeps the unset optional.
  if (paste.pool_copy)
    out.ipfs_cid = ipfs::ipfs_add_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  const auto section = sheaf::Section::of(content, sheaf::Encoding::raw, digest);

  PasteFileFields file;
  file.title = paste.title;
  if (!paste.author.empty()) file.author = paste.author;
  file.description = paste.description;
  file.keywords = paste.keywords;
  file.cid = out.cid;
  file.witness = out.witness;
  file.ipfs = out.ipfs_cid.value_or("");
  file.tarquel = tarquel::hex64(tarquel::nested_cid_of(digest));
  file.sheaf_header = sheaf::sheaf_header(section);
  file.sheaf_section = section.to_rdfa();
  // Rendered before any id is set, so the tail must not come to depend on file.id.
  const std::string tail = render_paste_tail(file);

  for (int n = 1; n <= kNameTries; ++n) {
    // A stem "log" gives "log.txt", then "log_2.txt". The id is the name less its last four
    // characters, so whatever shapes the name must leave ".txt" at its end.
    std::string name = bound_filename((n == 1 ? paste.stem : fmt::format("{}_{}", paste.stem, n)) + ".txt");
    if (paste.cid_in_name) name = ipfs::stamp_cid_token(name, out.cid);
    const std::string id = name.substr(0, name.size() - 4);
    const std::string path = spool + "/" + name;
    file.id = id;
    const std::string head = render_paste_head(file);
    const std::string_view pieces[] = {head, content, tail};
    auto stored = store_spool_file(path, std::span<const std::string_view>(pieces));
    // On the last try a taken name is no longer skipped but falls through to be logged and
    // returned as an error.
    if (!stored && stored.error().already_exists() && n < kNameTries) continue;  // other bytes hold the name
    if (!stored) {
      logger().error("[paste_writer] failed to write paste {}: {}", path, stored.error().message);
      return std::unexpected(stored.error().message);
    }
    // The same bytes under this name: the same paste, indexed once.
    if (*stored || shared_index(spool)->find(id) == nullptr) {
      // Reached for a new file, or for an existing one with the same bytes that the index does not
      // know, as when an earlier run stopped between file and index line. A paste already listed
      // keeps its first line and timestamp.
      model::PasteIndex r;
      r.id = id;
      r.title = paste.listed_title.value_or(paste.title);
      r.author = paste.author;
      r.description = paste.description;
      r.keywords = paste.keywords;
      r.cid = out.cid;
      r.witness = out.witness;
      r.timestamp = qy::text::utc_stamp_now();
      r.filename = name;
      // A given value is used even if empty; trigrams are worked out only when none was passed.
      r.ngrams = paste.ngrams ? *paste.ngrams
                              : tagging::extract_ngrams(paste.title + " " + qy::text::join(paste.keywords, " "), 3, 10);
      r.ipfs_cid = out.ipfs_cid;
      // Counts the content alone, without the head and tail around it in the file.
      r.size = content.size();
      r.uucp_path = path;
      // The file is flushed; its directory entry and its index line follow,
      // each durable, before anything answers for it.
      if (auto w = index_durable_file(spool, r); !w) {
        // Only a file created by this call is removed; one that was there before stays.
        logger().error("[paste_writer] failed to index {}: {}", path, w.error());
        // A paste answered as not stored must not be found later.
        if (*stored && ::unlink(path.c_str()) == 0) (void)qy::fs::sync_dir(spool);
        return std::unexpected(w.error());
      }
    }
    out.id = id;
    return out;
  }
  return std::unexpected("no free name");
}

}  // namespace quillory::handlers
