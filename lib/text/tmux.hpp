// Text handed to tmux, which expands some of its arguments as formats: a
// "#(...)" there runs a command in tmux's shell. Pure, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qy::text {

// A text that tmux expands as a format (a window or session name given with
// -n or -s, a start directory given with -c), spelled so that tmux keeps it
// as written and runs nothing in it: each "#" written "##", except a run of
// "#" just before "[", which tmux keeps as it is. Not for targets (-t),
// which tmux 3.3 reads as they are, so "##" there names nothing. Which
// session names tmux keeps at all is tmux_session_name_fault's (guards.hpp).
std::string tmux_literal(std::string_view s);

}  // namespace qy::text
