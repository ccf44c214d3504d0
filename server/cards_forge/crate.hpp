// "git2pelmor": a paste that holds a small Rust crate (a fenced Rust source,
// optionally a fenced manifest, or bare Rust source) is inspected against
// the registry's sparse index, or built into a .crate archive in memory and
// published. The recognisers, the fence reader, the name rules and the
// archive builder are pure; inspect and publish make one registry request
// each (registry.hpp).
//
// The sheaf section the intake appends to a stored paste is cut from the
// body before anything reads it, so a stored paste publishes the source it
// holds.
//
// Pure functions and a stateless plug-in: safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/archive/tar.hpp"
#include "server/tiles/plugin.hpp"

namespace quillory::plugins::git2pelmor {

struct CrateSource {
  std::string name;
  std::string version;
  std::string manifest;  // Cargo.toml
  std::string source;    // src/lib.rs
  std::optional<std::string> fence_language;  // none: the whole body was the source
  std::uint64_t source_lines = 0;             // of a fenced source
  bool manifest_from_paste = false;
};

using HeaderMap = std::map<std::string, std::string>;

// At least two of "fn main(", "use crate::", "mod ", "pub struct",
// "pub enum", "pub fn", "impl ", each counted once.
bool is_rust_source(std::string_view text);
// "[package]", a trimmed line starting "name" holding a double quote, and
// one starting "version" holding a double quote.
bool is_crate_cargo_toml(std::string_view text);
bool is_publishable_crate(std::string_view text);

// The first "key = value" line's value: trimmed, trailing "," dropped, then
// double quotes at either end. Sections are not looked at.
std::optional<std::string> manifest_field(std::string_view manifest, std::string_view key);
// A crate name from a title ("Hello, World! 2" → "hello-world-2").
std::string slug(std::string_view title);

// Header entries and body of a paste text: the first empty line after the
// first line ends the header; with no such line, or nothing after it, the
// body is the whole text.
struct SplitPaste {
  HeaderMap header;
  std::string body;
};
SplitPaste split_paste(std::string_view text);
// The body without a trailing sheaf section (and the blank before it).
std::string without_sheaf_section(std::string_view body);

// Lines of a text: a final line without line break counts, a final line
// break adds none, "" has 0.
std::uint64_t count_lines(std::string_view text);

std::expected<CrateSource, std::string> crate_from(std::string_view id, const HeaderMap& header,
                                                   std::string_view body);

// One GNU tar entry (regular file, 0644, owner unset) or "tar {path}: {why}"
// for a path the archive must not hold (absolute, or with a ".." part).
std::expected<void, std::string> append_file(qy::archive::TarBuilder& tar, std::string_view path,
                                             std::string_view data, std::int64_t mtime);
// "{name}-{version}/Cargo.toml" and ".../src/lib.rs" as tar.gz (level 6,
// gzip header without name, mtime 0, OS 255).
std::expected<std::string, std::string> build_crate_archive(const CrateSource& crate, std::int64_t mtime);
std::expected<std::string, std::string> gzip(std::string_view data);

std::string render_git2pelmor_tile_html(std::string_view id, std::string_view base_path);
std::unique_ptr<plugin::Plugin> make_plugin();

}  // namespace quillory::plugins::git2pelmor
