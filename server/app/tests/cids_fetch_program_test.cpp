#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "server/cids/tests/support/gateway_standin.hpp"
#include "server/app/tests/run_batch.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

// Raw CIDv1 (sha2-256) of "hello", worked out apart from this code.
const std::string kHello = "bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq";

using qy::testing::slurp;

using quillory::testing::run_batch;

}  // namespace

TEST(CidsFetchProgram, StoresAPasteThenFindsItLinkedAndReportsAGatewayThatIsDown) {
  qy::testing::TestHome home;
  quillory::cids_test::GatewayStandin gw;
  gw.put(kHello, "hello");
  const std::string spool = home.spool().string();
  { std::ofstream(home.spool() / "note.txt") << "--- note ---\nTitle: Note\n\nsee " << kHello << "\n"; }
  { std::ofstream(home.spool() / "index.jsonl") << "{\"id\":\"note\",\"title\":\"Note\"}\n"; }
  auto env = qy::proc::Environment()
                 .set("UUCP_SPOOL", spool)
                 .set("IPFS_PATH", (home.state() / "ipfs").string())
                 .set("IPFS_GATEWAYS", gw.url())
                 .set("PASTE_BLOCK_POOL", "off");

  auto first = run_batch({"cids", "fetch"}, env);
  EXPECT_EQ(first.status.code, 0) << first.err.bytes;
  const std::string id = slurp(home.spool() / (kHello + ".cid"));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(first.out.bytes, spool +
                                 ": candidates 1 | already linked 0 | already local 0 | fetched 1 | created 1 | "
                                 "existing 0 | not local 0 | failed 0\n  " +
                                 kHello + " -> " + id + "\n");
  EXPECT_TRUE(fs::exists(home.spool() / (id + ".txt")));

  auto second = run_batch({"cids", "fetch", "--cid", kHello}, env);
  EXPECT_EQ(second.status.code, 0);
  EXPECT_EQ(second.out.bytes, spool +
                                  ": candidates 1 | already linked 1 | already local 0 | fetched 0 | created 0 | "
                                  "existing 0 | not local 0 | failed 0\n");

  // A CID the gateway cannot give: the run finishes and says why.
  qy::testing::ClosedPort closed;
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.port());
  const std::string other = "bafkreicin2sgejgrxnh3nahtj56jvwlkr4sozcf6opvi4wtmmuta5hfyu4";
  auto down = run_batch({"cids", "fetch", "--cid", other}, env.set("IPFS_GATEWAYS", dead));
  EXPECT_EQ(down.status.code, 0);
  EXPECT_NE(down.out.bytes.find("| failed 1\n  ! " + other + ": 1 of 1 blocks missing, none fetchable: " + other +
                                ": " + dead + ": "),
            std::string::npos)
      << down.out.bytes;
  EXPECT_FALSE(fs::exists(home.spool() / (other + ".cid")));
}
