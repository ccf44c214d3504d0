// The build identity the pages and status routes show. The commit is fixed
// when the server is built (a build step regenerates it whenever HEAD moves):
// 40 lower-case hex digits, or 40 zeros when built outside a git tree.
// Link server_build_commit for these; it is apart from server_core so that a
// new commit relinks only the programs that show it.
#pragma once

#include <string_view>

namespace quillory::core {

std::string_view build_commit();
// Not recorded: always "unknown".
std::string_view build_time();

}  // namespace quillory::core
