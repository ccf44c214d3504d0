// What the cross-reference build reads and how posts find their tasks: the
// spool catalogue as a table of titles, file names and CIDs; the task
// documents (at most 512 KiB, UTF-8, regular files only); what a task claims
// (its repositories and pull requests, from its surface record and its
// document); and the attaching of posts by citation: a post that cites a
// pull request exactly one task claims goes to that task, else one that
// names a repository exactly one task claims. Names compare as exact bytes.
// Pure apart from the file reads; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/desk/xref_records.hpp"
#include "server/work/queue_records.hpp"
#include "server/work/surface.hpp"

namespace quillory::xref {

inline constexpr std::size_t kDocLimit = 524288;

struct CatalogueEntry {
  std::string title;
  std::string filename;
  std::optional<std::string> cid;
};
using Catalogue = std::unordered_map<std::string, CatalogueEntry>;

// Lines of index.jsonl with a non-empty text "id"; a later line of an id
// wins; a line that is not UTF-8 or not JSON is skipped alone.
Catalogue catalogue_of(std::string_view text);
Catalogue read_catalogue(const std::filesystem::path& index_file);

// The document's text, or "" when it is missing, not a regular file, over
// kDocLimit bytes or not UTF-8.
std::string doc_text(const std::filesystem::path& path);

Claim claim_of(const surface::Task& task);

// Priority items by id (a later item of an id replaces the earlier).
using ItemTable = std::map<std::string, priority::Item>;

struct Citation {
  std::string post;
  std::string reason;
};

// One list of citations per task position, from the items in id order.
std::vector<std::vector<Citation>> cite(const std::vector<Claim>& claims, const ItemTable& items);

}  // namespace quillory::xref
