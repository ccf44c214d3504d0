/*
 * Tests the run that turns CIDs mentioned in a spool into pastes of their own, taking each block
 * from the local store or from a gateway that the test controls. The fixture's note mentions three
 * CIDs, one on the gateway, one stored locally and one found nowhere, so a single run meets each
 * outcome. Results are checked in the report and also on disk, through the paste files, the index
 * and the .cid alias files that make a CID count as linked. The closing tests call the helper
 * functions on their own, without the gateway.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/cids/fetch.hpp"
#include "server/cids/scan.hpp"
#include "server/cids/tests/support/gateway_standin.hpp"
#include "server/intake/create_paste.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "server/model/index.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace quillory;
using cid_collection::FetchReport;
using cid_collection::fetch_to_pastes;
using cids_test::GatewayStandin;

namespace {

// Raw CIDv1 (sha2-256) of "hello", "world" and "missing", worked out apart
// from this code.
const std::string kHello = "bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq";
const std::string kWorld = "bafkreicin2sgejgrxnh3nahtj56jvwlkr4sozcf6opvi4wtmmuta5hfyu4";
const std::string kMissing = "bafkreih7uy2yhx5gobvypuuexbvq22j2cypeqqfk2lc46225e7b3syq7pu";

using qy::testing::put;
using qy::testing::slurp;

struct FetchSpool : ::testing::Test {
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  GatewayStandin gw;
  std::string spool;
  fs::path repo;

  void SetUp() override {
    home.apply_env();
    spool = home.spool().string();
    repo = home.state() / "ipfs";
    // The gateway is a member, so it exists before SetUp runs and its address can be handed over
    // here.
    env.set("IPFS_GATEWAYS", gw.url());
    gw.put(kHello, "hello");
    ipfs_test::put_raw(repo, "world");  // already in the local store
    // The order of the three CIDs in this body matters: later tests expect the pastes in it, and a
    // limit of 1 takes the first, kHello. The index row below names no ipfs_cid, so none of the
    // three starts out linked.
    put(home.spool() / "note.txt", "--- note ---\nTitle: Note\n\nsee " + kHello + ", " + kWorld + " and " + kMissing + "\n");
    put(home.spool() / "index.jsonl", "{\"id\":\"note\",\"title\":\"Note\"}\n");
  }

  // The FetchedPaste of cid in the report, or a test failure.
  const cid_collection::FetchedPaste& made(const FetchReport& r, const std::string& cid) {
    // The reference points into the report, which must therefore outlive it.
    for (const auto& p : r.pastes)
      if (p.cid == cid) return p;
    ADD_FAILURE() << "no paste for " << cid;
    // ADD_FAILURE does not end the function, so a value is still needed. It is static so that the
    // returned reference stays valid.
    static const cid_collection::FetchedPaste none;
    return none;
  }
};

}  // namespace

TEST_F(FetchSpool, FetchesFromTheGatewayIntoPastesAndASecondRunFindsThemLinked) {
  // Without a list, the CIDs come from the paste bodies. The three split into one already local,
  // one fetched and one failed, and the two that have a block become the two created pastes.
  const FetchReport r = fetch_to_pastes(spool, std::nullopt, 100, false, false);
  EXPECT_EQ(r.requested, 3u);
  EXPECT_EQ(r.already_linked, 0u);
  EXPECT_EQ(r.already_local, 1u);
  EXPECT_EQ(r.fetched, 1u);
  EXPECT_EQ(r.not_local, 0u);
  EXPECT_EQ(r.created, 2u);
  EXPECT_EQ(r.reused, 0u);
  EXPECT_FALSE(r.dry_run);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].cid, kMissing);
  // The message gathers the missing CID, the gateway asked and its answer, so one failure can be
  // traced without a log.
  EXPECT_EQ(r.failed[0].error, "1 of 1 blocks missing, none fetchable: " + kMissing + ": " + gw.url() +
                                   ": HTTP 404 Not Found");
  ASSERT_EQ(r.pastes.size(), 2u);
  EXPECT_EQ(r.pastes[0].cid, kHello);  // in the order of the body
  EXPECT_EQ(r.pastes[1].cid, kWorld);

  const auto& hello = made(r, kHello);
  EXPECT_EQ(hello.bytes, 5u);
  EXPECT_FALSE(hello.reused);
  EXPECT_EQ(hello.url, "/paste/" + hello.paste_id);
  EXPECT_TRUE(ipfs::has_block(kHello));  // the mirror stored it
  // The alias file is named after the CID and holds just the id of the paste, with no line feed.
  EXPECT_EQ(slurp(home.spool() / (kHello + ".cid")), hello.paste_id);
  EXPECT_EQ(slurp(home.spool() / (kWorld + ".cid")), made(r, kWorld).paste_id);
  EXPECT_FALSE(fs::exists(home.spool() / (kMissing + ".cid")));

  const std::string text = slurp(home.spool() / (hello.paste_id + ".txt"));
  // The title and the keyword use the first 16 characters of the CID, while the description and
  // the body carry it whole.
  EXPECT_NE(text.find("Title: IPFS bafkreibm6jg3ux5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Description: Content fetched from IPFS CID " + kHello + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Keywords: ipfs-fetched, cid-bafkreibm6jg3ux5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\nSource-CID: " + kHello + "\nBytes: 5\n\nhello"), std::string::npos) << text;
  auto rows = handlers::read_index_entries(spool);
  // The note's row stays first, and the two new rows follow in the order their pastes were made.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].id, hello.paste_id);
  EXPECT_EQ(rows[1].title, "IPFS bafkreibm6jg3ux5");

  // Only the CID the gateway lacks is left to do from the paste bodies.
  const auto requests_before = gw.requests().size();
  // CIDs taken from paste bodies are filtered before they are counted: the two that now have
  // aliases are not requested at all. The single new gateway request is the retry of kMissing.
  const FetchReport again = fetch_to_pastes(spool, std::nullopt, 100, false, false);
  EXPECT_EQ(again.requested, 1u);
  EXPECT_EQ(again.failed.size(), 1u);
  EXPECT_TRUE(again.pastes.empty());
  EXPECT_EQ(gw.requests().size(), requests_before + 1);

  // Listed CIDs are counted before the link check, so here the same two appear as requested and as
  // already linked.
  const FetchReport listed = fetch_to_pastes(spool, std::vector<std::string>{kHello, kWorld}, 100, false, false);
  EXPECT_EQ(listed.requested, 2u);
  EXPECT_EQ(listed.already_linked, 2u);
  EXPECT_EQ(listed.created + listed.reused + listed.fetched + listed.already_local, 0u);

  // The aliases also link both CIDs for the spool scan, which leaves kMissing as its one unlinked
  // CID.
  auto scanned = cid_collection::scan(spool, cid_collection::load_entries(spool), 0);
  EXPECT_EQ(scanned.report.unlinked, std::vector<std::string>{kMissing});
}

TEST_F(FetchSpool, ModesAndLimitsTakeNoMoreThanTheyShould) {
  // The numbers in each row follow this order of members. requested counts distinct valid CIDs
  // before the limit or mode applies, so it is 3 even with a limit of 0.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> cids;
    std::uint64_t limit;
    bool offline, dry_run;
    std::uint64_t requested, already_local, fetched, not_local, created;
    std::size_t failed;
  };
  // Offline, a CID without a local block counts as not_local and not as failed: 3 requested give 1
  // local and 2 not local. In the last row five entries shrink to one, since two are repeats of
  // kWorld after trimming and the others are not CIDs.
  const std::vector<Case> cases = {
      {"limit 0 takes nothing", std::nullopt, 0, false, false, 3, 0, 0, 0, 0, 0},
      {"limit 1 takes only the first", std::nullopt, 1, false, false, 3, 0, 1, 0, 1, 0},
      {"a dry run only counts", std::nullopt, 100, false, true, 3, 0, 0, 0, 0, 0},
      {"offline uses the local block only", std::nullopt, 100, true, false, 3, 1, 0, 2, 1, 0},
      {"invalid and repeated CIDs are not requested",
       std::vector<std::string>{"not-a-cid", " " + kWorld + " ", kWorld, "../x/ipfs/" + kWorld, ""}, 100, true, false,
       1, 1, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qy::testing::TempDir fresh;
    const std::string s = (fresh.path() / "spool").string();
    // Each case works on its own copy of the spool. Otherwise the aliases made by one case would
    // leave the next with CIDs already linked.
    fs::copy(home.spool(), s, fs::copy_options::recursive);
    // A store of its own: a block the mirror brings in stays in its case.
    const fs::path own_repo = fresh.path() / "ipfs";
    fs::create_directories(own_repo);
    env.set("IPFS_PATH", own_repo.string());
    // The new store starts empty, so the block that counts as local has to be put in again.
    ipfs_test::put_raw(own_repo, "world");
    // The gateway is shared by all cases and its request list keeps growing, so the check below
    // compares with the count at this point.
    const auto asked = gw.requests().size();
    const FetchReport r = fetch_to_pastes(s, c.cids, c.limit, c.offline, c.dry_run);
    EXPECT_EQ(r.requested, c.requested);
    EXPECT_EQ(r.already_linked, 0u);
    EXPECT_EQ(r.already_local, c.already_local);
    EXPECT_EQ(r.fetched, c.fetched);
    EXPECT_EQ(r.not_local, c.not_local);
    EXPECT_EQ(r.created, c.created);
    EXPECT_EQ(r.reused, 0u);
    EXPECT_EQ(r.failed.size(), c.failed);
    EXPECT_EQ(r.pastes.size(), c.created);
    EXPECT_EQ(r.dry_run, c.dry_run);
    if (c.offline || c.dry_run || c.limit == 0) {
      EXPECT_EQ(gw.requests().size(), asked) << "no gateway request";
    }
    if (c.dry_run || c.limit == 0) {
      EXPECT_EQ(slurp(fs::path(s) / "index.jsonl"), "{\"id\":\"note\",\"title\":\"Note\"}\n");
      // The two entries are the note and the index: no paste and no alias was written.
      EXPECT_EQ(std::distance(fs::directory_iterator(s), fs::directory_iterator()), 2);
    }
  }
}

TEST_F(FetchSpool, GatewayFailuresAreReportedPerCid) {
  qy::testing::ClosedPort closed;
  // A port with no listener refuses the connection, which tests a gateway that cannot be reached
  // as opposed to one that answers with an error.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    const char* name;
    std::string gateways;
    GatewayStandin::Mode mode;
    std::uint64_t budget;
    std::string error;  // the text after "{cid}: {gateway}: ", or whole when the gateway is blank
  };
  const std::string prefix = "1 of 1 blocks missing, none fetchable: " + kHello + ": ";
  // The oversized answer is one byte over 16 MiB: 16 * 1024 * 1024 + 1 = 16777217. A gateway list
  // of a single comma holds no address and is reported as empty. A budget of 0 is refused before
  // the gateway is asked, as the request count below confirms.
  const std::vector<Case> cases = {
      {"not found", gw.url(), GatewayStandin::Mode::not_found, cid_collection::kFetchBudget,
       prefix + gw.url() + ": HTTP 404 Not Found"},
      {"oversized", gw.url(), GatewayStandin::Mode::oversized, cid_collection::kFetchBudget,
       prefix + gw.url() + ": 16777217 bytes exceeds the block cap"},
      {"no gateway", ",", GatewayStandin::Mode::serve, cid_collection::kFetchBudget,
       "no gateways configured (IPFS_GATEWAYS is empty)"},
      {"budget used up", gw.url(), GatewayStandin::Mode::serve, 0, "fetch budget of 0 bytes used up"},
  };
  // The cases can share one spool because none of them succeeds. An alias left by one would make
  // kHello linked, and the next would have no failure to report.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("IPFS_GATEWAYS", c.gateways);
    gw.set_mode(c.mode);
    cid_collection::FetchOptions opts;
    opts.budget = c.budget;
    const auto asked = gw.requests().size();
    const FetchReport r = fetch_to_pastes(spool, std::vector<std::string>{kHello}, 100, false, false, opts);
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0].cid, kHello);
    EXPECT_EQ(r.failed[0].error, c.error);
    EXPECT_EQ(r.fetched + r.created, 0u);
    EXPECT_FALSE(fs::exists(home.spool() / (kHello + ".cid")));
    if (c.budget == 0) {
      EXPECT_EQ(gw.requests().size(), asked);
    }
  }

  // A refused connection names the gateway and the reason.
  env.set("IPFS_GATEWAYS", dead);
  const FetchReport r = fetch_to_pastes(spool, std::vector<std::string>{kHello}, 100, false, false);
  ASSERT_EQ(r.failed.size(), 1u);
  // rfind from position 0 tests for a prefix. What follows it is the reason for the refusal, whose
  // wording is not fixed here, so the next check asks just for some text.
  EXPECT_EQ(r.failed[0].error.rfind(prefix + dead + ": ", 0), 0u) << r.failed[0].error;
  EXPECT_GT(r.failed[0].error.size(), (prefix + dead + ": ").size());

  // The budget is counted over the run: the first block spends it.
  env.set("IPFS_GATEWAYS", gw.url());
  gw.set_mode(GatewayStandin::Mode::serve);
  // The CID is computed from the bytes, so the gateway can serve a block that matches it.
  const std::string other = ipfs::paste_cid(qy::mf::as_bytes(std::string_view("other")));
  gw.put(other, "other");
  cid_collection::FetchOptions small;
  // Exactly the 5 bytes of "hello": a fetch may use up the budget to the last byte, and the one
  // after it is refused. The order of the list decides which CID is refused.
  small.budget = 5;
  const FetchReport spent = fetch_to_pastes(spool, std::vector<std::string>{kHello, other}, 100, false, false, small);
  EXPECT_EQ(spent.fetched, 1u);
  ASSERT_EQ(spent.failed.size(), 1u);
  EXPECT_EQ(spent.failed[0].cid, other);
  EXPECT_EQ(spent.failed[0].error, "fetch budget of 5 bytes used up");
}

TEST_F(FetchSpool, CreationAnswersDecideCreatedReusedOrFailed) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: a paste
    bool reused;
  };
  // An error member supplies the message; without JSON the body itself does. A 200 without an id
  // is still a failure. In the last two rows it is the empty uucp_path that marks a paste as
  // stored earlier, and both have a null ipfs_cid, which is no error.
  const std::vector<Case> cases = {
      {"an error member", 500, R"({"error":"failed to persist paste"})", "create paste: failed to persist paste", false},
      {"a body without JSON", 502, "bad gateway", "create paste: bad gateway", false},
      {"no id", 200, R"({"url":"/paste/x"})", R"(paste not stored: {"url":"/paste/x"})", false},
      {"stored without an IPFS CID", 200, R"({"id":"a","ipfs_cid":null,"uucp_path":"/s/a.txt","url":"/paste/a"})", "",
       false},
      {"stored earlier", 200, R"({"id":"b","ipfs_cid":null,"uucp_path":"","url":"/paste/b"})", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful case leaves an alias, which would make kWorld linked and keep the next case
    // from reaching the store. Removing a file that does not exist is no error, so the first case
    // passes here too.
    fs::remove(home.spool() / (kWorld + ".cid"));
    std::vector<model::Paste> seen;
    cid_collection::FetchOptions opts;
    // Replaces paste creation, so each case can choose the answer and see what was sent. The run
    // is offline and kWorld is in the local store, so the gateway plays no part.
    opts.store = [&](const model::Paste& p, const std::string& s) {
      EXPECT_EQ(s, spool);
      seen.push_back(p);
      return qy::http::Response::json(c.status, c.body);
    };
    const FetchReport r = fetch_to_pastes(spool, std::vector<std::string>{kWorld}, 100, true, false, opts);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], cid_collection::fetched_paste(kWorld, "world"));
    if (!c.error.empty()) {
      ASSERT_EQ(r.failed.size(), 1u);
      EXPECT_EQ(r.failed[0].error, c.error);
      EXPECT_TRUE(r.pastes.empty());
      // A refused paste must leave no alias, as an alias would make the CID look linked and keep
      // later runs from trying again.
      EXPECT_FALSE(fs::exists(home.spool() / (kWorld + ".cid")));
      continue;
    }
    ASSERT_EQ(r.pastes.size(), 1u);
    const auto& p = r.pastes[0];
    EXPECT_EQ(p.reused, c.reused);
    EXPECT_EQ(r.reused, c.reused ? 1u : 0u);
    EXPECT_EQ(r.created, c.reused ? 0u : 1u);
    EXPECT_EQ(p.url, "/paste/" + p.paste_id);
    // The alias is written for new and reused pastes alike.
    EXPECT_EQ(slurp(home.spool() / (kWorld + ".cid")), p.paste_id);
  }
}

TEST_F(FetchSpool, APasteStoredEarlierIsReusedAndStillGetsItsAlias) {
  // Stores the same paste directly, which gives it no alias. The run below therefore does not see
  // kWorld as linked; it tries to create the paste, gets the existing one back and adds the
  // missing alias.
  const auto first = handlers::create_paste_as(cid_collection::fetched_paste(kWorld, "world"), spool, std::nullopt);
  ASSERT_EQ(first.status, 200);
  const FetchReport r = fetch_to_pastes(spool, std::vector<std::string>{kWorld}, 100, true, false);
  ASSERT_EQ(r.pastes.size(), 1u);
  EXPECT_TRUE(r.pastes[0].reused);
  EXPECT_EQ(r.reused, 1u);
  EXPECT_EQ(r.created, 0u);
  EXPECT_NE(first.body.find("\"id\":\"" + r.pastes[0].paste_id + "\""), std::string::npos);
  EXPECT_EQ(slurp(home.spool() / (kWorld + ".cid")), r.pastes[0].paste_id);
}

TEST(FetchedPaste, TheFiveBytesOfHello) {
  // Bytes is the size of the block, 5 for "hello". The last check shows the difference from the
  // text: a block of 2 bytes is reported as 2 although its text grows to 4 once the bad byte is
  // replaced.
  const auto p = cid_collection::fetched_paste(kHello, "hello");
  EXPECT_EQ(p.content, "Source-CID: " + kHello + "\nBytes: 5\n\nhello");
  EXPECT_EQ(p.title, "IPFS bafkreibm6jg3ux5");
  EXPECT_EQ(p.description, "Content fetched from IPFS CID " + kHello);
  EXPECT_EQ(p.keywords, (std::vector<std::string>{"ipfs-fetched", "cid-bafkreibm6jg3ux5"}));
  EXPECT_EQ(p.cid, std::nullopt);
  EXPECT_EQ(p.reply_to, std::nullopt);
  // Bytes count the block; the text replaces what is not UTF-8.
  EXPECT_EQ(cid_collection::fetched_paste(kHello, "a\xff").content,
            "Source-CID: " + kHello + "\nBytes: 2\n\na\xEF\xBF\xBD");
}

TEST(InlineCids, NewestPasteFirstOwnAndLinkedLeftOut) {
  qy::testing::TempDir dir;
  const fs::path s = dir.path();
  // "old" names kWorld as its own IPFS CID and mentions it; ".hidden" has
  // no paste id; "gone" no file; "new", the newest, mentions kMissing twice.
  put(s / "old.txt", "--- old ---\nTitle: Old\nIPFS: " + kWorld + "\n\nme " + kWorld + " and " + kHello + "\n");
  put(s / "new.txt", "--- new ---\nTitle: New\n\n" + kMissing + " " + kHello + " " + kMissing + "\n");
  put(s / "other.txt", "--- other ---\nTitle: Other\n\nolder mention of " + kHello + "\n");
  put(s / ".hidden.txt", "--- .hidden ---\n\nbafkreihfms2aqhl2t2sladnnuu55vzymtg4hw36oq2pqypou2k72dzj6dq\n");
  put(s / "index.jsonl",
      "{\"id\":\"other\"}\n{\"id\":\"old\"}\n{\"id\":\".hidden\"}\n{\"id\":\"new\"}\n{\"id\":\"gone\"}\n");
  const auto entries = cid_collection::load_entries(s.string());
  // Read from the last index row back: "gone" gives nothing, "new" gives kMissing and kHello, and
  // ".hidden" is passed over. "old" adds nothing, as kWorld is its own and kHello is already
  // listed, and neither does "other".
  EXPECT_EQ(cid_collection::inline_cids(s.string(), entries), (std::vector<std::string>{kMissing, kHello}));

  // With this alias kHello leads to a paste, so it drops out although the entries passed in are
  // the same.
  put(s / (kHello + ".cid"), "other");
  EXPECT_EQ(cid_collection::inline_cids(s.string(), entries), (std::vector<std::string>{kMissing}));
}

TEST(ClaimCidAlias, CreatesOnceAndNeverOutsideTheSpool) {
  qy::testing::TempDir dir;
  const fs::path s = dir.path() / "spool";
  fs::create_directories(s);
  // The directory exists so that the path in the third claim could be written to. The absence of
  // the file then shows that the text was refused, not that the write failed.
  fs::create_directories(dir.path() / "x" / "ipfs");
  cid_collection::claim_cid_alias(s.string(), kHello, "first");
  // The first claim stands: a second one for the same CID leaves the file unchanged and reports
  // nothing to the caller.
  cid_collection::claim_cid_alias(s.string(), kHello, "second");
  EXPECT_EQ(slurp(s / (kHello + ".cid")), "first");
  cid_collection::claim_cid_alias(s.string(), "../x/ipfs/" + kWorld, "p");
  cid_collection::claim_cid_alias(s.string(), "", "p");
  EXPECT_FALSE(fs::exists(dir.path() / "x" / "ipfs" / (kWorld + ".cid")));
  // One entry in total, the alias of kHello, which also shows that the empty CID left no file.
  EXPECT_EQ(std::distance(fs::directory_iterator(s), fs::directory_iterator()), 1);
}

TEST(FetchReportJson, MembersInTheirOrder) {
  // Counters that are not set stay 0 and are still written, so a reader of the JSON finds each
  // member in place. The braces below fill the structs by position, so a change in member order
  // would alter what this test builds.
  FetchReport r;
  r.requested = 3;
  r.already_linked = 1;
  r.created = 1;
  r.failed.push_back({"c1", "block not in local store"});
  r.pastes.push_back({"c2", "p2", "/paste/p2", 5, false});
  EXPECT_EQ(cid_collection::fetch_report_json(r), R"({
  "requested": 3,
  "already_linked": 1,
  "already_local": 0,
  "fetched": 0,
  "not_local": 0,
  "created": 1,
  "reused": 0,
  "failed": [
    {
      "cid": "c1",
      "error": "block not in local store"
    }
  ],
  "pastes": [
    {
      "cid": "c2",
      "paste_id": "p2",
      "url": "/paste/p2",
      "bytes": 5,
      "reused": false
    }
  ],
  "dry_run": false
})");
}
