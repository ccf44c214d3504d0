#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/cids/tests/support/gateway_standin.hpp"
#include "server/cli/cids_fetch.hpp"
#include "server/cli/tests/run_words.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using quillory::Output;

namespace {

// Raw CIDv1 (sha2-256) of "hello" and "world", worked out apart from this code.
const std::string kHello = "bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq";
const std::string kWorld = "bafkreicin2sgejgrxnh3nahtj56jvwlkr4sozcf6opvi4wtmmuta5hfyu4";

using qy::testing::put;
using qy::testing::slurp;

quillory::CidFetchArgs fetch_args(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"cids", "fetch"};
  all.insert(all.end(), args.begin(), args.end());
  auto parsed = quillory::Cli::command_line(all);
  auto* cli = std::get_if<quillory::Cli>(&parsed);
  // ADD_FAILURE records the failure but does not leave the function, so the return keeps the last
  // line from reading a missing command.
  if (!cli || !cli->command) {
    ADD_FAILURE() << "arguments did not parse";
    return {};
  }
  return std::get<quillory::CidFetchArgs>(std::get<quillory::CidsArgs>(*cli->command).command);
}

quillory::RunOutcome run(const std::vector<std::string>& args, Output& out) {
  return quillory::testing::run_words({"cids", "fetch"}, args, out);
}

// Answers like the paste creation, with ids p1, p2, … (every odd one as a
// paste stored earlier).
quillory::cid_collection::FetchOptions numbered_store() {
  quillory::cid_collection::FetchOptions o;
  // The count lives inside the lambda, hence mutable. It moves before the test, so p1 is answered
  // as new and p2, whose uucp_path is empty, as an existing paste.
  o.store = [n = 0](const quillory::model::Paste&, const std::string&) mutable {
    ++n;
    const bool earlier = n % 2 == 0;
    return qy::http::Response::json(
        200, "{\"id\":\"p" + std::to_string(n) + "\",\"url\":\"/paste/p" + std::to_string(n) + "\",\"uucp_path\":\"" +
                 (earlier ? "" : "/s/p.txt") + "\"}");
  };
  return o;
}

struct FetchCli : ::testing::Test {
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  quillory::cids_test::GatewayStandin gw;
  std::string spool;
  void SetUp() override {
    home.apply_env();
    env.set("IPFS_GATEWAYS", gw.url());
    spool = home.spool().string();
    gw.put(kHello, "hello");
    // Only "world" is put here, which makes it the local one; "hello" has to come from the
    // gateway.
    quillory::ipfs_test::put_raw(home.state() / "ipfs", "world");
    // This body names both CIDs, which gives a run without --cid its two candidates.
    put(home.spool() / "note.txt", "--- note ---\nTitle: Note\n\n" + kHello + " " + kWorld + "\n");
    put(home.spool() / "index.jsonl", "{\"id\":\"note\",\"title\":\"Note\"}\n");
  }
};

}  // namespace

TEST(FetchCandidates, CommaPiecesTrimmedBlankOnesDropped) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"a, ,b", "c"}, {"a", "b", "c"}},
      {{""}, {}},
      {{" , ,"}, {}},
      {{"a,a", " a "}, {"a", "a", "a"}},
  };
  // Duplicates are kept: {"a,a", " a "} splits into a, a and " a ", and trimming makes that three
  // times a.
  for (const auto& c : cases) EXPECT_EQ(quillory::fetch_candidates(c.values), c.want);
}

TEST_F(FetchCli, FetchesFromPasteBodiesThenCountsThemLinked) {
  Output out;
  ASSERT_TRUE(run({}, out));
  const std::string hello_id = slurp(home.spool() / (kHello + ".cid"));
  const std::string world_id = slurp(home.spool() / (kWorld + ".cid"));
  EXPECT_FALSE(hello_id.empty());
  EXPECT_EQ(out.out(), spool +
                           ": candidates 2 | already linked 0 | already local 1 | fetched 1 | created 2 | existing 0 | "
                           "not local 0 | failed 0\n  " +
                           kHello + " -> " + hello_id + "\n  " + kWorld + " -> " + world_id + "\n");
  EXPECT_EQ(out.err(), "");

  Output again;
  // Both CIDs were linked by the run above. A linked CID is counted as that alone, so the locally
  // held one no longer adds to already_local and no paste is created.
  ASSERT_TRUE(run({"--cid", kHello + "," + kWorld, "--json"}, again));
  EXPECT_EQ(again.out(), R"({
  "requested": 2,
  "already_linked": 2,
  "already_local": 0,
  "fetched": 0,
  "not_local": 0,
  "created": 0,
  "reused": 0,
  "failed": [],
  "pastes": [],
  "dry_run": false
}
)");
}

TEST_F(FetchCli, TextLinesForPastesReusedPastesAndFailures) {
  const std::string other = "bafkreih7uy2yhx5gobvypuuexbvq22j2cypeqqfk2lc46225e7b3syq7pu";  // nowhere
  Output out;
  // The third CID is neither local nor on the gateway. Its failure becomes one line of the report;
  // the run still succeeds and the other two are stored.
  ASSERT_TRUE(quillory::run_cid_fetch_cli(fetch_args({"--cid", kHello, "--cid", kWorld + ", " + other}), out,
                                          numbered_store()));
  EXPECT_EQ(out.out(), spool +
                           ": candidates 3 | already linked 0 | already local 1 | fetched 1 | created 1 | existing 1 | "
                           "not local 0 | failed 1\n"
                           "  " + kHello + " -> p1\n"
                           "  " + kWorld + " -> p2 (existing paste)\n"
                           "  ! " + other + ": 1 of 1 blocks missing, none fetchable: " + other + ": " + gw.url() +
                           ": HTTP 404 Not Found\n");
}

TEST_F(FetchCli, TwentyFiveFailuresPrintTwentyLines) {
  // A lone comma leaves the list of gateways empty, which leads to the message checked at the end.
  env.set("IPFS_GATEWAYS", ",");
  std::vector<std::string> args;
  for (int i = 0; i < 25; ++i) {
    args.push_back("--cid");
    // Hashing different texts gives 25 distinct CIDs whose blocks are stored nowhere.
    args.push_back(quillory::ipfs::paste_cid(qy::mf::as_bytes("block " + std::to_string(i))));
  }
  Output out;
  ASSERT_TRUE(run(args, out));
  const std::string& text = out.out();
  // The first line keeps the full count of 25 although only 20 failures are listed below it.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            spool + ": candidates 25 | already linked 0 | already local 0 | fetched 0 | created 0 | existing 0 | "
                    "not local 0 | failed 25");
  std::size_t lines = 0;
  for (std::size_t at = text.find("\n  ! "); at != std::string::npos; at = text.find("\n  ! ", at + 1)) ++lines;
  EXPECT_EQ(lines, 20u);
  EXPECT_NE(text.find(": no gateways configured (IPFS_GATEWAYS is empty)\n"), std::string::npos);
}

TEST_F(FetchCli, FromTakesTheReferencesOfAPasteAndDryRunsSaySo) {
  Output out;
  // The empty --cid adds no candidate, so both come from the note. The local count stays at 0
  // although "world" is in the block store, because this dry run does not sort the candidates any
  // further.
  ASSERT_TRUE(run({"--cid", "", "--from", "note", "--dry-run", "--offline"}, out));
  EXPECT_EQ(out.out(), spool +
                           ": candidates 2 | already linked 0 | already local 0 | fetched 0 | created 0 | existing 0 | "
                           "not local 0 | failed 0 (dry run)\n");
  EXPECT_FALSE(fs::exists(home.spool() / (kWorld + ".cid")));
  EXPECT_TRUE(gw.requests().empty());

  Output json;
  ASSERT_TRUE(run({"--from", "note", "--limit", "1", "--offline", "--dry-run", "--json"}, json));
  // The limit of 1 does not lower the requested count.
  EXPECT_NE(json.out().find("\"requested\": 2,"), std::string::npos);
  EXPECT_NE(json.out().find("\"dry_run\": true\n}\n"), std::string::npos);
}

TEST_F(FetchCli, RefusalsBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    bool blank_env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--from", "nothing-here"}, false, "no paste or CID 'nothing-here' in " + spool},
      {{"--spool", "  "}, true, "no spool: pass --spool or set UUCP_SPOOL"},
      {{}, true, "no spool: pass --spool or set UUCP_SPOOL"},
  };
  for (const auto& c : cases) {
    // The variable is not set back within the loop, so the case that needs the spool has to come
    // first.
    if (c.blank_env) env.set("UUCP_SPOOL", " ");
    Output out;
    auto r = run(c.args, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(out.out(), "");
  }
  EXPECT_TRUE(gw.requests().empty());
  EXPECT_EQ(slurp(home.spool() / "index.jsonl"), "{\"id\":\"note\",\"title\":\"Note\"}\n");
}
