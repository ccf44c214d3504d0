// The browser page of the federated search (GET /omnisearch and
// /tile/omnisearch): one document whose script asks /api/omnisearch and
// shows the committed plan, the source errors and the hits. Pure.
#pragma once

#include <string>
#include <string_view>

namespace quillory::omnisearch {

// base_path loses its trailing "/" and becomes the script's `bp`.
std::string page_html(std::string_view base_path);

}  // namespace quillory::omnisearch
