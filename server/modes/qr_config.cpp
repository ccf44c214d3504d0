/*
 * Brings the QR settings into range, checks the label, and reads and writes them as JSON in the
 * state directory. Loading sanitises what it read, whereas saving writes what it is given. The
 * label check stands apart from sanitising, so a label can come out of sanitised and still be
 * refused. Nothing is cached, so each load reads the file again.
 */
#include "server/modes/qr_config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/model/spool.hpp"

namespace quillory::qr_forge {

namespace {

// One member list serves both reading and writing the file, so the two cannot drift apart. It is
// built on first use, which the language makes safe across threads.
const qy::json::Record<Config>& config_record() {
  static const qy::json::Record<Config> r{"Config",
                                          {
                                              qy::json::required("chunk_size", &Config::chunk_size),
                                              qy::json::required("ec", &Config::ec),
                                              qy::json::required("label", &Config::label),
                                          }};
  return r;
}

}  // namespace

Config Config::sanitized(const Config& config) {
  Config out;
  // 20 becomes 48 and 5000 becomes 1200; an unknown level such as "x" becomes "M" below, while "h"
  // is accepted as "H".
  out.chunk_size = std::clamp(config.chunk_size, kMinChunk, kMaxChunk);
  std::string ec = qy::text::ascii_upper(qy::text::trim(config.ec));
  out.ec = (ec == "H" || ec == "L" || ec == "M" || ec == "Q") ? ec : "M";
  // Cut to 48 characters first, then trim: a label whose first 48
  // characters are blank becomes empty.
  std::string_view label = config.label;
  // Steps by code point so that the cut never falls inside a multi-byte character.
  std::size_t pos = 0, n = 0;
  while (pos < label.size() && n < kMaxLabel) {
    qy::text::next_code_point(label, pos);
    ++n;
  }
  out.label = std::string(qy::text::trim(label.substr(0, pos)));
  return out;
}

std::string label_problem(std::string_view label) {
  bool bar = label.find('|') != std::string_view::npos;
  bool control = false;
  std::size_t pos = 0;
  while (pos < label.size()) {
    // Decoded rather than tested byte by byte: "É" is the bytes C3 89, and 89 alone would look
    // like a control character.
    char32_t cp = qy::text::next_code_point(label, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) control = true;
  }
  // When the label holds both, the message names only the bar.
  if (!bar && !control) return {};
  return fmt::format("the label {} holds {}, which a frame cannot carry; choose another label",
                     qy::json::quote(label), bar ? "\"|\"" : "a control character");
}

std::filesystem::path state_dir() {
  if (auto v = qy::cli::process_env("QR_STATE_DIR")) return *v;
  return std::filesystem::path(handlers::spool_dir()) / ".qr-forge";
}

Config load_config_from(const std::filesystem::path& dir) {
  auto text = qy::fs::read_file(dir / "config.json", 1 << 20);
  if (!text || !qy::text::is_valid_utf8(*text)) return Config{};
  auto parsed = config_record().read(*text);
  if (!parsed) return Config{};
  // A file edited by hand is held to the same limits: a chunk_size of 5 loads as 48.
  return Config::sanitized(*parsed);
}

std::string config_file_text(const Config& config) { return config_record().write_pretty(config); }

std::string config_json(const Config& config) {
  std::string out = "{\"chunk_size\":" + std::to_string(config.chunk_size) + ",\"ec\":";
  // Quoted through the JSON helper because a label may hold a quotation mark or a backslash.
  qy::json::append_quoted(out, config.ec);
  out += ",\"label\":";
  qy::json::append_quoted(out, config.label);
  out += "}";
  return out;
}

std::expected<void, std::string> save_config_to(const std::filesystem::path& dir, const Config& config) {
  // The directory comes first, since on a fresh server it may not exist yet and the file is
  // written inside it.
  if (auto made = qy::fs::make_dirs(dir); !made) return std::unexpected(made.error());
  // A unique temporary per save: two saves at once never write into one
  // temporary file; the last rename still wins.
  if (auto w = qy::fs::write_atomic(dir / "config.json", config_file_text(config)); !w)
    return std::unexpected(w.error());
  return {};
}

}  // namespace quillory::qr_forge
