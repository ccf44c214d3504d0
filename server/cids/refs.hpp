// CID references of pastes: the CID tokens a text mentions, the header block
// of a paste file, the spool catalogue, and the resolution of one paste into
// the CIDs its body references. Reads files only; no state, no locks; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillory::cid_collection {

// The CID tokens of text, each once, in order of first occurrence. Tokens
// split at Unicode white space and at " ' ( ) * , / ; < > [ \ ] ` { | },
// lose ". : ! ? # @" at both ends, and are taken when 32 to 128 bytes long,
// beginning "Qm", "ba" or "z", and a whole CID text (qy::mf::is_cid_text).
std::vector<std::string> cids_in(std::string_view text);

}  // namespace quillory::cid_collection
