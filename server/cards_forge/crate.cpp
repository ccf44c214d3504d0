// Recognising a crate in a paste and assembling its archive in memory.
#include <libdeflate.h>

#include <array>
#include <vector>

#include <fmt/core.h>

#include "lib/text/text.hpp"
#include "server/cards_forge/crate.hpp"
#include "server/modes/sheaf.hpp"

namespace quillory::plugins::git2pelmor {

namespace {

using qy::text::trim;

// Lines split at "\n", one trailing "\r" removed from each.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. There is at least one line: "" gives one
  // empty line, and "a\n" gives "a" and "".
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct Block {
  std::string language;
  std::string content;
};

// Indentation before the backticks is ignored, and whatever follows them does not matter here.
bool is_fence(std::string_view line) {
  std::string_view l = qy::text::trim_start(line);
  return l.size() >= 3 && l.starts_with("```");
}

// Pairs fence lines in order: one opens a block, and the next closes it even if it names a
// language, so blocks do not nest.
std::vector<Block> fenced_blocks(std::string_view body) {
  std::vector<Block> blocks;
  std::optional<Block> open;
  bool first_line = true;
  for (auto line : lines_of(body)) {
    if (open) {
      if (is_fence(line)) {
        blocks.push_back(std::move(*open));
        open.reset();
        continue;
      }
      // Line breaks go between lines, not after the last. The flag is needed because empty content
      // does not prove that no line was read: an empty line followed by "x" must give "\nx".
      if (!first_line) open->content += '\n';
      open->content += line;
      first_line = false;
    } else if (is_fence(line)) {
      // The language is all the text after the three backticks, so "```rust,ignore" yields
      // "rust,ignore".
      open = Block{std::string(trim(qy::text::trim_start(line).substr(3))), {}};
      first_line = true;
    }
  }
  return blocks;  // a block still open at the end is dropped
}

std::string lower_ascii(std::string_view s) { return qy::text::ascii_lower(s); }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_rust_source(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kMarkers = {"fn main(", "use crate::", "mod ",   "pub struct",
                                                               "pub enum", "pub fn",      "impl "};
  int found = 0;
  // Repeats of one marker count once: two "pub fn" items alone score 1 and are not enough.
  for (auto m : kMarkers)
    if (text.find(m) != std::string_view::npos) ++found;
  return found >= 2;
}

bool is_crate_cargo_toml(std::string_view text) {
  if (text.find("[package]") == std::string_view::npos) return false;
  bool name = false, version = false;
  for (auto line : lines_of(text)) {
    std::string_view t = trim(line);
    // The quote requirement rejects lines such as "version.workspace = true", which hold no value
    // of their own.
    bool quoted = t.find('"') != std::string_view::npos;
    if (quoted && t.starts_with("name")) name = true;
    if (quoted && t.starts_with("version")) version = true;
  }
  return name && version;
}

bool is_publishable_crate(std::string_view text) { return is_crate_cargo_toml(text) || is_rust_source(text); }

// The key must equal the whole trimmed text before the first "=", so "name" does not match
// "names". A key with nothing after the "=" gives an empty string, not nullopt.
std::optional<std::string> manifest_field(std::string_view manifest, std::string_view key) {
  for (auto line : lines_of(manifest)) {
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    // The comma goes first, since it would hide the closing quote: "demo", with its quotes and
    // comma becomes demo.
    std::string_view v = trim(line.substr(eq + 1));
    while (v.ends_with(',')) v.remove_suffix(1);
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

std::string slug(std::string_view title) {
  std::string s;
  // Letters are lowered and digits kept; a run of anything else becomes a single "-", and none is
  // put at the front.
  for (unsigned char c : title) {
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already counted
    if (ascii_letter(static_cast<char>(c)))
      s.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    else if (ascii_digit(static_cast<char>(c)))
      s.push_back(static_cast<char>(c));
    else if (!s.empty() && s.back() != '-')
      s.push_back('-');
  }
  std::size_t a = s.find_first_not_of('-');
  // A title without an ASCII letter or digit, the empty one included, ends here.
  if (a == std::string::npos) return "paste-crate";
  s = s.substr(a, s.find_last_not_of('-') - a + 1);
  // A short slug that starts with a digit gets a prefix: "2048 game" becomes "crate-2048-game".
  if (s.size() <= 64) return ascii_letter(s.front()) ? s : "crate-" + s;
  // A long slug is cut to 64 characters and then back to its last "-", so it does not end in half
  // a word. With no "-" in those 64 the hard cut stays.
  std::string cut = s.substr(0, 64);
  if (auto dash = cut.rfind('-'); dash != std::string::npos) cut.resize(dash);
  return cut;
}

SplitPaste split_paste(std::string_view text) {
  SplitPaste out;
  std::size_t pos = 0;
  bool first = true;
  std::optional<std::size_t> body_at;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An empty first line does not end the header, hence the flag.
    if (!first && line.empty()) {
      // body_at stays unset when nothing follows the empty line, which makes the body the whole
      // text, header lines included.
      if (nl != std::string_view::npos && nl + 1 < text.size()) body_at = nl + 1;
      break;
    }
    // Only the first colon splits, so "Title: a: b" keeps "a: b". A repeated name overwrites the
    // earlier value, and lines without a colon are skipped.
    if (auto colon = line.find(':'); colon != std::string_view::npos)
      out.header[std::string(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
    first = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out.body = std::string(body_at ? text.substr(*body_at) : text);
  return out;
}

std::string without_sheaf_section(std::string_view body) {
  // Searching from the end leaves an earlier mention of the opening in the paste's own text alone.
  std::size_t at = body.rfind(sheaf::kSectionOpening);
  // Only a section that starts its own line is the one the intake appends.
  if (at == std::string_view::npos || (at != 0 && body[at - 1] != '\n')) return std::string(body);
  std::string out(body.substr(0, at));
  // Drops the blank line and the break that ended the last body line: "code\n\n" before the
  // section becomes "code".
  if (out.ends_with("\n\n")) out.resize(out.size() - 2);
  else if (out.ends_with("\n")) out.pop_back();
  return out;
}

std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text)
    if (c == '\n') ++n;
  return text.back() == '\n' ? n : n + 1;
}

// The first TOML block with [package], name and version supplies the manifest; the first non-blank
// Rust block supplies the source. Without a Rust block, the whole body is taken only if it holds
// no backtick fence at all and passes is_rust_source. manifest and source point into blocks, so
// that vector must not change while they are in use.
std::expected<CrateSource, std::string> crate_from(std::string_view id, const HeaderMap& header,
                                                   std::string_view body) {
  auto blocks = fenced_blocks(body);
  const Block* manifest = nullptr;
  for (const auto& b : blocks)
    if (lower_ascii(b.language) == "toml" && b.content.find("[package]") != std::string::npos &&
        manifest_field(b.content, "name") && manifest_field(b.content, "version")) {
      manifest = &b;
      break;
    }
  const Block* source = nullptr;
  for (const auto& b : blocks) {
    std::string lang = lower_ascii(b.language);
    // The prefix test admits info strings such as "rust,no_run".
    if (!trim(b.content).empty() && (lang.starts_with("rust") || lang == "rs")) {
      source = &b;
      break;
    }
  }
  CrateSource c;
  if (source) {
    c.source = source->content;
    c.fence_language = source->language;
    c.source_lines = count_lines(source->content);
  } else if (body.find("```") == std::string_view::npos && is_rust_source(body)) {
    c.source = std::string(body);
  } else {
    return std::unexpected(
        std::string("no ```rust block in this paste — the card publishes a fenced Rust source file, not prose"));
  }
  auto t = header.find("Title");
  std::string title = t != header.end() ? t->second : std::string(id);
  if (manifest) {
    c.name = manifest_field(manifest->content, "name").value_or(slug(title));
    c.version = manifest_field(manifest->content, "version").value_or("0.1.0");
    c.manifest = manifest->content;
    c.manifest_from_paste = true;
  } else {
    // slug yields only lower-case letters, digits and "-", so the name needs no escaping inside
    // the quoted TOML value.
    c.name = slug(title);
    c.version = "0.1.0";
    c.manifest = fmt::format(
        "[package]\nname = \"{}\"\nversion = \"{}\"\nedition = \"2021\"\n"
        "description = \"Pasted to the Jolv pastebin as {}\"\nlicense = \"MIT\"\n\n[dependencies]\n",
        c.name, c.version, id);
  }
  return c;
}

// Parts are compared whole: "a..b/x" passes, "a/../x" does not. This matters because
// build_crate_archive takes name and version from the paste's manifest: the name "../x" gives a
// path whose first part is "..", and it is refused.
std::expected<void, std::string> append_file(qy::archive::TarBuilder& tar, std::string_view path,
                                             std::string_view data, std::int64_t mtime) {
  auto refuse = [&](std::string_view why) { return std::unexpected(fmt::format("tar {}: {}", path, why)); };
  if (path.starts_with('/')) return refuse("paths in archives must not be absolute");
  for (std::string_view rest = path;;) {
    std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return refuse("paths in archives must not have a '..' part");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (auto r = tar.append('0', path, data, 0644, mtime); !r) return refuse(r.error());
  return {};
}

std::expected<std::string, std::string> gzip(std::string_view data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  if (!c) return std::unexpected(std::string("gzip: cannot allocate a compressor"));
  // The bound is the worst case for this input size, and the string is shrunk to the real length
  // afterwards.
  std::string out(libdeflate_gzip_compress_bound(c, data.size()), '\0');
  std::size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
  // Freed before the result is checked, so the failure path releases it too.
  libdeflate_free_compressor(c);
  if (n == 0) return std::unexpected(std::string("gzip: the output did not fit"));
  out.resize(n);
  return out;
}

// Both entries share one top directory. The first refused path ends the build with its error, and
// nothing partial is returned.
std::expected<std::string, std::string> build_crate_archive(const CrateSource& crate, std::int64_t mtime) {
  std::string prefix = crate.name + "-" + crate.version;
  qy::archive::TarBuilder tar(qy::archive::TarFormat::gnu);
  if (auto r = append_file(tar, prefix + "/Cargo.toml", crate.manifest, mtime); !r) return std::unexpected(r.error());
  if (auto r = append_file(tar, prefix + "/src/lib.rs", crate.source, mtime); !r) return std::unexpected(r.error());
  return gzip(tar.finish());
}

}  // namespace quillory::plugins::git2pelmor
