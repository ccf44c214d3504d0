// Aids for the knowledge stores' tests: a clock the test moves by hand, and
// file times set to the second.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "harrowell/src/store_kit/store_kit.hpp"

namespace harrowell::testing {

struct FakeClock {
  explicit FakeClock(std::int64_t now = 1'800'000'000) : unix(now) {}
  std::atomic<std::int64_t> unix;
  std::atomic<std::int64_t> mono{1000};
  store_kit::Clock clock() {
    return store_kit::Clock{[this] { return unix.load(); },
                            [this] { return store_kit::Instant{} + std::chrono::seconds(mono.load()); }};
  }
};

inline void set_mtime(const std::filesystem::path& p, std::int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

}  // namespace harrowell::testing
