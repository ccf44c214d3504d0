#include "queravel/base/dateopt.hpp"

#include <fmt/format.h>

#include "queravel/base/conf.hpp"

namespace queravel {

std::expected<std::optional<std::string>, std::string> date_option(const opts::Opts& o) {
  auto d = o.text("date");
  if (!d) return std::optional<std::string>{};
  if (!conf::is_calendar_date(*d))
    return std::unexpected(fmt::format("bad date {}: expected YYYY-MM-DD", *d));
  return d;
}

}  // namespace queravel
