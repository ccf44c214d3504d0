/*
 * Answers each lookup with no paste id, whatever the arguments.
 */
#include "server/model/cid_lookup.hpp"

namespace quillory::model {

std::optional<std::string> paste_id_for_cid(const std::string&, std::string_view) {
  return std::nullopt;
}

}  // namespace quillory::model
