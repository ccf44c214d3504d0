/*
 * Formats a time point in the process's time zone by filling in "%f" itself and leaving the other
 * directives to strftime.
 */
#include "lib/text/local_time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace qy::text {

std::string local_stamp(std::chrono::system_clock::time_point t, std::string_view pattern) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Rounds down, so the rest is never negative: half a second before the epoch gives -1 and
  // 500000000.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::tzset();
  if (!::localtime_r(&tt, &tm)) return {};
  // "%f" first, so strftime sees only its own directives ("%%f" stays).
  std::string pat;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'f') {
        pat += fmt::format("{:09}", nanos);
      } else {
        // Copying both characters keeps the second "%" of "%%f" from starting a directive.
        pat += pattern[i];
        pat += pattern[i + 1];
      }
      ++i;
      continue;
    }
    pat += pattern[i];
  }
  if (pat.empty()) return {};
  std::string out(pat.size() * 4 + 64, '\0');
  // Returns 0 when the result does not fit, which gives an empty stamp.
  std::size_t n = std::strftime(out.data(), out.size(), pat.c_str(), &tm);
  out.resize(n);
  return out;
}

std::string local_stamp_now(std::string_view pattern) { return local_stamp(std::chrono::system_clock::now(), pattern); }

}  // namespace qy::text
