#include "server/intake/create_paste.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/outbound.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/tagging.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/index.hpp"
#include "server/model/journal.hpp"
#include "server/model/paste_block.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/persist.hpp"
#include "server/model/redact.hpp"
#include "server/model/regular_file.hpp"
#include "server/model/spool.hpp"
#include "server/model/stored.hpp"
#include "server/modes/sheaf.hpp"

namespace quillory::handlers {

std::string_view derived_window(std::string_view content) {
  if (content.size() <= kDerivedWindow) return content;
  std::size_t n = kDerivedWindow;
  while (n > 0 && (static_cast<unsigned char>(content[n]) & 0xC0) == 0x80) --n;
  return content.substr(0, n);
}

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

std::mutex qid_mu;
QidEnrichment qid_enrichment;

// The first n bytes of a text, moved back to a character boundary so that a
// keyword stays valid UTF-8.
std::string utf8_prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

bool blank(const std::optional<std::string>& s) { return !s || qy::text::trim(*s).empty(); }

// The answer of a stored or already stored paste; url and permalink never
// carry the link prefix.
qy::http::Response answer(const std::string& id, const std::string& cid,
                          const std::optional<std::string>& ipfs_cid, const std::string& witness,
                          const std::string& permalink_name, const std::string& uucp_path,
                          const std::optional<std::string>& reply_to) {
  model::Response r;
  r.id = id;
  r.cid = cid;
  r.ipfs_cid = ipfs_cid;
  r.witness = witness;
  r.url = "/paste/" + id;
  r.permalink = "/paste/" + permalink_name;
  r.uucp_path = uucp_path;
  r.reply_to = reply_to;
  return qy::http::Response::json(200, model::write_response(r));
}

// Whether the paste stored under this id can be served whole: an empty or
// cut paste file left by a crash is no stored paste (files of other kinds,
// found by their token or alias, are taken as they are). A large file is
// judged by its header and its last bytes, which is all the state reads.
// None when there is no paste file <id>.txt.
std::optional<bool> stored_whole(const std::string& spool, const std::string& id) {
  const std::string path = spool + "/" + id + ".txt";
  constexpr std::size_t kHead = 1 << 20, kTail = 64;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kHead + kTail) {
    auto head = qy::fs::read_regular_prefix(path, kHead);
    if (!head) return true;
    if (head->find("\n\n") != std::string::npos) {
      std::string tail(kTail, '\0');
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return true;
      ssize_t n = ::pread(fd, tail.data(), kTail, st.st_size - static_cast<off_t>(kTail));
      ::close(fd);
      if (n != static_cast<ssize_t>(kTail)) return true;
      return paste_file_state(*head + tail) == PasteFileState::whole;
    }
  }
  auto file = qy::fs::read_file(path);
  return !file || paste_file_state(*file) == PasteFileState::whole;
}

// Pastes this process is creating, from just before their file is linked
// until they are durable or removed again. A post that finds such a file
// for its CID waits for that outcome instead of answering for a paste that
// may not be kept. A post that is no duplicate only puts its entry in and
// takes it out; the outcome is made by the first duplicate that waits.
enum class Outcome : std::uint8_t { stored, failed, gave_up };
struct Awaited {
  bool done = false;
  Outcome outcome = Outcome::failed;
};
struct Creation {
  std::string_view path;
  Creation* prev = nullptr;
  Creation* next = nullptr;
  std::shared_ptr<Awaited> awaited;
};
struct Creations {
  std::mutex mu;
  std::condition_variable cv;
  Creation* first = nullptr;
  std::uint64_t failures = 0;  // creations ended as failed, ever

  Creation* find(std::string_view path) const {
    Creation* c = first;
    while (c && c->path != path) c = c->next;
    return c;
  }
};
Creations& creations() {
  static auto* all = new Creations();  // lives to the end
  return *all;
}

// An entry of one post; it ends as failed unless ended otherwise.
class InFlight {
 public:
  explicit InFlight(std::string_view path) {
    entry_.path = path;
    Creations& all = creations();
    std::lock_guard lock(all.mu);
    entry_.next = all.first;
    if (all.first) all.first->prev = &entry_;
    all.first = &entry_;
  }
  ~InFlight() { end(Outcome::failed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Called once the paste is durable (stored), once its file is removed
  // again (failed), or when its file was not linked after all (gave_up).
  void end(Outcome outcome) {
    if (ended_) return;
    ended_ = true;
    Creations& all = creations();
    std::lock_guard lock(all.mu);
    if (entry_.prev) entry_.prev->next = entry_.next;
    else all.first = entry_.next;
    if (entry_.next) entry_.next->prev = entry_.prev;
    if (outcome == Outcome::failed) ++all.failures;
    if (entry_.awaited) {
      entry_.awaited->done = true;
      entry_.awaited->outcome = outcome;
      all.cv.notify_all();
    }
  }

 private:
  Creation entry_;
  bool ended_ = false;
};

// The outcome of another post's creation of this paste file, waited for
// (under the lock); none when no post of this process is creating it.
std::optional<Outcome> await_creation(std::unique_lock<std::mutex>& lock, std::string_view path) {
  Creations& all = creations();
  Creation* c = all.find(path);
  if (!c) return std::nullopt;
  if (!c->awaited) c->awaited = std::make_shared<Awaited>();
  auto awaited = c->awaited;
  all.cv.wait(lock, [&] { return awaited->done; });
  return awaited->outcome;
}

// A whole paste file that no post of this process is creating counts as
// stored only once it is indexed: one without its line was left by a
// creation killed before its record was flushed, and is made durable and
// indexed first. A file changed within the last minute is left alone (a
// writer of another process may still be indexing it): not stored.
constexpr std::chrono::seconds kAdoptAfter{60};
bool indexed_or_adopted(const std::string& spool, const std::string& id) {
  if (shared_index(spool)->find(id)) return true;
  const auto a = adopt_paste_file(spool, id + ".txt", kAdoptAfter);
  return a == Adoption::indexed || a == Adoption::already_indexed;
}

// Whether id is stored as a paste of these bytes: its index line is a
// paste's (an upload, archive or bundle of the same bytes is another kind) with
// this witness, and its file holds them.
bool holds_posted(const std::string& spool, const std::string& id, const std::string& witness) {
  auto view = shared_index(spool);
  const model::PasteIndex* rec = view->find(id);
  if (!rec || rec->witness != witness) return false;
  if (const StoredKind k = stored_kind({}, id, rec); k == StoredKind::file || k == StoredKind::bundle) return false;
  auto path = model::path_inside_spool(spool, rec->uucp_path);
  auto file = model::RegularFile::open(path.value_or(spool + "/" + id + ".txt"));
  if (!file) return false;
  const StoredCheck c = check_stored_file(file->fd(), file->size(), id, rec);
  if (c.fault) log_stored_fault(path.value_or(id), *c.fault);
  return !c.fault && c.kind != StoredKind::file;
}

// A paste of these bytes in the index, for a CID whose file name found
// first is of another kind (an upload of the same bytes carries the same
// token): the newest paste record with this CID that holds them.
std::optional<std::string> indexed_paste_of(const std::string& spool, const std::string& cid,
                                            const std::string& witness, const std::string& other) {
  std::vector<std::string> ids;
  shared_index(spool)->for_each_reverse([&](const model::PasteIndex& r) {
    if (r.cid == cid && r.id != other) ids.push_back(r.id);
    return true;
  });
  for (const auto& id : ids)
    if (holds_posted(spool, id, witness)) return id;
  return std::nullopt;
}

// A paste already stored under this CID: by the token in a spool file name,
// then by the CID alias file (an alias holds one id: a few bytes). A paste
// still being created is waited for; failed: that creation failed, and the
// duplicate fails with it.
struct Found {
  std::optional<std::string> id;
  bool failed = false;
};
Found stored_paste_for(const std::string& spool, const std::string& cid, const std::string& witness) {
  Creations& all = creations();
  bool alias_may_exist = true;
  // Each new round follows a change made by another post meanwhile; past
  // these the post stores its paste itself (the link decides).
  for (int round = 0; round < 64; ++round) {
    auto known = ipfs::paste_for_cid(spool, cid);
    alias_may_exist = known.alias_may_exist;
    if (!known.id) break;
    const std::string path = spool + "/" + *known.id + ".txt";
    std::uint64_t failures = 0;
    {
      std::unique_lock lock(all.mu);
      auto outcome = await_creation(lock, path);
      if (outcome == Outcome::stored) return {known.id};
      if (outcome == Outcome::failed) return {std::nullopt, true};
      if (outcome) continue;  // that post found the name taken: look again
      failures = all.failures;
    }
    // The stem was found before that check: a creation that failed since
    // removed its file, and one that began since is seen by the check after.
    auto whole = stored_whole(spool, *known.id);
    {
      std::lock_guard lock(all.mu);
      if (all.failures != failures || all.find(path)) continue;
    }
    // No paste file: a file of another kind (an upload of these bytes), or
    // a paste file removed meanwhile; neither is this paste.
    if (whole && *whole && indexed_or_adopted(spool, *known.id) && holds_posted(spool, *known.id, witness))
      return {known.id};
    if (auto paste = indexed_paste_of(spool, cid, witness, *known.id)) return {std::move(*paste)};
    return {};
  }
  // A lookup of a missing name waits for the directory's lock, which every
  // paste being created takes: asked only when the alias may be there.
  if (!alias_may_exist) return {};
  auto alias = qy::fs::read_file(spool + "/" + cid + ".cid", 4096);
  if (!alias) return {};
  std::string id(qy::text::trim(*alias));
  if (model::valid_paste_id(id)) {
    std::unique_lock lock(all.mu);
    if (await_creation(lock, spool + "/" + id + ".txt") == Outcome::failed) return {std::nullopt, true};
  }
  if (!alias_target_exists(spool, id)) return {};
  auto whole = stored_whole(spool, id);
  if (whole && *whole && indexed_or_adopted(spool, id) && holds_posted(spool, id, witness)) return {id};
  return {};
}

// Other names for a paste whose first name is taken by another file: the
// stem with "_2" … "_9" added, so the CID token stays one "_"-piece of it.
constexpr int kNameTries = 9;
std::string nth_name(const std::string& first, int n) {
  if (n <= 1) return first;
  std::string stem = first.substr(0, first.size() - 4);
  return bound_filename(stem + "_" + std::to_string(n) + ".txt");
}

}  // namespace

bool is_qid(std::string_view t) {
  if (t.size() < 2 || t[0] != 'Q') return false;
  for (std::size_t i = 1; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

void set_qid_enrichment(QidEnrichment enrich) {
  std::lock_guard lock(qid_mu);
  qid_enrichment = std::move(enrich);
}

qy::http::Response hand_off_qid(const std::string& qid, const std::string& spool,
                                const std::optional<std::string>& agent) {
  QidEnrichment enrich;
  {
    std::lock_guard lock(qid_mu);
    enrich = qid_enrichment;
  }
  if (enrich) {
    // The enrichment asks outside services; nothing is written yet, so a
    // full outbound pool may refuse it.
    qy::http::OutboundWait outside;
    return enrich(qid, spool, agent);
  }
  return qy::http::Response::json(502, R"({"error":"wikidata: QID enrichment is not available"})");
}

std::optional<std::string> author_of(const std::optional<std::string>& agent) {
  if (!agent) return std::nullopt;
  std::string out;
  for (char c : qy::text::trim(*agent))
    if (c != '\r' && c != '\n') out += c;
  if (out.empty()) return std::nullopt;
  return out;
}

qy::http::Response create_paste_as(const model::Paste& paste, const std::string& spool,
                                   const std::optional<std::string>& agent) {
  return create_paste_as(paste, spool, agent, CreateOptions{});
}

qy::http::Response create_paste_as(const model::Paste& paste, const std::string& spool,
                                   const std::optional<std::string>& agent, CreateOptions options) {
  return create_paste_as(model::Paste(paste), spool, agent, options);
}

qy::http::Response create_paste_as(model::Paste&& paste, const std::string& spool,
                                   const std::optional<std::string>& agent, CreateOptions options) {
  // The content is held once: scrubbing reuses it when it holds no secret.
  std::string content = redact::scrub_owned(paste.content ? std::move(*paste.content) : std::string());
  paste.content.reset();
  const std::string base = base_path();

  std::string_view trimmed = qy::text::trim(content);
  if (options.qid_hand_off && is_qid(trimmed)) return hand_off_qid(std::string(trimmed), spool, agent);

  const std::string stamp = qy::text::utc_stamp_now();
  const std::string_view head = derived_window(content);
  // Above this size the paste's files are flushed directly, not copied into
  // the creation journal (which would hold them in memory twice over).
  const bool large = content.size() > kJournalledContent;

  auto tags = tagging::auto_tag(head);
  const std::string linked = tagging::auto_link_cids(head, base);
  auto page_title = tagging::extract_html_title(linked);
  const std::string summary = tagging::auto_describe(linked);
  std::vector<std::string> derived = std::move(tags);
  for (const auto& c : tagging::extract_cids(linked)) derived.push_back("cid-" + utf8_prefix(c, 16));

  std::string title;
  if (!blank(paste.title)) title = *paste.title;
  else if (page_title) title = *page_title;
  else if (!derived.empty()) title = summary;
  else title = "untitled";

  const std::string description =
      redact::scrub(!blank(paste.description) ? *paste.description : summary);
  const std::vector<std::string> keywords = tagging::unique_keywords(paste.keywords ? *paste.keywords : derived);

  auto d = qy::crypto::sha256(content);
  sheaf::Digest digest{};
  std::copy(d.begin(), d.end(), digest.begin());
  const std::string witness = qy::crypto::hex_encode(d);
  const std::string cid = ipfs::cid_from_digest(std::span<const std::uint8_t>(digest.data(), digest.size()));

  // The duplicate answer: permalink by CID, no IPFS CID, no spool path.
  // A duplicate of a paste another post is still storing shares its fate.
  auto duplicate = [&](const Found& found) {
    if (found.failed) {
      logger().error("[create_paste] the post storing paste {} failed; its duplicates fail with it", cid);
      return persist_failed();
    }
    return answer(*found.id, cid, std::nullopt, witness, cid, "", paste.reply_to);
  };
  if (auto found = stored_paste_for(spool, cid, witness); found.id || found.failed) return duplicate(found);

  std::string first_name = bound_filename(stamp + "_" + tagging::bounded_slug(tagging::slugify(title)) + ".txt");
  first_name = ipfs::stamp_cid_token(first_name, cid);

  // The blocks for the journal record: their bytes, or for a large paste
  // their CIDs only.
  journal::Record record;
  record.direct = large;
  std::vector<journal::Item> block_items;
  auto ipfs_cid = ipfs::ipfs_add_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
      [&](const qy::mf::Block& b) {
        block_items.push_back({journal::Kind::block, b.first.to_string(),
                               large ? std::string() : std::string(b.second.begin(), b.second.end())});
      });
  const std::string tarquel = tarquel::hex64(tarquel::nested_cid_of(digest));
  const auto author = author_of(agent);
  const auto section = sheaf::Section::of(content, sheaf::Encoding::raw, digest);

  PasteFileFields file;
  file.title = title;
  file.author = author;
  file.description = description;
  file.keywords = keywords;
  file.cid = cid;
  file.witness = witness;
  file.ipfs = ipfs_cid.value_or("");
  file.tarquel = tarquel;
  file.reply_to = paste.reply_to.value_or("");
  file.sheaf_header = sheaf::sheaf_header(section);
  file.sheaf_section = section.to_rdfa();
  const std::string tail = render_paste_tail(file);

  // Exclusive creation decides between two posts that chose one name: the
  // loser answers as a duplicate when the winner stored these bytes, and
  // otherwise takes the next free name.
  // The bytes are flushed with the creation journal's record below. From
  // before the link until the outcome, the post is in flight: a duplicate
  // that finds its file waits for that outcome.
  std::string name, id, path, bytes;
  std::optional<InFlight> flight;
  for (int n = 1;; ++n) {
    name = nth_name(first_name, n);
    id = name.substr(0, name.rfind(".txt"));
    path = spool + "/" + name;
    file.id = id;
    flight.emplace(path);
    // A large content is written from where it lies; a small one goes into
    // the journal record too, so it is rendered whole.
    const std::string head_bytes = render_paste_head(file);
    const std::string_view pieces[] = {head_bytes, content, tail};
    if (!large) bytes = head_bytes + content + tail;
    auto w = large ? write_new_file(path, pieces, /*flush_data=*/false)
                   : write_new_file(path, bytes, /*flush_data=*/false);
    if (w) break;
    flight->end(Outcome::gave_up);
    flight.reset();
    if (w.error().already_exists()) {
      if (auto found = stored_paste_for(spool, cid, witness); found.id || found.failed) return duplicate(found);
      if (n < kNameTries) continue;
    }
    logger().error("[create_paste] failed to write paste {}: {}", path, w.error().message);
    // A folder that takes no file is the operator's to fix: say so, without its path.
    if (::access(spool.c_str(), W_OK | X_OK) != 0)
      return persist_failed("the spool folder (UUCP_SPOOL) takes no new file: " + qy::text::last_os_error());
    return persist_failed();
  }

  paste_block::PasteBlock block;
  block.id = id;
  block.cid = cid;
  block.witness = witness;
  block.ipfs = ipfs_cid.value_or("");
  block.tarquel = tarquel;
  block.title = title;
  block.description = description;
  block.keywords = keywords;
  block.created = stamp;

  model::PasteIndex rec;
  rec.id = id;
  rec.title = title == "untitled" ? tagging::auto_describe(content) : title;
  rec.author = author.value_or("");
  rec.description = description;
  rec.keywords = keywords;
  rec.cid = cid;
  rec.witness = witness;
  rec.timestamp = stamp;
  rec.filename = name;
  rec.ngrams = tagging::extract_ngrams(head, 3, 10);
  rec.ipfs_cid = ipfs_cid;
  rec.reply_to = paste.reply_to;
  rec.size = content.size();
  rec.uucp_path = path;
  std::string line;
  model::write_paste_index(rec, line);
  line += '\n';

  // One journal record holds the paste file, its blocks and its index line;
  // the group flush that covers it is what the answer waits for.
  record.items.push_back({journal::Kind::paste_file, name, std::move(bytes)});
  for (auto& item : block_items) record.items.push_back(std::move(item));
  block_items.clear();
  // The index line is appended by commit() once the flush has ended, with
  // the other lines of its flush group.
  record.items.push_back({journal::Kind::index_line, id, std::move(line)});
  record.append_index = true;
  // A failed commit has removed the paste file again.
  auto committed = journal::commit(spool, record);
  if (!committed) {
    if (committed.error().index_append)
      logger().error("[create_paste] failed to append index {}: {}", index_path(spool), committed.error().message);
    else
      logger().error("[create_paste] failed to flush {}: {}", path, committed.error().message);
    flight->end(Outcome::failed);
    return persist_failed();
  }
  if (auto done = committed->finish(); !done) {
    logger().error("[create_paste] failed to flush {}: {}", spool, done.error());
    return persist_failed();
  }
  flight->end(Outcome::stored);

  // The copy to the block pool runs after the answer, from a bounded queue:
  // a pool that hangs never slows a paste.
  block.body = std::move(content);
  paste_block::copier().submit(std::move(block));
  // The answer names the file relative to the spool: where the server keeps
  // its data is not the caller's business.
  return answer(id, cid, ipfs_cid, witness, id, name, paste.reply_to);
}

qy::http::Response create_paste_inner(const model::Paste& paste) {
  return create_paste_as(paste, spool_dir(), std::nullopt);
}

}  // namespace quillory::handlers
