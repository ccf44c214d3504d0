// Which spool file carries a CID token in its name, without listing the
// spool on every question. One view per spool directory (a few, least
// recently used dropped) maps each token-shaped "_"-piece of a stem to the
// names carrying it; one listing fills it and the kernel's directory change
// notices keep it current, drained without blocking before each answer, so
// files that any process added, renamed or removed before the call are seen.
// A lost notice, a replaced directory or a filesystem whose changes may not
// be noticed locally means a fresh listing. Thread-safe: one mutex guards
// every view.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::ipfs {

// The smallest stem (file name up to its first ".", invalid UTF-8 taken
// lossily) of a regular file (a symbolic link to one counts) in spool having
// token as one of its "_"-separated pieces; names whose text after the first
// "." is "cid", "meta", "tarquel" or "jsonl" are left out. Absent when
// nothing matches or spool cannot be read.
std::optional<std::string> smallest_stem_with_token(const std::filesystem::path& spool,
                                                    std::string_view token);

// The same answer from a listing of the directory made now.
std::optional<std::string> listed_stem_with_token(const std::filesystem::path& spool,
                                                  std::string_view token);

// smallest_stem_with_token, and from the same view whether spool has an
// entry named `alias` ("{cid}.cid", which the token index leaves out):
// alias_may_exist is false only when the view knows there is none (no view,
// or a name of another shape: true, and the caller looks itself).
struct StemAndAlias {
  std::optional<std::string> stem;
  bool alias_may_exist = true;
};
StemAndAlias stem_with_token_and_alias(const std::filesystem::path& spool, std::string_view token,
                                       std::string_view alias);

// Drops every cached view (and its notices): the next question lists afresh.
void forget_spool_token_views();

}  // namespace quillory::ipfs
