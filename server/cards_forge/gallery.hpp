// The gallery's HTTP side: the collectible picture route.
#pragma once

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::gallery_cards {

// GET "/gallery/img/{qid}": source.jpg, else source.png, of the collectible
// folder under nft_dir(); 400 "bad image id" for a name that could leave
// the root, 404 "Image not found". The type follows the bytes, and the
// answer may not be sniffed or run as a document.
qy::http::Response image_route(const qy::http::Request& req);

}  // namespace quillory::gallery_cards
