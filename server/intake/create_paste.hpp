// The one road of a new text paste: scrub, derive title, description and
// keywords, hash (witness and CID), answer an already stored paste instead
// of storing it twice, store the block, create the paste file exclusively
// with its header and sheaf lines, copy it to the block pool, append one
// index line. Every route and feature that makes a text paste calls
// create_paste_as and passes its answer back unchanged.
//
// Thread-safety: safe from any worker thread; the spool is written without
// a lock (exclusive creation decides between two writers of one file) and
// the index append takes the index lock for its one line only. A post whose
// paste another post is still storing waits for that post's outcome.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/response.hpp"
#include "server/model/records.hpp"

namespace quillory::handlers {

// Stores (or finds) the paste and answers 200 with the Response record, 500
// {"error":"failed to persist paste"}, or what the QID enrichment answers
// for a content that is only a QID.
qy::http::Response create_paste_as(const model::Paste& paste, const std::string& spool,
                                   const std::optional<std::string>& agent);

// The same road for a text that is a message, not a request: a content that
// is only a QID ("Q42" typed in a chat) is stored as it is instead of going
// to the QID hand-off.
struct CreateOptions {
  bool qid_hand_off = true;
};
qy::http::Response create_paste_as(const model::Paste& paste, const std::string& spool,
                                   const std::optional<std::string>& agent, CreateOptions options);
// The same for a paste the caller gives up: its content is stored without
// being copied (a large post is held once, not once per step).
qy::http::Response create_paste_as(model::Paste&& paste, const std::string& spool,
                                   const std::optional<std::string>& agent, CreateOptions options = {});

// Tags, the HTML title, the automatic description, the CIDs named and the
// n-grams of the index line are derived from the first kDerivedWindow bytes
// of the content (cut back to a character boundary); the content itself is
// stored, hashed and added whole.
inline constexpr std::size_t kDerivedWindow = std::size_t{1} << 20;
// That part of a content: its first kDerivedWindow bytes, cut back to a
// character boundary.
std::string_view derived_window(std::string_view content);
// A paste whose content is larger has its files flushed directly instead
// of being copied into the creation journal.
inline constexpr std::size_t kJournalledContent = std::size_t{4} << 20;

// create_paste_as in the spool of spool_dir(), with no author.
qy::http::Response create_paste_inner(const model::Paste& paste);

// The QID hand-off: a content that is, once trimmed, "Q" and digits only.
bool is_qid(std::string_view trimmed);

// The enrichment a bare QID goes to. The enrichment feature installs its
// handler at start-up (it creates the enriched paste through
// create_paste_as itself, in the caller's spool and with the caller as
// author); until one is installed a QID is answered 502
// {"error":"wikidata: QID enrichment is not available"}.
using QidEnrichment = std::function<qy::http::Response(
    const std::string& qid, const std::string& spool, const std::optional<std::string>& agent)>;
void set_qid_enrichment(QidEnrichment enrich);
qy::http::Response hand_off_qid(const std::string& qid, const std::string& spool,
                                const std::optional<std::string>& agent);

// The paste author of an agent name: trimmed, CR and LF removed; none
// when nothing is left.
std::optional<std::string> author_of(const std::optional<std::string>& agent);

}  // namespace quillory::handlers
