/*
 * Finds the CIDs in a paste's body and tells for each which paste carries it and whether its block
 * is held locally. resolve_in turns the target into a paste id, body_range fixes the part of the
 * file between header and sheaf section, and CidScanner reads that part window by window. Each CID
 * found goes through linked_paste, which asks the spool files first and the Catalogue last.
 * Catalogues are shared per spool behind a mutex, while the scanner and the windows belong to one
 * call. A target is checked with safe_id before a path is built from it.
 */
#include "server/cids/refs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/file_text.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/regular_file.hpp"
#include "server/model/spool.hpp"
#include "server/modes/sheaf.hpp"

namespace quillory::cid_collection {

namespace {

bool splits_ascii(unsigned char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case '*': case ',': case '/': case ';': case '<':
    case '>': case '[': case '\\': case ']': case '`': case '{': case '|': case '}':
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return true;
    default:
      return false;
  }
}

// Such a character inside a token stays and makes the whole token fail the CID check, so "Qm...?x"
// yields nothing while "Qm...?" yields the CID.
bool strips(char c) { return c == '.' || c == ':' || c == '!' || c == '?' || c == '#' || c == '@'; }

std::string_view strip_ends(std::string_view t) {
  while (!t.empty() && strips(t.front())) t.remove_prefix(1);
  while (!t.empty() && strips(t.back())) t.remove_suffix(1);
  return t;
}

// Paste files are never links: a link planted in the spool must not make a
// resolution read another file. FIFOs and devices are never opened for
// reading (O_NONBLOCK, then a regular-file check).
std::optional<std::string> read_regular(const std::string& path, std::size_t cap) {
  // One byte more than the cap is asked for, so an oversized file shows itself: with a cap of
  // 4096, a file of 4096 bytes is returned and one of 4097 is refused rather than cut short.
  auto got = qy::fs::read_regular_prefix(path, cap + 1);
  if (!got || got->size() > cap) return std::nullopt;
  return std::move(*got);
}

// lstat looks at the name itself, so a symbolic link fails the check even when it points to a
// regular file.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

constexpr std::size_t kPasteFileCap = std::size_t{1} << 30;
// References are read a window at a time; the header from the file's head.
constexpr std::size_t kRefWindow = std::size_t{1} << 20;
constexpr std::size_t kRefHeadWindow = 64 * 1024;
constexpr std::size_t kAliasCap = 4096;

// The paste id an alias file spool/<name>.cid names, when that paste's file
// exists. The name must stand directly in the spool.
std::optional<std::string> alias_target(const std::string& spool, std::string_view name) {
  // The name may be a target or a token out of a paste body, so it is checked before it becomes
  // part of a path.
  if (!model::direct_spool_name(std::string(name) + ".cid") || name.find('/') != std::string_view::npos)
    return std::nullopt;
  auto content = read_regular(spool + "/" + std::string(name) + ".cid", kAliasCap);
  if (!content) return std::nullopt;
  // The trimmed view points into the temporary utf8_lossy result; copying it into a string in the
  // same statement keeps it valid.
  const std::string id(qy::text::trim(qy::text::utf8_lossy(*content)));
  if (!safe_id(id) || !regular_file(spool + "/" + id + ".txt")) return std::nullopt;
  return id;
}

// An id that fails safe_id counts as no match, which lets the callers go on to the alias file and
// the catalogue.
std::optional<std::string> token_paste(const std::string& spool, std::string_view cid) {
  auto id = ipfs::paste_id_for_cid(spool, cid);
  if (id && !safe_id(*id)) return std::nullopt;
  return id;
}

// The record is built on first use and then shared; C++ makes the initialisation of a local static
// thread-safe. It holds member pointers, so renaming a field of Ref leaves the JSON key as it is.
const qy::json::Record<Ref>& ref_record() {
  static const qy::json::Record<Ref> r{"Ref",
                                       {
                                           qy::json::required("cid", &Ref::cid),
                                           qy::json::optional("paste_id", &Ref::paste_id),
                                           qy::json::optional("title", &Ref::title),
                                           qy::json::required("available", &Ref::available),
                                       }};
  return r;
}

const qy::json::Record<Resolution>& resolution_record() {
  static const qy::json::Record<Resolution> r{"Resolution",
                                              {
                                                  qy::json::required("paste_id", &Resolution::paste_id),
                                                  qy::json::optional("ipfs_cid", &Resolution::ipfs_cid),
                                                  qy::json::required("refs", &Resolution::refs, ref_record()),
                                                  qy::json::required("linked", &Resolution::linked),
                                                  qy::json::required("available", &Resolution::available),
                                              }};
  return r;
}

}  // namespace

// The cheap length and prefix tests come first, so ordinary words never reach the full CID check.
// The set insert then decides whether the CID is new, which keeps found_ in order of first
// occurrence.
void CidScanner::token(std::string_view raw) {
  const std::string_view t = strip_ends(raw);
  if (t.size() < qy::mf::kMinCidV1Text) return;
  if (!t.starts_with("Qm") && !t.starts_with("ba") && !t.starts_with("z")) return;
  if (t.size() > qy::mf::kMaxStrictCidText || !qy::mf::is_cid_text(t)) return;
  if (seen_.insert(std::string(t)).second) found_.emplace_back(t);
}

void CidScanner::feed(std::string_view text, bool last) {
  std::size_t start = 0, pos = 0;
  // Closes the token that ends at a split, in one of three ways: drop the tail of an over-long
  // token, join the piece to what earlier pieces left in carry_, or take it straight from the
  // text. If one piece ends in "baf" and the next begins "ybei... ", carry_ holds "baf" and the
  // CID is tested whole.
  auto end_token = [&](std::string_view piece) {
    if (skipping_) {
      skipping_ = false;
    } else if (!carry_.empty()) {
      carry_.append(piece);
      token(carry_);
    } else if (!piece.empty()) {
      token(piece);
    }
    carry_.clear();
  };
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    std::size_t next = pos + 1;
    bool split;
    if (c < 0x80) {
      split = splits_ascii(c);
    } else {
      // A byte of 0x80 or more starts a longer character; next_code_point moves next past it, so
      // the scan steps by characters and a Unicode space is dropped in full.
      next = pos;
      split = qy::text::is_unicode_space(qy::text::next_code_point(text, next));
    }
    if (split) {
      end_token(text.substr(start, pos - start));
      start = next;
    }
    pos = next;
  }
  const std::string_view rest = text.substr(start);
  // The last piece closes the open token even without a split after it. A feed that never passes
  // last leaves a CID at the very end of the text in carry_, unreported.
  if (last) {
    end_token(rest);
  } else if (!skipping_) {
    // A token this long cannot strip down to a CID but by a run of
    // punctuation nobody writes: it is passed over, not held.
    if (carry_.size() + rest.size() > kMaxToken) {
      carry_.clear();
      // From here the rest of the token is ignored, over several pieces if need be, until
      // end_token meets the next split and clears the flag.
      skipping_ = true;
    } else {
      carry_.append(rest);
    }
  }
}

std::vector<std::string> CidScanner::take() {
  // seen_ is kept, so a CID handed out once is not reported again by a later take. The clear puts
  // the moved-from vector into a known state.
  std::vector<std::string> out = std::move(found_);
  found_.clear();
  return out;
}

std::vector<std::string> cids_in(std::string_view text) {
  CidScanner scan;
  scan.feed(text, true);
  return scan.take();
}

// Walks the text line by line; the first line must be the dashed one, and the first blank line
// after it ends the header. For "--- x ---", "Title: A", a blank line and a body, length is 10 + 9
// + 1 = 20, the offset at which the body starts.
Header parse_header(std::string_view text) {
  Header h;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // pos moves past the line feed and any carriage returns trimmed from line, so length stays a
    // true byte offset in files with CRLF endings.
    pos = end;
    if (first) {
      first = false;
      // The shortest line accepted is "--- ---", seven bytes whose single space serves both tests.
      // Anything else means no header, and length stays 0.
      if (!line.starts_with("--- ") || !line.ends_with(" ---") || line.size() < 7) return Header{};
      continue;
    }
    if (qy::text::trim(line).empty()) {
      h.length = pos;
      return h;
    }
    // The first colon divides key from value, so a value may hold colons itself. Lines without one
    // and unknown keys are passed over, and a repeated key replaces the earlier value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = qy::text::trim(line.substr(0, colon));
    const std::string value(qy::text::trim(line.substr(colon + 1)));
    if (key == "Title") h.title = value;
    else if (key == "Description") h.description = value;
    else if (key == "CID") h.cid = value;
    else if (key == "Witness") h.witness = value;
    else if (key == "IPFS") h.ipfs = value;
    else if (key == "Reply-To") h.reply_to = value;
    else if (key == "Keywords") {
      h.keywords.clear();
      std::string_view rest = value;
      for (;;) {
        const std::size_t comma = rest.find(',');
        // Without a comma, substr takes all that is left, which makes this the last piece. Empty
        // pieces are dropped: "a, ,b" gives "a" and "b".
        const std::string_view piece = qy::text::trim(rest.substr(0, comma));
        if (!piece.empty()) h.keywords.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // first is still set only for an empty text. A header that meets no blank line takes the whole
  // text and leaves no body.
  if (first) return Header{};
  h.length = text.size();
  return h;
}

bool safe_id(std::string_view id) { return model::valid_paste_id(id); }

std::optional<std::string> own_ipfs_cid(const Header& h) {
  // The header value is free text from the file, so it counts as a CID only if all of it parses as
  // one.
  if (h.ipfs.empty() || !qy::mf::is_cid_text(h.ipfs)) return std::nullopt;
  return h.ipfs;
}

std::string reference_body(std::string_view text, const Header& h) {
  if (h.length > text.size()) return {};
  if (h.length < text.size() && (static_cast<unsigned char>(text[h.length]) & 0xC0) == 0x80) return {};
  // card_text leaves a text without a header line as it is and cuts only the
  // closing sheaf section; the leading line feed keeps a body that starts
  // like a header (a quoted paste file) from losing its first lines.
  std::string with_lf = "\n";
  with_lf.append(text.substr(h.length));
  std::string cut = handlers::card_text(with_lf);
  if (!cut.empty()) cut.erase(0, 1);
  return cut;
}

std::string ref_json(const Ref& r) { return ref_record().write(r); }
std::string resolution_json(const Resolution& r) { return resolution_record().write(r); }

std::vector<model::PasteIndex> load_entries(const std::string& spool) {
  return handlers::read_index_entries(spool);
}

Catalogue::Catalogue(const std::vector<model::PasteIndex>& entries) {
  carriers_.reserve(entries.size());
  first_id_.reserve(entries.size());
  for (const auto& e : entries) add(e);
}

// A null snapshot gives an empty catalogue whose look-ups all return null. add stores the address
// of each entry, so for_each has to pass the snapshot's own entries and not temporaries.
Catalogue::Catalogue(std::shared_ptr<const handlers::IndexSnapshot> snapshot) : keep_(std::move(snapshot)) {
  if (!keep_) return;
  carriers_.reserve(keep_->size());
  first_id_.reserve(keep_->size());
  keep_->for_each([&](const model::PasteIndex& e) { add(e); });
}

// With entries A and then B both carrying CID X, carrier(X) is B and first_with_ipfs(X) is A.
// insert_or_assign replaces the value but keeps the old key, a view into A's string, so every
// entry must outlive the maps and not just the ones they point to.
void Catalogue::add(const model::PasteIndex& e) {
  first_id_.try_emplace(e.id, &e);
  if (e.ipfs_cid) {
    carriers_.insert_or_assign(std::string_view(*e.ipfs_cid), &e);
    first_ipfs_.try_emplace(*e.ipfs_cid, &e);
  }
}

namespace {
const model::PasteIndex* find_in(const std::unordered_map<std::string_view, const model::PasteIndex*>& m,
                                 std::string_view k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : it->second;
}
}  // namespace

const model::PasteIndex* Catalogue::carrier(std::string_view cid) const { return find_in(carriers_, cid); }
const model::PasteIndex* Catalogue::first_with_id(std::string_view id) const { return find_in(first_id_, id); }
const model::PasteIndex* Catalogue::first_with_ipfs(std::string_view cid) const {
  return find_in(first_ipfs_, cid);
}

std::shared_ptr<const Catalogue> shared_catalogue(const std::string& spool) {
  auto snap = handlers::shared_index(spool);
  static std::mutex mu;
  static std::unordered_map<std::string, std::pair<std::weak_ptr<const handlers::IndexSnapshot>,
                                                    std::shared_ptr<const Catalogue>>>
      cache;
  {
    // The lock covers the look-up only. The cached catalogue owns its snapshot, so that snapshot's
    // address cannot be reused while the entry stands, and equal pointers mean the same index.
    std::lock_guard lock(mu);
    auto it = cache.find(spool);
    if (it != cache.end() && it->second.first.lock() == snap) return it->second.second;
  }
  // Built outside the lock: two threads may both build for a new snapshot;
  // both results are the same.
  auto cat = std::make_shared<const Catalogue>(snap);
  std::lock_guard lock(mu);
  // Bounds the cache: with 17 spools held, a new one empties it first. Callers that already have a
  // catalogue keep it through their own shared_ptr.
  if (cache.size() > 16 && !cache.contains(spool)) cache.clear();
  cache[spool] = {snap, cat};
  return cat;
}

std::optional<std::string> read_paste_file(const std::string& spool, std::string_view id) {
  if (!safe_id(id)) return std::nullopt;
  return read_regular(spool + "/" + std::string(id) + ".txt", kPasteFileCap);
}

std::optional<Linked> linked_paste(const std::string& spool, const Catalogue& cat, std::string_view cid) {
  // The two file look-ups know only the id and leave the title empty; resolve_in then fills it
  // from the catalogue's first entry with that id.
  if (auto id = token_paste(spool, cid)) return Linked{*id, std::nullopt};
  if (auto id = alias_target(spool, cid)) return Linked{*id, std::nullopt};
  if (const auto* e = cat.carrier(cid)) return Linked{e->id, e->title};
  return std::nullopt;
}

namespace {

// The body references are read from: past the header, before the sheaf
// section intake appends (the last opening that starts a line, looked for
// backwards from the end), as reference_body cuts it from a whole text.
struct BodyRange {
  // Byte offsets into the file, end not included; begin equal to end means a body without
  // references.
  std::uint64_t begin = 0, end = 0;
  Header header;
};

std::optional<BodyRange> body_range(int fd, std::uint64_t size) {
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kRefHeadWindow)), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the file is now shorter than the size given; that fails the
    // resolution instead of parsing a header padded with zero bytes.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  BodyRange r;
  // Read from the bytes, so its length is the header's length in the file
  // (an invalid sequence reads as U+FFFD either way). A header the window
  // cuts has, like one that never ends, no body after it.
  r.header = parse_header(head);
  if (r.header.length >= head.size() && size > head.size()) {
    r.begin = r.end = size;
    return r;
  }
  r.begin = r.header.length;
  const model::FileText f(fd, static_cast<std::size_t>(size));
  constexpr std::string_view opening = sheaf::kSectionOpening;
  const std::size_t at = f.rfind_from(opening, static_cast<std::size_t>(r.begin));
  r.end = size;
  // The opening counts only at the very start of the body or right after a line feed, so a mention
  // of it within a line does not cut the body.
  if (at != model::FileText::npos && (at == r.begin || f.substr(at - 1, 1) == "\n")) {
    std::uint64_t e = at;
    // Up to two line feeds before the section go with it. If the opening stands at 106 and bytes
    // 104 and 105 are both line feeds, the body ends at 104. The comparisons with r.begin keep the
    // end from moving back into the header.
    if (e >= r.begin + 2 && f.substr(e - 2, 2) == "\n\n") e -= 2;
    else if (e >= r.begin + 1 && f.substr(e - 1, 1) == "\n") e -= 1;
    r.end = e;
  }
  // Asked after the last use of f, since a failed read could otherwise pass for a missing section.
  if (f.failed()) return std::nullopt;
  return r;
}

}  // namespace

std::optional<Resolution> resolve_in(const std::string& spool, const Catalogue& cat, std::string_view target_in,
                                     const std::function<bool()>& stop) {
  const std::string target(qy::text::trim(target_in));
  if (!safe_id(target)) return std::nullopt;
  std::optional<std::string> id;
  // The order sets which meaning wins when a target fits several: a paste file of that name, the
  // CID token of a file name, an alias file, then the catalogue. The catalogue's id is data too,
  // so it passes safe_id before it becomes a path.
  if (regular_file(spool + "/" + target + ".txt")) id = target;
  else if (auto t = token_paste(spool, target)) id = t;
  else if (auto a = alias_target(spool, target)) id = a;
  else if (const auto* e = cat.first_with_ipfs(target); e && safe_id(e->id)) id = e->id;
  if (!id) return std::nullopt;
  // Paste files are never links (see read_regular); the file is read a
  // window at a time, never whole.
  const auto file = model::RegularFile::open(spool + "/" + *id + ".txt", /*no_links=*/true);
  if (!file || file->size() > kPasteFileCap) return std::nullopt;
  const int fd = file->fd();
  const auto range = body_range(fd, file->size());
  if (!range) return std::nullopt;
  Resolution res;
  res.paste_id = *id;
  res.ipfs_cid = own_ipfs_cid(range->header);

  // A CID read from the body: false once the list is full and another
  // would have joined it.
  auto add = [&](std::string c) {
    // The paste's own CID, and any CID that leads back to this paste, are left out before the
    // limit is tested, so they neither fill the list nor mark it truncated.
    if (res.ipfs_cid && c == *res.ipfs_cid) return true;
    auto linked = linked_paste(spool, cat, c);
    if (linked && linked->paste_id == res.paste_id) return true;
    // With 10000 references listed, the next one that would join sets truncated and ends the
    // reading; a body with exactly 10000 is complete.
    if (res.refs.size() >= kMaxRefs) {
      res.truncated = true;
      return false;
    }
    Ref r;
    if (linked) {
      r.paste_id = linked->paste_id;
      if (linked->title) r.title = linked->title;
      else if (const auto* e = cat.first_with_id(linked->paste_id)) r.title = e->title;
    }
    // has_block needs c, so it runs before the move below empties it.
    r.available = ipfs::has_block(c);
    r.cid = std::move(c);
    if (r.paste_id) ++res.linked;
    if (r.available) ++res.available;
    res.refs.push_back(std::move(r));
    return true;
  };
  CidScanner scan;
  std::string window(kRefWindow, '\0');
  std::string carry;  // a character the window cut
  for (std::uint64_t at = range->begin; at < range->end;) {
    // Runs before an interrupted read is tried again as well, so a signal cannot delay the stop.
    if (stop && stop()) return std::nullopt;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kRefWindow, range->end - at));
    const ssize_t n = ::pread(fd, window.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // No partial list is returned: an error, or a file that became shorter during the reading,
    // fails the whole resolution.
    if (n <= 0) return std::nullopt;
    at += static_cast<std::uint64_t>(n);
    std::string piece = carry + window.substr(0, static_cast<std::size_t>(n));
    const bool last = at >= range->end;
    // If a window ends after two bytes of a three-byte character, those two wait in carry and lead
    // the next piece; decoded at once they would turn into replacement characters. The last piece
    // has no successor and is decoded as it is.
    const std::size_t whole = last ? piece.size() : qy::text::utf8_whole_length(piece);
    carry = piece.substr(whole);
    piece.resize(whole);
    scan.feed(qy::text::utf8_lossy(piece), last);
    for (auto& c : scan.take())
      if (!add(std::move(c))) return res;
  }
  return res;
}

std::optional<Resolution> resolve_with_entries(const std::string& spool,
                                               const std::vector<model::PasteIndex>& entries,
                                               std::string_view target) {
  // The catalogue points into entries and lives for this call only. Each call builds it anew, so
  // for repeated look-ups resolve_in with one catalogue costs less.
  const Catalogue cat(entries);
  return resolve_in(spool, cat, target);
}

std::optional<Resolution> resolve(const std::string& spool, std::string_view target,
                                  const std::function<bool()>& stop) {
  // The temporary shared_ptr lives until resolve_in returns, so the catalogue stays valid even if
  // another thread replaces the cached one meanwhile.
  return resolve_in(spool, *shared_catalogue(spool), target, stop);
}

}  // namespace quillory::cid_collection
