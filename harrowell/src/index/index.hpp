// The host repository index: the ledger's rows grouped by repository, each
// repository's copies judged on disk, one of seven states each, in index
// order. build_index only reads the file system and keeps no state; the
// Index it returns is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "harrowell/src/index/entry.hpp"
#include "harrowell/src/index/ledger.hpp"

namespace harrowell {

struct Index {
  std::vector<Entry> entries;
  std::optional<std::string> ledger_error;
  std::uint64_t rows = 0;
};

// Never fails: an unreadable ledger gives no entries and ledger_error.
Index build_index(const std::filesystem::path& master_list, std::string_view time_root_prefix,
                  std::string_view github_web = kGithubWeb);

// The index of rows already read (build_index after reading).
Index index_of_rows(const std::vector<LedgerRow>& rows, std::string_view time_root_prefix);

// Where a checkout sits on the dated layout: its time root and the path
// below it, or none when it is off the layout.
struct DatedPlace {
  std::string_view time_root;
  std::string_view relative;
};
std::optional<DatedPlace> dated_place(std::string_view path, std::string_view tag, std::string_view name);

// The "path = …" values of a .gitmodules text.
std::vector<std::string> submodule_paths(std::string_view gitmodules);

// {"mirror","name","owner","path","repo","status","url"}
nlohmann::json entry_json(const Entry& e);

}  // namespace harrowell
