/*
 * Returns the commit text from ql_git_commit.hpp and a fixed build time.
 */
#include "server/core/build_commit.hpp"

#include "ql_git_commit.hpp"

namespace quillory::core {

std::string_view build_commit() { return QL_GIT_COMMIT; }
std::string_view build_time() { return "unknown"; }

}  // namespace quillory::core
