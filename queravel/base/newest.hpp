// "Newest" among the files of one kind in a folder: the greatest name in
// byte order. Every reader of data/repo-watch picks its input this way.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace queravel {

struct Newest {
  std::string name;  // the entry's file name
  std::string key;   // what it was ranked by
};

// Of the entries of dir whose names are valid UTF-8 and that `kind` maps to
// a key, the one with the greatest key. None when dir cannot be listed or
// nothing qualifies.
std::optional<Newest> newest_of_kind(
    const std::filesystem::path& dir,
    const std::function<std::optional<std::string>(std::string_view name)>& kind);

// The newest entry named prefix…suffix, ranked by its whole name.
std::optional<std::filesystem::path> newest_named(const std::filesystem::path& dir,
                                                  std::string_view prefix, std::string_view suffix);

}  // namespace queravel
