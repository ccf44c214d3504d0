// The paste file writer of the routes that store pastes of their own making
// (split chunks and their index, archive member pastes, chunked exports,
// generated texts):
// the paste file layout creation writes (header with its sheaf line, the
// content as given, the sheaf section), created exclusively under a name
// the caller chooses ("_2" ... added while it is taken by other bytes),
// made durable, then its index line appended and flushed. The same bytes
// under the same name count as stored and get no second line. So every
// such paste reads back byte for byte through the stored-file reader.
// Safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/records.hpp"

namespace quillory::handlers {

struct PasteToWrite {
  std::string stem;  // the file name without ".txt"
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  std::string author;  // none when empty
  std::string_view content;
  // The index line's title when it is not the file's.
  std::optional<std::string> listed_title;
  // The index line's trigrams when not those of its title and keywords.
  std::optional<model::Ngrams> ngrams;
  // The name carries the content's CID token before ".txt".
  bool cid_in_name = false;
  // A copy goes to the local block store (its CID in the IPFS line).
  bool pool_copy = true;
};

struct WrittenPaste {
  std::string id;
  std::string cid;
  std::string witness;
  std::optional<std::string> ipfs_cid;
};

// Errors are logged and returned as the operating system's text.
std::expected<WrittenPaste, std::string> write_paste(const std::string& spool, const PasteToWrite& paste);

}  // namespace quillory::handlers
