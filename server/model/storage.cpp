/*
 * Picks the home data folder, creates it and writes each received identity or avatar into it as a
 * JSON file named after the record's id. create settles the root once through choose_root and goes
 * on with a warning when the folder cannot be made. The two save methods render their record and
 * hand the text to save_file, which checks the id, makes the subfolder and writes the file; a
 * failure goes back to the caller as text, and only a success is logged here.
 */
#include "server/model/storage.hpp"

#include <cstdlib>

#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/model/paste_id.hpp"

namespace quillory::storage {

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::storage"};
  return log;
}

std::expected<void, std::string> save_file(const std::filesystem::path& root, std::string_view folder,
                                           const std::string& id, const std::string& text) {
  // The one id rule of the spool: no empty, dot-led, slashed or control-character names.
  if (!model::valid_paste_id(id)) return std::unexpected("record id cannot be a file name: " + qy::text::debug_quoted(id));
  std::filesystem::path dir = root / folder;
  // Done at every save, so a folder that could not be made at start-up is tried again here.
  if (auto made = qy::fs::make_dirs(dir); !made) return std::unexpected(made.error());
  qy::fs::AtomicOptions opts;
  opts.mode = 0666;
  if (auto w = qy::fs::write_atomic(dir / (id + ".json"), text, opts); !w)
    return std::unexpected(w.error());
  return {};
}

}  // namespace

std::filesystem::path Storage::choose_root(const std::optional<std::filesystem::path>& given) {
  // An empty setting counts as unset, so nothing is saved into the working directory.
  if (given && !given->empty()) return *given;
  const char* home = std::getenv("HOME");
  // A string_view must not be built from a null pointer, so an unset HOME becomes an empty view.
  std::string_view h = home ? std::string_view(home) : std::string_view();
  if (!home || h.empty() || h == "/var/empty" || !qy::text::is_valid_utf8(h))
    return "/var/lib/quillory";
  return std::filesystem::path(h) / ".quillory";
}

Storage Storage::create(std::optional<std::filesystem::path> given) {
  std::filesystem::path root = choose_root(given);
  if (!root.empty()) {
    if (auto made = qy::fs::make_dirs(root); !made)
      logger().warn("mesh storage dir {} is unavailable ({}); identities and avatars will not persist",
                    root.string(), made.error());
  }
  return Storage(std::move(root));
}

std::expected<void, std::string> Storage::save_identity(const model::Identity& identity) const {
  auto r = save_file(root_, "identities", identity.id, model::write_identity_pretty(identity));
  if (r) logger().info("Saved identity: {}", identity.id);
  return r;
}

std::expected<void, std::string> Storage::save_avatar(const model::Avatar& avatar) const {
  auto r = save_file(root_, "avatars", avatar.id, model::write_avatar_pretty(avatar));
  if (r) logger().info("Saved avatar: {}", avatar.id);
  return r;
}

}  // namespace quillory::storage
