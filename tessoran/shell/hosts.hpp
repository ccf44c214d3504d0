// The host pages: the nspawn machines and the declaration report
// ("/status", "/status.json"), the local IPFS node ("/ipfs", "/ipfs.json"). Each request
// measures afresh and always answers 200 with "cache-control: no-store".
#pragma once

#include "tessoran/shell/respond.hpp"

namespace tessoran {

Response status_fragment(const AppPtr& app);
Response status_json(const AppPtr& app);
Response ipfs_fragment(const AppPtr& app);
Response ipfs_json(const AppPtr& app);

}  // namespace tessoran
