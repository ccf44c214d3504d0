// The "date" option every operation shares: it names files, so only a
// calendar date YYYY-MM-DD is taken; "all" hands one option set to every
// step, so they all refuse alike.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "queravel/base/opts.hpp"

namespace queravel {

// None when the option is absent; "bad date {}: expected YYYY-MM-DD" when
// it is not a calendar date.
std::expected<std::optional<std::string>, std::string> date_option(const opts::Opts& o);

}  // namespace queravel
