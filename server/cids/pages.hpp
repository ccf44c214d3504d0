// The CID-references box of the paste page: a pure text builder over one
// resolution. Every text from data is HTML-escaped. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "server/cids/refs.hpp"

namespace quillory::cid_collection {

// The box (a style block and a table), or "" when there are no refs. base is
// the URL path prefix of the paste links.
std::string render_refs(const Resolution& r, std::string_view base);

// The first 16 characters of a CID, for link texts.
std::string short_cid(std::string_view cid);

}  // namespace quillory::cid_collection
