#include "lib/http/forwarded.hpp"

#include <gtest/gtest.h>

#include "tests/support/guard_cases.hpp"

namespace {

using qy::http::forwarded_prefix;
using qy::http::Headers;

Headers with_prefix(const std::string& v) {
  Headers h;
  h.add("X-Forwarded-Prefix", v);
  return h;
}

TEST(ForwardedPrefix, TrailingSlashesGoAndBadValuesCountAsAbsent) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"/pastebin", "/pastebin"}, {"/a/b//", "/a/b"}, {"/", ""}, {"", ""},
      {"/%5Cevil.com", "/%5Cevil.com"},  // stays escaped in a link: a path of this host
  };
  for (const auto& c : cases) EXPECT_EQ(forwarded_prefix(with_prefix(c.in)), c.want) << c.in;
  EXPECT_EQ(forwarded_prefix(Headers{}), std::nullopt);
  for (const auto& row : qy::testing::refused_paths_and_names())
    EXPECT_EQ(forwarded_prefix(with_prefix(row)), std::nullopt) << row;
}

}  // namespace
