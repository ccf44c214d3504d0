// The shell's shared HTML escaper: & < > " ' as &amp; &lt; &gt; &quot; &#x27;
// in one pass, everything else copied. Pure, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/text/escape.hpp"

namespace tessoran::ipfs_node {

inline std::string esc(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }

}  // namespace tessoran::ipfs_node
