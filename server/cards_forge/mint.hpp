// The gallery mint (POST "/gallery/mint"): one uploaded PNG or JPEG becomes
// a collectible folder "mint_{stamp}_{hash12}" under nft_dir() holding the
// picture, a standalone page and a witnessed metadata.rdfa, with the page,
// the metadata and the picture added to the local block store. Each mint
// gets a folder of its own (a taken name gets "_2", "_3", ...). Stateless;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::handlers {

// Largest picture a mint takes (413 {"error":"image too large"} above).
inline constexpr std::size_t kMintImageLimit = 16u << 20;

std::string mint_nft_page(std::string_view title, std::string_view description, std::string_view creator,
                          std::string_view witness, std::string_view created, std::string_view source_cid,
                          std::string_view image, std::string_view media_type);

// The mint on an already read body; the caller has checked the agent.
qy::http::Response gallery_mint(const qy::http::Request& req, std::string_view body);

}  // namespace quillory::handlers
