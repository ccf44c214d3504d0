// The "composition/1" document: six records read from a TOML text, and the
// reader that turns the text into them or into one reading error. Records
// are plain values; reading keeps no state and is safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessoran::compose {

struct TileRef {
  std::string name;
  std::string body;  // "" when absent
};

struct NixUnit {
  std::string name;
  std::string expr;
};

struct RustUnit {
  std::string krate;                   // the key "crate"
  std::optional<std::string> edition;
  std::vector<std::string> deps;       // dependency lines, one `name = …` each
  std::string source;                  // "" when absent
};

struct VendorUnit {
  std::string module;
  std::optional<std::string> source;
};

struct Build {
  std::optional<std::string> via;
  std::optional<std::string> pipeline;
  std::vector<std::string> agents;
};

struct Composition {
  std::optional<std::string> protocol;
  std::optional<std::string> name;
  std::vector<TileRef> tiles;
  std::vector<NixUnit> nix;
  std::vector<RustUnit> rust;
  std::vector<VendorUnit> vendor;
  std::optional<Build> build;
};

enum class ReadErrorKind {
  syntax,         // TOML syntax, a key defined twice, nesting too deep
  unknown_key,
  missing_key,
  wrong_type,
  length,         // a positional array with too few values
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::syntax;
  std::string reason;                 // the message without its position
  std::string path;                   // key path: "tiles[0].name", "build", "" for the whole text
  std::string expected;               // what was wanted ("a sequence", "struct TileRef with 2 elements"); "" for syntax
  std::optional<std::size_t> offset;  // byte offset in the text read of what the error concerns
  // "line L, column C: " + reason, a line feed, the text's line and a caret
  // line under the offset; without a position, reason + " (at " + path + ")".
  std::string display;
};

// Reads the whole document text. Keys are taken in the order of the text,
// and the first error ends reading.
std::expected<Composition, ReadError> read_document(std::string_view text);

// One entry of the root table of a dependency line read as TOML: its key
// and, for a table, the keys it holds (in the order of the text).
struct RootEntry {
  std::string key;
  bool is_table = false;
  std::vector<std::string> entries;
};

// Reads "[dependencies]" + line feed + line as TOML and answers the root's
// entries in the order of the text. An error's offset and display refer to
// that combined text.
std::expected<std::vector<RootEntry>, ReadError> read_dependency_line(std::string_view line);

}  // namespace tessoran::compose
