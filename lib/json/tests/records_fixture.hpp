// Test-local record declarations shaped like the paste model's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/record.hpp"

namespace qy::json::testing {

// The members are all std::optional, so a default-constructed Paste holds no values, and an absent
// field can be told apart from an empty string or an empty keyword list.
struct Paste {
  std::optional<std::string> content, cid, title, description;
  std::optional<std::vector<std::string>> keywords;
  std::optional<std::string> reply_to;
};

// Plain members cannot show whether the input supplied them: an empty title looks the same either
// way. The std::optional ones keep that difference. index_record() follows the split, using
// optional() for these, with_default() for the plain members and required() for id alone.
struct PasteIndex {
  std::string id, title, author, client, user_agent;
  std::optional<std::string> description;
  std::vector<std::string> keywords;
  std::string cid, witness, timestamp, filename;
  // A vector of pairs keeps the order of its entries and allows a repeated string, which a map
  // would not.
  std::vector<std::pair<std::string, std::uint64_t>> ngrams;
  std::optional<std::string> ipfs_cid, reply_to;
  // Without the initializer, a default-initialized PasteIndex would hold an indeterminate size.
  std::uint64_t size = 0;
  std::string uucp_path;
  std::optional<std::string> root;
};

struct BrowseParams {
  std::string q, author, tag, client, from, to, sort, filter;
  // Being optional, an absent page stays distinct from page 0, and neither number needs an
  // initializer.
  std::optional<std::uint64_t> page, per;
};

// The record is built on the first call, with thread-safe initialization, and the same object is
// returned from then on, so callers may keep the reference until static destruction.
inline const Record<Paste>& paste_record() {
  // Each entry pairs a name in the text with a member pointer. The names are separate string
  // literals, so renaming a member leaves the accepted input unchanged. No ArrayForm is passed
  // here, unlike in the other two records.
  static const Record<Paste> r{"Paste",
                               {
                                   optional("content", &Paste::content),
                                   optional("cid", &Paste::cid),
                                   optional("title", &Paste::title),
                                   optional("description", &Paste::description),
                                   optional("keywords", &Paste::keywords),
                                   optional("reply_to", &Paste::reply_to),
                               }};
  return r;
}

inline const Record<PasteIndex>& index_record() {
  using P = PasteIndex;
  // Entries stand in the declaration order of the members; id is the only one bound with
  // required().
  static const Record<P> r{"PasteIndex",
                           {
                               required("id", &P::id),
                               with_default("title", &P::title),
                               with_default("author", &P::author),
                               with_default("client", &P::client),
                               with_default("user_agent", &P::user_agent),
                               optional("description", &P::description),
                               with_default("keywords", &P::keywords),
                               with_default("cid", &P::cid),
                               with_default("witness", &P::witness),
                               with_default("timestamp", &P::timestamp),
                               with_default("filename", &P::filename),
                               with_default("ngrams", &P::ngrams),
                               optional("ipfs_cid", &P::ipfs_cid),
                               optional("reply_to", &P::reply_to),
                               with_default("size", &P::size),
                               with_default("uucp_path", &P::uucp_path),
                               optional("root", &P::root),
                           },
                           ArrayForm::prefix};
  return r;
}

inline const Record<BrowseParams>& browse_record() {
  using B = BrowseParams;
  // No entry uses required().
  static const Record<B> r{"BrowseParams",
                           {
                               with_default("q", &B::q),
                               with_default("author", &B::author),
                               with_default("tag", &B::tag),
                               with_default("client", &B::client),
                               with_default("from", &B::from),
                               with_default("to", &B::to),
                               with_default("sort", &B::sort),
                               with_default("filter", &B::filter),
                               optional("page", &B::page),
                               optional("per", &B::per),
                           },
                           ArrayForm::prefix};
  return r;
}

}  // namespace qy::json::testing
