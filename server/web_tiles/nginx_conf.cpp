/*
 * Turns configuration text into a tree of directives in three steps: tokenizing, recursive
 * parsing, and replacing each include by the parsed content of the files it names. read_conf runs
 * the whole chain for one file, while parse stops before the includes. Errors travel up as
 * strings, and each include level puts its own line and pattern in front. One Budget is shared by
 * a whole splicing run, so the file limit counts across branches, while the include depth counts
 * along a single chain.
 */
#include "server/web_tiles/nginx_conf.hpp"

#include <glob.h>

#include <fmt/core.h>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"

namespace quillory::web_tiles {

namespace fs = std::filesystem;
using Err = std::unexpected<std::string>;

// Characters gather in word until a separator or a token character flushes it. Quotes do not end a
// word, so a "b c"d; gives the three tokens a, b cd and ;.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  std::string word;
  std::uint64_t line = 1;
  auto flush = [&] {
    if (!word.empty()) out.push_back(Token{std::move(word), line});
    // A moved-from string has no guaranteed content, so it is cleared before the next word is
    // gathered.
    word.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = qy::text::next_code_point(text, pos);
    // next_code_point has moved pos past the character, so raw holds its exact bytes and words
    // keep their original encoding.
    std::string_view raw = text.substr(start, pos - start);
    if (cp == U'\n') {
      flush();
      ++line;
    } else if (qy::text::is_unicode_space(cp)) {
      flush();
    } else if (cp == U';' || cp == U'{' || cp == U'}') {
      flush();
      out.push_back(Token{std::string(raw), line});
    } else if (cp == U'"' || cp == U'\'') {
      char quote = static_cast<char>(cp);
      while (pos < text.size() && text[pos] != quote) {
        char c = text[pos];
        // A backslash is dropped only before the active quote or another backslash. Before
        // anything else it stays in the word, so \n inside quotes remains two characters.
        if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == quote || text[pos + 1] == '\\')) {
          word += text[pos + 1];
          pos += 2;
          continue;
        }
        if (c == '\n') ++line;
        word += c;
        ++pos;
      }
      if (pos < text.size()) ++pos;  // the closing quote
    } else if (cp == U'#' && word.empty()) {
      // A "#" starts a comment only where no word is under way, so a#b stays one word.
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) {
        pos = text.size();
      } else {
        pos = nl + 1;
        // The jump skips the newline, so the branch that counts lines will not see it.
        ++line;
      }
    } else {
      word.append(raw);
    }
  }
  flush();
  return out;
}

std::expected<std::vector<Directive>, std::string> Parser::block(bool top_level) {
  return block_at(top_level, 0);
}

// pos_ is shared by all levels of the recursion. An inner call consumes its own "}", so the outer
// one resumes at the token right after the block.
std::expected<std::vector<Directive>, std::string> Parser::block_at(bool top_level, std::size_t depth) {
  std::vector<Directive> out;
  while (pos_ < tokens_.size()) {
    const Token& first = tokens_[pos_];
    if (first.text == "}") {
      if (top_level) return Err(fmt::format("line {}: unexpected '}}'", first.line));
      ++pos_;
      return out;
    }
    Directive d;
    d.name = first.text;
    d.line = first.line;
    ++pos_;
    for (;;) {
      // The message carries the line where the directive began, because the end of the file would
      // not help to find it.
      if (pos_ >= tokens_.size()) return Err(fmt::format("line {}: '{}' is not terminated", d.line, d.name));
      const Token& t = tokens_[pos_];
      if (t.text == ";") {
        ++pos_;
        break;
      }
      if (t.text == "}") return Err(fmt::format("line {}: '{}' has neither ';' nor '{{'", d.line, d.name));
      if (t.text == "{") {
        ++pos_;
        // Bounds the call stack against deeply nested input: block_at runs at depths 0 to 63,
        // where 0 is the top level.
        if (depth + 1 >= kMaxDepth) return Err(fmt::format("line {}: blocks nest deeper than {}", t.line, kMaxDepth));
        auto inner = block_at(false, depth + 1);
        if (!inner) return Err(inner.error());
        d.block = std::move(*inner);
        break;
      }
      d.args.push_back(t.text);
      ++pos_;
    }
    out.push_back(std::move(d));
  }
  if (!top_level) return Err("a block is not closed at end of file");
  return out;
}

std::expected<std::vector<Directive>, std::string> parse(std::string_view text) {
  // The tokens need a named variable because Parser holds only a span over them.
  auto tokens = tokenize(text);
  return Parser(tokens).block(true);
}

namespace {

std::expected<std::string, std::string> read_utf8(const fs::path& file) {
  auto text = qy::fs::read_file(file);
  if (!text) return Err(text.error());
  if (!qy::text::is_valid_utf8(*text)) return Err("stream did not contain valid UTF-8");
  return std::move(*text);
}

// The files a pattern names, sorted; a plain name must exist.
std::expected<std::vector<fs::path>, std::string> expand(const std::string& pattern) {
  bool wild = pattern.find_first_of("*?[") != std::string::npos;
  // A plain name is not checked here. If the file does not exist, the read in splice reports it.
  if (!wild) return std::vector<fs::path>{fs::path(pattern)};
  glob_t g{};
  // With no flags glob sorts its matches and passes over directories it cannot read. The names are
  // copied into paths before globfree releases them.
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<fs::path> out;
  if (rc == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) return Err("cannot expand the pattern");
  return out;
}

struct Budget {
  std::size_t files_left = kMaxIncludedFiles;
};

// Builds a new list and swaps it in at the end. On an error, list is left with directives already
// moved out of it, so the caller must discard it.
std::expected<void, std::string> splice(std::vector<Directive>& list, const fs::path& file, const fs::path& prefix,
                                        std::size_t depth, Budget& budget) {
  std::vector<Directive> out;
  out.reserve(list.size());
  for (auto& d : list) {
    d.file = file;
    // An include with a block, or with other than one argument, is kept as an ordinary directive.
    if (d.name == "include" && d.block.empty() && d.args.size() == 1) {
      const std::string& pattern = d.args[0];
      auto fail = [&](std::string_view why) {
        return Err(fmt::format("line {}: include {}: {}", d.line, pattern, why));
      };
      // Depth is 0 in the top file, so eight levels of included files are allowed. A file that
      // includes itself also ends here, or at the file budget.
      if (depth >= kMaxIncludeDepth) return fail(fmt::format("includes nest deeper than {}", kMaxIncludeDepth));
      fs::path p(pattern);
      auto files = expand((p.is_absolute() ? p : prefix / p).string());
      if (!files) return fail(files.error());
      for (const auto& f : *files) {
        std::string shown = qy::text::utf8_lossy(f.string());
        // Tested before each read: the 256th file is still read and the 257th is the error.
        if (budget.files_left == 0) return fail(fmt::format("more than {} included files", kMaxIncludedFiles));
        --budget.files_left;
        auto text = read_utf8(f);
        if (!text) return fail(fmt::format("{}: {}", shown, text.error()));
        // Each file is parsed as a top level of its own, so a block cannot open in one file and
        // close in another.
        auto parsed = parse(*text);
        if (!parsed) return fail(fmt::format("{}: {}", shown, parsed.error()));
        auto inner = splice(*parsed, f, prefix, depth + 1, budget);
        if (!inner) return fail(fmt::format("{}: {}", shown, inner.error()));
        for (auto& x : *parsed) out.push_back(std::move(x));
      }
      continue;
    }
    // Entering a block keeps the same depth, since only includes count towards that limit.
    auto inner = splice(d.block, file, prefix, depth, budget);
    if (!inner) return inner;
    out.push_back(std::move(d));
  }
  list = std::move(out);
  return {};
}

}  // namespace

std::expected<std::vector<Directive>, std::string> splice_includes(std::vector<Directive> directives,
                                                                   const fs::path& file, const fs::path& prefix) {
  // A fresh budget for each call makes the file limit apply per top-level file.
  Budget budget;
  auto done = splice(directives, file, prefix, 0, budget);
  if (!done) return Err(done.error());
  return directives;
}

std::expected<std::vector<Directive>, std::string> read_conf(const fs::path& file, const fs::path& prefix) {
  auto text = read_utf8(file);
  if (!text) return Err(text.error());
  auto parsed = parse(*text);
  if (!parsed) return Err(parsed.error());
  return splice_includes(std::move(*parsed), file, prefix);
}

}  // namespace quillory::web_tiles
