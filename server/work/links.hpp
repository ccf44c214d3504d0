// Code links of a paste: the GitHub repositories, commits, trees, blobs and
// pull requests, the IPFS identifiers and the tiles of mount documents found
// in a text, without duplicates and in order of first appearance, and the
// score the priority queue ranks them by.
//
// Callers that start from a paste file cut its header block with body_of,
// decode the rest as UTF-8 (invalid bytes as U+FFFD) and pass that text to
// extract. The records are written in member order, an absent reference as
// null; the readers take `tiles` as optional and `reference` as optional or
// null, and refuse a missing required member, a repeated one or a wrong type.
//
// Everything here is a pure function of its arguments, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qy::json {
template <class T>
class Record;
}  // namespace qy::json

namespace quillory::priority {

struct GithubRef {
  std::string repo;                      // "owner/name", each part cleaned
  std::optional<std::string> reference;  // branch, tag, commit or pull number
  std::string kind;                      // repo, commit, tree, blob or pull
  bool operator==(const GithubRef&) const = default;
};

struct IpfsRef {
  std::string cid;
  std::string kind;  // "block" for raw SHA-256 identifiers, else "dir"
  bool operator==(const IpfsRef&) const = default;
};

// A tile declared by a mount document.
struct TileRef {
  std::string name;      // trimmed
  std::string provider;  // the provider's kind
  std::string detail;    // its route, base or dir, or ""
  bool operator==(const TileRef&) const = default;
};

struct Links {
  // References kept of each kind; a text holding more (a paste of nothing
  // but links) has the rest counted in `more`, not listed: every one kept
  // becomes hundreds of bytes of a card.
  static constexpr std::size_t kMostPerKind = 256;

  std::vector<GithubRef> github;
  std::vector<IpfsRef> ipfs;
  std::vector<TileRef> tiles;
  // References past kMostPerKind (those found again not counted); not
  // written in records.
  std::size_t more = 0;

  bool empty() const { return github.empty() && ipfs.empty() && tiles.empty(); }
  // 0 to 100: commits weigh most, raw blocks least.
  std::uint32_t priority() const;
  bool operator==(const Links&) const = default;
};

// Every reference in text, up to Links::kMostPerKind of each kind. stop,
// when given, is asked every MiB: true ends the reading with what was found
// so far (for an answer nobody will read; never for what is kept).
Links extract(std::string_view text, const std::function<bool()>& stop = {});

// The body of a paste file: what follows its marker line and header block
// (the whole file without a header block, empty when it ends inside one).
// Cuts only at line ends, so valid UTF-8 stays valid.
std::string_view body_of(std::string_view file);

// One part of a GitHub path made tidy (punctuation trimmed, ".git" and
// trailing dots dropped), or nothing when it is not a plain name.
std::optional<std::string> clean_segment(std::string_view segment);

const qy::json::Record<GithubRef>& github_ref_record();
const qy::json::Record<IpfsRef>& ipfs_ref_record();
const qy::json::Record<Links>& links_record();

std::expected<Links, std::string> read_links(std::string_view json);
std::string write_links(const Links& links);

}  // namespace quillory::priority
