// A small reader of the nginx configuration syntax: the tokenizer, the
// block parser and the splicing of "include" files. It knows nothing of the
// meaning of directives; the web-tile walk reads the few it needs.
//
// Input is outside text: every step is linear in its input, nesting is
// bounded (blocks by kMaxDepth, includes by kMaxIncludeDepth) and errors
// are values, never exceptions. Pure functions apart from the file reads of
// include splicing; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::web_tiles {

struct Token {
  std::string text;
  std::uint64_t line = 1;  // the line on which the token ends
  bool operator==(const Token&) const = default;
};

struct Directive {
  std::string name;
  std::vector<std::string> args;
  std::vector<Directive> block;  // empty for a directive ended by ";"
  std::uint64_t line = 0;        // the line of its name
  std::filesystem::path file;    // the file it is written in (set by splicing)
};

// Splits UTF-8 text into words and the single-character tokens ";", "{"
// and "}"; quotes join, "#" starts a comment, any Unicode White_Space
// separates.
std::vector<Token> tokenize(std::string_view text);

inline constexpr std::size_t kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::span<const Token> tokens) : tokens_(tokens) {}
  // The directives of one block: the whole file at top level, else up to
  // the closing "}". Errors are "line N: ..." texts or "a block is not
  // closed at end of file".
  std::expected<std::vector<Directive>, std::string> block(bool top_level);

 private:
  std::expected<std::vector<Directive>, std::string> block_at(bool top_level, std::size_t depth);
  std::span<const Token> tokens_;
  std::size_t pos_ = 0;
};

// Tokenizes and parses one text.
std::expected<std::vector<Directive>, std::string> parse(std::string_view text);

inline constexpr std::size_t kMaxIncludeDepth = 8;
inline constexpr std::size_t kMaxIncludedFiles = 256;  // per top-level file

// Replaces every "include PATTERN;" (at any depth) by the directives of the
// files it names, and sets `file` on every directive. A relative pattern is
// taken from prefix (nginx's configuration prefix); wildcards expand in
// sorted order and may match nothing, a plain name must exist. The first
// problem (an unreadable or unparsable included file, nesting deeper than
// kMaxIncludeDepth, more than kMaxIncludedFiles files) is the error, as "line N: include P: ...".
std::expected<std::vector<Directive>, std::string> splice_includes(std::vector<Directive> directives,
                                                                   const std::filesystem::path& file,
                                                                   const std::filesystem::path& prefix);

// The whole file read as UTF-8, parsed and spliced; errors without the
// file's own name.
std::expected<std::vector<Directive>, std::string> read_conf(const std::filesystem::path& file,
                                                             const std::filesystem::path& prefix);

}  // namespace quillory::web_tiles
