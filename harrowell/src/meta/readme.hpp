// A checkout's README for pages and for text measures: the display HTML of
// the README a Meta records (`readme_html`, cut to 120 KiB with a note) and
// the choice and text of a directory's README (`readme_text`). Both read
// only files whose real path lies inside the repository directory, without
// following a final link or blocking on a FIFO, at most 262,145 bytes.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "harrowell/src/meta/meta.hpp"

namespace harrowell::meta {

// The HTML of the display cut.
inline constexpr std::size_t kReadmeDisplayCap = 122880;

// The README of m rendered by md_to_html; a file over 256 KiB or HTML over
// 120 KiB is cut and gets the truncation note. None without a readme
// record, when the record's path leaves its dir, or on a read failure.
std::optional<std::string> readme_html(const Meta& m);

// The display cut alone: html cut at a character boundary at or below
// kReadmeDisplayCap, then back to its last line feed (dropped), or without
// one to before a "<" that no ">" follows.
std::string cut_for_display(std::string_view html);

// (file name, text of its first 256 KiB) of a checkout's README; none for
// a bare repository, without a README, or on a read failure.
std::optional<std::pair<std::string, std::string>> readme_text(const std::filesystem::path& dir);

}  // namespace harrowell::meta
