/*
 * Turns a paste's mount document into an HTML fragment by calling the mount of the same name. The
 * body overload reads the document and hands over to the other one, which looks up the mount,
 * applies the session gate, makes a GET request and wraps the answer according to its content
 * type. Each case that cannot be shown ends in an empty string, so the page simply has no tile.
 */
#include "server/reading/live_tile.hpp"

#include <fmt/core.h>

#include "lib/log/log.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/providers.hpp"
#include "server/tiles/tile_answer.hpp"

namespace quillory::tile_mount {

namespace {
const qy::log::Logger& mount_log() {
  static const qy::log::Logger log{"quillory::tile_mount"};
  return log;
}
}  // namespace

std::string render_paste_live_tile(std::string_view body, const std::map<std::string, std::string>& credentials,
                                   std::shared_ptr<const MountTable> table, bool session, const MountCaller& call_in) {
  return render_paste_live_tile(doc_from_paste(body), credentials, std::move(table), session, call_in);
}

std::string render_paste_live_tile(const std::optional<MountDoc>& doc,
                                   const std::map<std::string, std::string>& credentials,
                                   std::shared_ptr<const MountTable> table, bool session, const MountCaller& call_in) {
  if (!doc || !table || !valid_name(doc->name) || table->mounts.empty()) return "";
  // Points into *table, so it stays valid only because the shared_ptr parameter holds the table
  // through the call.
  const Mount* mount = nullptr;
  for (const auto& m : table->mounts)
    if (m.doc.name == doc->name) {
      mount = &m;
      break;
    }
  if (!mount || mount->error) return "";
  std::string_view kind = mount->doc.provider.kind();
  // The gate comes before the request is built, so a provider of these kinds is not called at all
  // without the session.
  if ((kind == "cdylib" || kind == "exec") && mount->doc.auth == std::optional<std::string>("session") && !session)
    return "";

  MountCaller caller = call_in ? call_in : MountCaller([](const MountTable& t, const Mount& m, TileRequest r) {
    return call(t, m, std::move(r));
  });
  TileRequest request = TileRequest::make(doc->name, "GET", "", {}, std::nullopt);
  // Credentials leave this function only for a mount that asks for them.
  if (mount->doc.forward_auth) request.forward_headers = credentials;
  auto answer = caller(*table, *mount, std::move(request));
  if (!answer || answer->status != 200) return "";
  const std::string& type = answer->content_type;
  if (type.size() > 8 && type.starts_with("text/html")) {
    std::string html = answer->body;
    if (html.find("<jolv-tile") != std::string::npos) {
      // The key list starts with this tile's own key, and nested tiles get the same caller.
      // Composition errors are only logged; the composed HTML is still shown.
      auto composed = expand(std::move(html), {nest_key(doc->name, "", {})}, table, kNestDepth, session, caller);
      for (const auto& line : composed.errors) mount_log().warn("paste tile {}: {}", doc->name, line);
      html = std::move(composed.html);
    }
    return fmt::format("<div class=\"paste-live-tile\" style=\"margin:10px 0;border:1px solid #1d2740\">{}</div>", html);
  }
  // This test precedes the SVG one: an SVG with a Base64 body becomes an img, and only one without
  // it is placed inline.
  if (type.starts_with("image/") && answer->body_base64)
    return fmt::format("<img alt=\"{}\" style=\"max-width:100%;border:1px solid #1d2740\" src=\"data:{};base64,{}\">",
                       html_escape(doc->name), type, *answer->body_base64);
  if (type.size() >= 9 && type.starts_with("image/svg"))
    return fmt::format("<div class=\"paste-live-tile\" style=\"margin:10px 0\">{}</div>", answer->body);
  return "";
}

}  // namespace quillory::tile_mount
