// The paste id a CID names through the CID token in spool file names. The
// content-addressing layer owns the rule; the spool operations reach it
// through this one entry point.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillory::model {

std::optional<std::string> paste_id_for_cid(const std::string& spool, std::string_view id);

}  // namespace quillory::model
