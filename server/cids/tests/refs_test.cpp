#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cids/refs.hpp"

namespace cc = quillory::cid_collection;

namespace {

const std::string kV1 = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";
const std::string kV1Upper = "BAFKREIF2PALL7DYBZ7VECQKA3ZO24IRDWABWDI4WC55JZNAQ75Q7EAAVVU";
const std::string kV0 = "QmatYkNGZnELf8cAGdyJpUca2PyY4szai3RHyyWofNY1pY";
const std::string kZ = "zb2rhjCBERUodVMcKTiFjjbWP12nfh2nNKKcpDNHeQPReWC2G";
const std::string kOther = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";

using List = std::vector<std::string>;

}  // namespace

TEST(CidsIn, TokensTable) {
  struct Case {
    std::string text;
    List want;
  } cases[] = {
      {"see " + kV1 + ".", {kV1}},
      {"(" + kV1 + ") and [" + kOther + "]", {kV1, kOther}},
      {"https://gw.example/ipfs/" + kV1 + "/readme", {kV1}},
      {"cid:" + kV1, {}},
      {"https://x/?cid=" + kV1, {}},
      {kV1 + "-x " + kV1 + "=", {}},
      {"!?" + kV1 + "#@:", {kV1}},
      {"about=\"#" + kV1 + "\"", {kV1}},
      {kV1Upper + " f01551220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", {}},
      {"bafkqadtypb4hq6dypb4hq6dypb4hq bafkqad3ypb4hq6dypb4hq6dypb4hq6a", {"bafkqad3ypb4hq6dypb4hq6dypb4hq6a"}},
      {kV1 + " " + kV1 + "\n" + kV1, {kV1}},
      {kV0 + " " + kV1 + " " + kZ + " " + kV0, {kV0, kV1, kZ}},
      {"x\u3000" + kV1 + "\u00a0" + kOther + "\u2029y", {kV1, kOther}},
      {"a;" + kV1 + "|" + kOther + "`", {kV1, kOther}},
      // Traversal in front of a CID splits at "/": only the CID is taken.
      {"../../x/ipfs/" + kV1, {kV1}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::cids_in(c.text), c.want) << c.text;
}
