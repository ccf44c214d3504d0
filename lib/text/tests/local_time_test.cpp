/*
 * Formats one fixed instant with several patterns and time zones. TZ is process-wide state, so
 * each case sets it through a guard object that puts the old value back.
 */
#include "lib/text/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Sets TZ for one test and restores it.
struct ScopedTz {
  std::string old;
  bool had;
  explicit ScopedTz(const char* tz) {
    const char* v = std::getenv("TZ");
    had = v != nullptr;
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    if (had) old = v;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    // A variable that was not set before is removed again, since an empty TZ is not the same as
    // none.
    if (had) ::setenv("TZ", old.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

}  // namespace

TEST(LocalStamp, PatternsAndNanoseconds) {
  using namespace std::chrono;
  // 2026-01-05 14:15:02.004211903 UTC
  system_clock::time_point t{duration_cast<system_clock::duration>(seconds(1767622502) + nanoseconds(4211903))};
  struct Case {
    const char* tz;
    const char* pattern;
    const char* out;
  };
  // In a POSIX zone string the sign counts westwards, so CET-1 is one hour ahead of UTC and 14:15
  // becomes 15:15.
  for (const Case& c : {Case{"UTC", "%Y%m%d_%H%M%S_%f", "20260105_141502_004211903"},
                        Case{"UTC", "%Y-%m-%d %H:%M:%S", "2026-01-05 14:15:02"},
                        Case{"UTC", "%Y-%m-%d %H:%M", "2026-01-05 14:15"},
                        Case{"UTC", "100%% %f", "100% 004211903"},
                        Case{"CET-1", "%Y%m%d_%H%M%S", "20260105_151502"}}) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(qy::text::local_stamp(t, c.pattern), c.out) << c.pattern;
  }
}
