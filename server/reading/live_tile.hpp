// The live tile of a paste that is itself a mount document: the mount of the
// same name is called as the caller and its answer shown inside the page,
// nested tiles composed. Blocks on the call and the composition; holds the
// table it was given for its whole run. Safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "server/tiles/nest.hpp"

namespace quillory::tile_mount {

class MountTable;

// The tile's HTML, or "" when there is none (no document, no such mount, a
// load error, the session gate, a failed call, a status other than 200, a
// content type the page does not show). call defaults to the providers'.
std::string render_paste_live_tile(std::string_view body, const std::map<std::string, std::string>& credentials,
                                   std::shared_ptr<const MountTable> table, bool session,
                                   const MountCaller& call = {});
// The same from the body's document already read (doc_from_paste).
std::string render_paste_live_tile(const std::optional<MountDoc>& doc,
                                   const std::map<std::string, std::string>& credentials,
                                   std::shared_ptr<const MountTable> table, bool session,
                                   const MountCaller& call = {});

}  // namespace quillory::tile_mount
