// The host pages: the local IPFS node ("/ipfs", "/ipfs.json"). Each request
// measures afresh and always answers 200 with "cache-control: no-store".
#pragma once

#include "tessoran/shell/respond.hpp"

namespace tessoran {

Response ipfs_fragment(const AppPtr& app);
Response ipfs_json(const AppPtr& app);

}  // namespace tessoran
