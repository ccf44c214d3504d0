// CID references of pastes: the CID tokens a text mentions, the header block
// of a paste file, the spool catalogue, and the resolution of one paste into
// the CIDs its body references. Reads files only. Catalogue is immutable
// once built; everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/model/records.hpp"

namespace quillory::handlers {
class IndexSnapshot;
}

namespace quillory::cid_collection {

// The CID tokens of text, each once, in order of first occurrence. Tokens
// split at Unicode white space and at " ' ( ) * , / ; < > [ \ ] ` { | },
// lose ". : ! ? # @" at both ends, and are taken when 32 to 128 bytes long,
// beginning "Qm", "ba" or "z", and a whole CID text (qy::mf::is_cid_text).
std::vector<std::string> cids_in(std::string_view text);

// cids_in over a text fed a piece at a time (each piece ends on a character
// boundary). A token longer than 64 KiB before stripping is passed over
// rather than held. Keeps the CIDs it found, for the each-once rule.
class CidScanner {
 public:
  void feed(std::string_view piece, bool last);
  // The CIDs found since the last take, in order.
  std::vector<std::string> take();

 private:
  static constexpr std::size_t kMaxToken = 64 * 1024;
  void token(std::string_view raw);
  std::string carry_;  // a token the last piece ended in
  bool skipping_ = false;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> found_;
};

// References one resolution lists at most (as many CIDs as a collection
// may hold); past them it is marked truncated.
inline constexpr std::size_t kMaxRefs = 10000;

// The header block of a paste file ("--- ... ---", then "Key: value" lines
// up to the first blank line). length counts the bytes the header takes,
// its ending blank line included; 0 when the text has no header.
struct Header {
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  std::string cid;
  std::string witness;
  std::string ipfs;
  std::string reply_to;
  std::uint64_t length = 0;
  bool operator==(const Header&) const = default;
};
Header parse_header(std::string_view text);

// A paste id as every reader here takes it: the paste-id check of the
// model (model::valid_paste_id: 1-251 bytes of UTF-8, no leading ".", no
// "/", "\" or control character).
bool safe_id(std::string_view id);

// The paste's own IPFS CID from its header value: a whole CID text, else none.
std::optional<std::string> own_ipfs_cid(const Header& h);

// What references are taken from: the text after the header, without the
// sheaf section intake appends (it names the paste's own content CID).
// Empty when length falls past the end or inside a character.
std::string reference_body(std::string_view text, const Header& h);

struct Ref {
  std::string cid;
  std::optional<std::string> paste_id;
  std::optional<std::string> title;
  bool available = false;
  bool operator==(const Ref&) const = default;
};

struct Resolution {
  std::string paste_id;
  std::optional<std::string> ipfs_cid;
  std::vector<Ref> refs;
  std::uint64_t linked = 0;
  std::uint64_t available = 0;
  bool truncated = false;  // the body names more than kMaxRefs CIDs
};

std::string ref_json(const Ref& r);
std::string resolution_json(const Resolution& r);

// The catalogue, spool/index.jsonl, in file order (a line that does not read,
// invalid UTF-8 included, is left out alone).
std::vector<model::PasteIndex> load_entries(const std::string& spool);

// Look-ups over one catalogue, built once: the carrier of each IPFS CID (the
// later entry wins), and the first entry of each id and of each IPFS CID. It
// points into the entries it was built from: the caller keeps them alive,
// unless it was built from a snapshot, which it then holds.
class Catalogue {
 public:
  explicit Catalogue(const std::vector<model::PasteIndex>& entries);
  explicit Catalogue(std::shared_ptr<const handlers::IndexSnapshot> snapshot);
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  const model::PasteIndex* carrier(std::string_view cid) const;
  const model::PasteIndex* first_with_id(std::string_view id) const;
  const model::PasteIndex* first_with_ipfs(std::string_view cid) const;

 private:
  void add(const model::PasteIndex& e);
  std::shared_ptr<const handlers::IndexSnapshot> keep_;
  std::unordered_map<std::string_view, const model::PasteIndex*> carriers_, first_id_, first_ipfs_;
};

// The catalogue of the spool's shared index, built once per index snapshot
// and shared by every caller until the index changes.
std::shared_ptr<const Catalogue> shared_catalogue(const std::string& spool);

struct Linked {
  std::string paste_id;
  std::optional<std::string> title;
};
// The paste that carries cid: by the CID token of spool file names, then the
// alias file spool/<cid>.cid (its trimmed content a paste id whose file
// exists), then the catalogue's carrier (with its title).
std::optional<Linked> linked_paste(const std::string& spool, const Catalogue& cat, std::string_view cid);

// The references of one paste, named by its id or by a CID; none when the
// target names no readable paste (or one over 1 GiB), or when stop (asked
// before each window of the file) answered true. The paste file is read a
// window at a time (1 MiB), never whole.
std::optional<Resolution> resolve_in(const std::string& spool, const Catalogue& cat, std::string_view target,
                                     const std::function<bool()>& stop = {});
std::optional<Resolution> resolve_with_entries(const std::string& spool,
                                               const std::vector<model::PasteIndex>& entries,
                                               std::string_view target);
// Against the spool's shared catalogue.
std::optional<Resolution> resolve(const std::string& spool, std::string_view target,
                                  const std::function<bool()>& stop = {});

// Reads spool/<id>.txt (no link followed, regular files only); none when
// the id fails safe_id or the file cannot be read.
std::optional<std::string> read_paste_file(const std::string& spool, std::string_view id);

}  // namespace quillory::cid_collection
