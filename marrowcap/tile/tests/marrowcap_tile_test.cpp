// The built libmarrowcap.so as the paste server's tile host loads it.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/plugin_lib.hpp"

TEST(MarrowcapTile, PingsAndRendersTheProofCard) {
  qy::testing::TileLib lib(MARROWCAP_SO);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  EXPECT_EQ(lib.ping(), 1);
  auto answer = lib.render(nullptr);
  ASSERT_TRUE(answer);
  // Rendering with a null request and with a JSON one must give the same text, which pins that the
  // request has no influence.
  EXPECT_EQ(lib.render("{\"tile\":\"marrowcap\"}"), answer);
  auto doc = nlohmann::json::parse(*answer);
  EXPECT_EQ(doc["title"], "Lirrow \u2014 Zantor Launch Dialog Proof");
  // The trailing newline shows that the JSON escape was decoded.
  EXPECT_TRUE(doc["html"].get<std::string>().starts_with("<div class=\"marrowcap\">\n"));
}
