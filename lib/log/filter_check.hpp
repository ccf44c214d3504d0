// The strict reading of a QUILLORY_LOG value, for a program that checks its
// settings at start-up: parse_filter (log.hpp) takes a bare word that is no
// level as a target, so a mistyped level would enable nothing without a
// word. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qy::log {

// The first directive the check refuses, as written; none when every one is
// a level, "target=level", or a bare target written as a module path
// ("a::b").
std::optional<std::string> filter_problem(std::string_view spec);

inline constexpr std::string_view kFilterForms =
    "a level (trace, debug, info, warn, error, off), target=level or a module path such as quillory::ipfs, "
    "comma-separated";

}  // namespace qy::log
