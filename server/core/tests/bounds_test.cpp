// The request bounds read from the environment: sizes, ages, and the
// defaults kept for values that do not read.
#include "server/core/bounds.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillory::core {
namespace {

// Each table pairs a text with the number it must give, or nullopt where it must be refused. The
// size suffixes are powers of 1024 and upper case only: "64K" is 64 * 1024 = 65'536, and "1m" is
// refused. 17179869184 is 2^34, so with G (2^30) it comes to 2^64, one more than 64 bits can hold.
TEST(Bounds, SizesAndAges) {
  struct Size {
    std::string text;
    std::optional<std::uint64_t> want;
  } sizes[] = {
      {"268435456", 268'435'456}, {"256M", 268'435'456}, {"1G", 1'073'741'824}, {"64K", 65'536},
      {" 16M ", 16'777'216},      {"0", 0},              {"", std::nullopt},    {"M", std::nullopt},
      {"-1", std::nullopt},       {"+1", std::nullopt},  {"1.5G", std::nullopt}, {"1T", std::nullopt},
      {"1m", std::nullopt},       {"17179869184G", std::nullopt},  // past 64 bits
  };
  for (const auto& c : sizes) EXPECT_EQ(parse_size(c.text), c.want) << c.text;
  // Ages come out in seconds: "7d" is 7 * 86'400 = 604'800, the same as the plain number in the
  // first row. A unit without digits is refused.
  struct Age {
    std::string text;
    std::optional<std::uint64_t> want;
  } ages[] = {{"604800", 604'800}, {"7d", 604'800}, {"12h", 43'200}, {"30m", 1'800},
              {"90s", 90},         {"1w", std::nullopt}, {"d", std::nullopt}, {"-7d", std::nullopt}};
  for (const auto& c : ages) EXPECT_EQ(parse_age_seconds(c.text), c.want) << c.text;
}

TEST(Bounds, SettingsWithTheirDefaults) {
  // This lookup knows no name, so each field must show its default.
  const Bounds defaults = read_bounds([](const char*) { return std::optional<std::string>(); });
  EXPECT_EQ(defaults.xz_memory, 268'435'456u);
  EXPECT_EQ(defaults.archive_decoded, 1'073'741'824u);
  EXPECT_EQ(defaults.session_cache, 67'108'864u);
  EXPECT_EQ(defaults.session_budget, 1'073'741'824u);
  EXPECT_EQ(defaults.session_max_age_seconds, 604'800u);
  EXPECT_EQ(defaults.previews, 0u);
  EXPECT_EQ(defaults.file_view, 16'777'216u);
  EXPECT_EQ(defaults.input, 268'435'456u);
  EXPECT_EQ(defaults.paste_work, 268'435'456u);
  EXPECT_EQ(defaults.paste_work_wait_seconds, 10u);
  // previews is 0 by default, yet preview_slots() must still give at least one; the exact number
  // is left open.
  EXPECT_GE(defaults.preview_slots(), 1u);

  const std::map<std::string, std::string> env = {
      {"ARCHIVE_XZ_MEMORY", "64M"},     {"ARCHIVE_DECODED_LIMIT", "2G"}, {"ARCHIVE_SESSION_CACHE", "1M"},
      {"ARCHIVE_SESSION_BUDGET", "0"},  {"ARCHIVE_SESSION_MAX_AGE", "1d"}, {"ARCHIVE_PREVIEWS", "3"},
      {"FILE_VIEW_LIMIT", "lots"},      {"INPUT_LIMIT", "1K"},           {"PASTE_WORK_BUDGET", "64M"},
      {"PASTE_WORK_WAIT", "0"},
  };
  const Bounds b = read_bounds([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  EXPECT_EQ(b.xz_memory, 67'108'864u);
  // 2 * 2^30 is one more than a signed 32-bit integer can hold.
  EXPECT_EQ(b.archive_decoded, 2'147'483'648u);
  EXPECT_EQ(b.session_cache, 1'048'576u);
  EXPECT_EQ(b.session_budget, 1'073'741'824u);  // 0 keeps the default
  EXPECT_EQ(b.session_max_age_seconds, 86'400u);
  EXPECT_EQ(b.preview_slots(), 3u);
  EXPECT_EQ(b.file_view, 16'777'216u);  // does not read: the default
  EXPECT_EQ(b.input, 1'024u);
  EXPECT_EQ(b.paste_work, 67'108'864u);
  // Zero is a real value for the wait, while session_budget above takes it as no setting; one
  // common rule for both would break one of these checks.
  EXPECT_EQ(b.paste_work_wait_seconds, 0u);  // no wait: busy answers at once
}

}  // namespace
}  // namespace quillory::core
