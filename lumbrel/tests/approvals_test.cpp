// Approvals through the API against a scripted paste server: the gate's
// flow, the decision words, the refusals, take, the approver token, the cap,
// and the prompt paste.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/writer.hpp"
#include "lumbrel/approvals.hpp"
#include "lumbrel/front.hpp"
#include "lumbrel/tests/support/pipelight.hpp"
#include "tests/support/scripted_peer.hpp"

namespace {

using namespace std::chrono_literals;
using lumbrel::testing::FakeProgram;
using lumbrel::testing::FakeReply;
using lumbrel::testing::Fixture;
using lumbrel::testing::inspect_args;
using lumbrel::testing::run_args;
using qy::testing::PeerScript;
using qy::testing::ScriptPeer;

// One reply in the forms the tests need: raw for exact byte comparison, body for member access,
// and location, which stays empty without that header.
struct Answer {
  int status;
  nlohmann::json body;
  std::string raw;
  std::string location;
};

// Sends a request through lumbrel::dispatch in this process, with no socket of its own, so token
// checks and routing run as for a real request.
Answer call(Fixture& f, std::string method, std::string target, std::string body = {},
            std::vector<std::pair<std::string, std::string>> fields = {}) {
  qy::http::Headers h;
  for (auto& [n, v] : fields) h.add(n, v);
  auto req = qy::http::Request::with_body(std::move(method), std::move(target), std::move(body), h);
  auto res = lumbrel::dispatch(f.app, req);
  // The false turns off exceptions: a body that is not JSON gives a discarded value and the test
  // fails at its own expectation.
  Answer a{res.status, nlohmann::json::parse(res.body, nullptr, false), res.body, {}};
  if (auto l = res.headers.get("location")) a.location = std::string(*l);
  return a;
}

// The plan the fake program prints for an inspect call. Its single step with one command is what
// the numbered list in the prompt paste is checked against.
const char* kPlan = R"({"steps":[{"name":"compile","commands":["make"]}]})";

// Follows one approval through its whole life: refused without it, pending, approved, spent by one
// run, and refused again.
TEST(LumbrelApprovals, GateFlowWithPromptPaste) {
  Fixture f(FakeProgram().on(inspect_args("deploy"), FakeReply().prints(kPlan)).on(run_args("deploy"), FakeReply()),
            {"deploy"});
  ScriptPeer peer(PeerScript{{{"HTTP/1.1 200 OK\r\n\r\n{\"id\":\"pp1\"}"}}, false});
  // Puts deploy behind the approval gate. The fixture already allows it to be started, so the 403
  // answers below come from the gate and not from the allowlist.
  f.app->approve = {"deploy"};
  f.app->pastebin = peer.base();
  f.app->pastebin_token = "agent";
  // The trailing slash is deliberate: the links expected below hold a single slash before "paste".
  f.app->pastebin_link = "https://paste.example/pastebin/";

  auto refused = call(f, "POST", "/api/pipelines/deploy/run");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["error"], "approval required");

  auto created = call(f, "POST", "/api/approvals", R"({"pipeline":"deploy"})");
  ASSERT_EQ(created.status, 201) << created.raw;
  std::string id = created.body["id"];
  // The id is new each time, so only its length is fixed here, and it is then used to build the
  // later paths.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(created.body["question"], "run pipeline deploy?");
  EXPECT_EQ(created.body["state"], "pending");
  EXPECT_EQ(created.body["paste_id"], "pp1");
  EXPECT_EQ(created.body["paste"], "https://paste.example/pastebin/paste/pp1");
  EXPECT_EQ(created.body["plan"]["steps"][0]["name"], "compile");
  auto req = peer.last_request();
  // The JSON body starts four bytes after the start of the blank line, past both CRLF pairs.
  auto sent = nlohmann::json::parse(req.substr(req.find("\r\n\r\n") + 4));
  // The paste must carry the same id as the answer, as that is what ties the prompt to its record.
  // The command is indented by four spaces below its numbered step.
  EXPECT_EQ(sent["content"], "[[approval]]\nid = \"" + id +
                                 "\"\npipeline = \"deploy\"\nquestion = \"run pipeline deploy?\"\n\n1 steps:\n\n1. "
                                 "compile\n    make\n");
  EXPECT_NE(req.find("\r\nAuthorization: Bearer agent\r\n"), std::string::npos);

  // With an undecided approval on file the refusal changes its wording and names the id and the
  // paste, so that the caller can point to the open question instead of asking again.
  auto pending = call(f, "POST", "/api/pipelines/deploy/run");
  EXPECT_EQ(pending.status, 403);
  EXPECT_EQ(pending.body["error"], "approval pending");
  EXPECT_EQ(pending.body["approval"], id);
  EXPECT_EQ(pending.body["paste"], "https://paste.example/pastebin/paste/pp1");

  auto yes = call(f, "POST", "/api/approvals/" + id + "/decide", R"({"decision":"yes","note":"go"})");
  EXPECT_EQ(yes.status, 200);
  EXPECT_EQ(yes.body["state"], "approved");
  EXPECT_EQ(yes.body["note"], "go");
  EXPECT_TRUE(yes.body["decided"].is_number());

  EXPECT_EQ(call(f, "POST", "/api/pipelines/deploy/run").status, 202);
  f.finished("deploy");
  // One approval pays for one run: the earlier start has spent it, so the gate asks for a new one.
  auto again = call(f, "POST", "/api/pipelines/deploy/run");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body["error"], "approval required");
  auto spent = call(f, "GET", "/api/approvals/" + id);
  EXPECT_EQ(spent.body["consumed"], true);
}

// Covers the accepted decision words, then the refusals, and at the end the order and size of the
// list those steps leave behind.
TEST(LumbrelApprovals, DecisionsAndRefusals) {
  Fixture f;
  // Each call makes a fresh approval, because a record can be decided only once and every word in
  // the table needs its own.
  auto make = [&] { return call(f, "POST", "/api/approvals", R"({"kind":"agent"})").body["id"].get<std::string>(); };
  struct Case {
    std::string word, state;
  };
  for (const auto& c : std::vector<Case>{{"approve", "approved"},
                                         {"approved", "approved"},
                                         {"yes", "approved"},
                                         {"deny", "denied"},
                                         {"denied", "denied"},
                                         {"no", "denied"}}) {
    auto r = call(f, "POST", "/api/approvals/" + make() + "/decide", nlohmann::json{{"decision", c.word}}.dump());
    EXPECT_EQ(r.status, 200) << c.word;
    EXPECT_EQ(r.body["state"], c.state) << c.word;
    EXPECT_EQ(r.body["note"], "") << c.word;
  }
  std::string id = make();
  // The words are matched exactly: another case, a shortened word and an empty string are all
  // refused. The approval stays undecided, which the denial further down relies on.
  for (std::string bad : {"Approve", "y", "maybe", ""}) {
    auto r = call(f, "POST", "/api/approvals/" + id + "/decide", nlohmann::json{{"decision", bad}}.dump());
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, (nlohmann::json{{"error", "decision must be approve or deny"}, {"got", bad}}));
  }
  auto first = call(f, "POST", "/api/approvals/" + id + "/decide", R"({"decision":"deny","note":"n1"})");
  auto second = call(f, "POST", "/api/approvals/" + id + "/decide", R"({"decision":"approve","note":"n2"})");
  EXPECT_EQ(second.status, 409);
  // The 409 carries the record as the first decision left it, so the late note "n2" must not show
  // up in it.
  EXPECT_EQ(second.body, (nlohmann::json{{"approval", first.body}, {"error", "already decided"}}));
  // Called directly, since the route gives an unknown id its own 404 before it reaches decide.
  EXPECT_EQ(f.app->decide("nope", "yes", "").first, 404);
  EXPECT_EQ(f.app->decide("nope", "yes", "").second, (nlohmann::json{{"error", "gone"}}));

  auto unknown = call(f, "POST", "/api/approvals/it's/decide", R"({"decision":"yes"})");
  EXPECT_EQ(unknown.status, 404);
  // The name is quoted in Python's style with the inner quote escaped. In the C++ literal the
  // backslash is doubled, so the message itself holds one.
  EXPECT_EQ(unknown.body, (nlohmann::json{{"error", "no approval named 'it\\'s'"}}));
  EXPECT_EQ(call(f, "GET", "/api/approvals/it's").status, 404);
  EXPECT_EQ(call(f, "DELETE", "/api/approvals/" + id).body["error"], "method not allowed");

  auto kind = call(f, "POST", "/api/approvals", R"({"kind":"Agent"})");
  EXPECT_EQ(kind.status, 400);
  EXPECT_EQ(kind.body, (nlohmann::json{{"error", "kind must be pipeline or agent"}, {"got", "Agent"}}));
  // Without a kind the request is treated as a pipeline approval, and the missing pipeline name
  // becomes an empty string that no declared pipeline matches.
  auto undeclared = call(f, "POST", "/api/approvals", "{}");
  EXPECT_EQ(undeclared.status, 404);
  EXPECT_EQ(undeclared.body, (nlohmann::json{{"declared", {"build"}}, {"error", "no pipeline named ''"}}));

  auto agent = call(f, "POST", "/api/approvals", R"({"kind":"agent"})");
  EXPECT_EQ(agent.body["pipeline"], "pi agent");
  EXPECT_EQ(agent.body["question"], "allow this call?");
  EXPECT_FALSE(agent.body.contains("plan"));
  EXPECT_FALSE(agent.body.contains("paste_error"));  // publishing off

  auto list = call(f, "GET", "/api/approvals");
  EXPECT_TRUE(list.body["publisher"].is_null());
  // Six from the word table, one decided twice and one with the agent defaults make eight. The
  // refused requests must not have added a record.
  EXPECT_EQ(list.body["approvals"].size(), 8u);
  // Starts above any real timestamp so that the first record passes. Each later one must be no
  // newer than the one before it.
  double last = 1e300;
  for (const auto& r : list.body["approvals"]) {
    EXPECT_LE(r["created"].get<double>(), last);
    last = r["created"];
  }
}

// Shows when a take spends an approval, and that only an approved pipeline approval lets a run
// through the gate.
TEST(LumbrelApprovals, TakeAndTheGateIgnoresAgents) {
  Fixture f(FakeProgram().on(run_args("build"), FakeReply()));
  f.app->approve = {"build"};
  // Names the pipeline build but has the kind agent, so a gate that compared names alone would
  // wrongly accept it.
  std::string id = call(f, "POST", "/api/approvals", R"({"kind":"agent","pipeline":"build"})").body["id"];
  auto pending_take = call(f, "GET", "/api/approvals/" + id + "?take=1");
  EXPECT_EQ(pending_take.body["consumed"], false);
  EXPECT_FALSE(pending_take.body.contains("consumed_at"));
  call(f, "POST", "/api/approvals/" + id + "/decide", R"({"decision":"approve"})");
  // An approved agent approval does not open the gate.
  EXPECT_EQ(call(f, "POST", "/api/pipelines/build/run").body["error"], "approval required");
  // The approval is already decided here, so the parameter's value is the only reason it stays
  // unspent.
  EXPECT_EQ(call(f, "GET", "/api/approvals/" + id + "?take=true").body["consumed"], false);
  auto taken = call(f, "GET", "/api/approvals/" + id + "?take=1");
  EXPECT_EQ(taken.body["consumed"], true);
  double at = taken.body["consumed_at"];
  // Gives the clock time to move on, so that a second take that wrote the stamp anew would give a
  // different value and fail the comparison.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(call(f, "GET", "/api/approvals/" + id + "?take=1").body["consumed_at"].get<double>(), at);

  // A denied pipeline approval is never spent by a start.
  std::string denied = call(f, "POST", "/api/approvals", R"({"pipeline":"build"})").body["id"];
  call(f, "POST", "/api/approvals/" + denied + "/decide", R"({"decision":"no"})");
  // A denial counts neither as pending nor as leave to run, so the answer is the same as with no
  // approval at all.
  EXPECT_EQ(call(f, "POST", "/api/pipelines/build/run").body["error"], "approval required");
  EXPECT_EQ(call(f, "GET", "/api/approvals/" + denied).body["consumed"], false);
}

// Sets the service's token and the approver token against what the caller presents, both for the
// API and for the page's form.
TEST(LumbrelApprovals, ApproverTokenTable) {
  Fixture f;
  struct Case {
    std::string what, api_token, approver, presented, target;
    int status;
  };
  // The last row has both run and decide in its query. It counts as a run, so the API token is
  // enough to pass the token check, and the 403 comes from "nothing" not being on the allowlist.
  std::vector<Case> cases = {
      {"api token may decide when no approver is set", "api", "", "api", "/api/approvals/ID/decide", 200},
      {"api token refused once one is set", "api", "ap", "api", "/api/approvals/ID/decide", 401},
      {"approver decides", "api", "ap", "ap", "/api/approvals/ID/decide", 200},
      {"approver passes the API check", "api", "ap", "ap", "/api/approvals", 200},
      {"open service still needs the approver", "", "ap", "", "/api/approvals/ID/decide", 401},
      {"open service, approver given", "", "ap", "ap", "/api/approvals/ID/decide", 200},
      {"form decide refused to the api token", "api", "ap", "api", "/?decide=ID", 401},
      {"form decide with the approver", "api", "ap", "ap", "/?decide=ID", 303},
      {"form run with the api token", "api", "ap", "api", "/?run=nothing&decide=ID", 403},
  };
  for (const auto& c : cases) {
    // Both tokens are cleared so that the approval can be created without a header, whatever the
    // row before has set. The row's own values follow afterwards.
    f.app->token = "";
    f.app->approver_token = "";
    std::string id = call(f, "POST", "/api/approvals", R"({"kind":"agent"})").body["id"];
    f.app->token = c.api_token;
    f.app->approver_token = c.approver;
    std::string target = c.target;
    // The rows are written before an id exists, so the placeholder is swapped for the one just
    // created.
    if (auto at = target.find("ID"); at != std::string::npos) target.replace(at, 2, id);
    bool form = target.starts_with("/?");
    std::string method = target == "/api/approvals" ? "GET" : "POST";
    std::vector<std::pair<std::string, std::string>> fields;
    if (!c.presented.empty()) fields.push_back({"Authorization", "Bearer " + c.presented});
    // The form action reads a form-encoded body and the API route reads JSON, so the same decision
    // is sent in the form its target understands.
    auto r = call(f, method, target, form ? "decision=yes" : R"({"decision":"yes"})", fields);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    if (c.status == 401) {
      EXPECT_EQ(r.body["error"], "missing or wrong token") << c.what;
    }
    if (c.status == 303) {
      EXPECT_EQ(r.location, "?approval=" + id);
      // The redirect alone proves little, because the form action sends it whatever decide
      // returned. The record itself shows that the decision was stored.
      EXPECT_EQ(f.app->approvals[id]["state"], "approved");
    }
  }
}

// Compares the list answer byte for byte with a fresh dump of the records after each kind of
// change, so text left over from before a change would show up.
TEST(LumbrelApprovals, ListFollowsEveryChange) {
  Fixture f(FakeProgram().on(run_args("build"), FakeReply()));
  f.app->approve = {"build"};
  auto list = [&] { return call(f, "GET", "/api/approvals"); };
  // Quotes and a line break in the question make the byte comparison cover JSON escaping too.
  std::string agent = call(f, "POST", "/api/approvals", R"({"kind":"agent","question":"q \"x\"\n"})").body["id"];
  std::string pipe = call(f, "POST", "/api/approvals", R"({"pipeline":"build"})").body["id"];
  // Returns a copy, so each call gives the record as it is at that moment.
  auto record = [&](const std::string& id) { return f.app->approvals.at(id); };
  auto expect_current = [&](const char* when) {
    auto got = list();
    // The inner braces become a JSON array because the records are objects and not pairs that
    // start with a string. The newer record is expected first, and the order is swapped if the
    // agent approval has the later stamp.
    nlohmann::json want = {{"approvals", {record(pipe), record(agent)}}, {"publisher", nullptr}, {"require_approval", {"build"}}};
    if (record(agent)["created"].get<double>() > record(pipe)["created"].get<double>())
      want["approvals"] = {record(agent), record(pipe)};
    EXPECT_EQ(got.raw, qy::json::dump(want, qy::json::Style::pretty)) << when;
  };
  expect_current("created");
  call(f, "POST", "/api/approvals/" + agent + "/decide", R"({"decision":"yes"})");
  call(f, "POST", "/api/approvals/" + pipe + "/decide", R"({"decision":"yes"})");
  // Both approvals are decided by now, so index 0 must be approved whichever of them comes first.
  EXPECT_EQ(list().body["approvals"][0]["state"], "approved");
  expect_current("decided");
  call(f, "GET", "/api/approvals/" + agent + "?take=1");
  expect_current("taken");
  // The start spends the pipeline approval, which changes a record without any call to the
  // approvals API. The list has to follow that as well.
  ASSERT_EQ(call(f, "POST", "/api/pipelines/build/run").status, 202);
  f.finished("build");
  EXPECT_EQ(record(pipe)["consumed"], true);
  expect_current("spent by a run");
}

// With a cap of three the map goes from a, b, c to a, c, d and then to c, d, e. After that nothing
// can be dropped and the next request is refused.
TEST(LumbrelApprovals, CapDropsConsumedThenDecided) {
  Fixture f;
  f.app->approval_cap = 3;
  auto make = [&] { return call(f, "POST", "/api/approvals", R"({"kind":"agent"})"); };
  std::string a = make().body["id"], b = make().body["id"], c = make().body["id"];
  // Both a and b are decided, but only b is then taken. That separates the two rules: dropping by
  // age alone would remove a first.
  f.app->decide(a, "yes", "");
  f.app->decide(b, "yes", "");
  call(f, "GET", "/api/approvals/" + b + "?take=1");
  std::string d = make().body["id"];  // b goes: consumed, though a is older
  EXPECT_FALSE(f.app->approvals.contains(b));
  EXPECT_TRUE(f.app->approvals.contains(a));
  std::string e = make().body["id"];  // then a: the oldest decided
  EXPECT_FALSE(f.app->approvals.contains(a));
  // Pending approvals are not dropped to make room, so the request fails with 503 and the size
  // check below confirms that nothing was added or lost.
  auto full = make();  // c, d, e all pending
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, (nlohmann::json{{"error", "too many pending approvals"}}));
  EXPECT_EQ(f.app->approvals.size(), 3u);
  (void)c, (void)d, (void)e;
}

// Checks the text of a prompt paste, and what the approval record says when the paste server
// answers oddly or is not asked at all.
TEST(LumbrelApprovals, PromptPasteAndPasteErrors) {
  // In the quoted fields of the content, double quotes turn into single ones and line breaks into
  // spaces, so that each value stays on one line within its quotes. The title keeps the original
  // text.
  EXPECT_EQ(lumbrel::approval_paste("pi \"agent\"\nx", "0123456789ab", "say \"hi\"\nnow", ""),
            (nlohmann::json{{"content",
                             "[[approval]]\nid = \"0123456789ab\"\npipeline = \"pi 'agent' x\"\nquestion = \"say 'hi' "
                             "now\"\n\n\n"},
                            {"description", "lumbrel asks; the tile records the answer at /pastebin/pipeline-api/approvals/"},
                            {"title", "approval: pi \"agent\"\nx"}}));
  Fixture f;
  f.app->pastebin_link = "http://l";
  struct Case {
    std::string reply, token;
    nlohmann::json expect;  // the paste members of the record
  };
  // An empty id is still taken as a published paste here, unlike in publish_run. The last row has
  // no token, so its error comes before any connection and the scripted reply goes unused.
  std::vector<Case> cases = {
      {"HTTP/1.1 201 Created\r\n\r\n{\"id\":\"\"}", "t", {{"paste", "http://l/paste/"}, {"paste_id", ""}}},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", "t", {{"paste_error", "pastebin answered 200 without an id: not json"}}},
      {"HTTP/1.1 401 No\r\n\r\n{\"error\":\"login required to post\"}", "t",
       {{"paste_error", "pastebin answered 401: {\"error\":\"login required to post\"}"}}},
      {"", "", {{"paste_error", "no agent token for the paste server: set LUMBREL_PASTEBIN_TOKEN"}}},
  };
  for (const auto& c : cases) {
    ScriptPeer peer(PeerScript{{{c.reply}}, false});
    f.app->pastebin = peer.base();
    f.app->pastebin_token = c.token;
    auto r = call(f, "POST", "/api/approvals", R"({"kind":"agent","question":"q"})");
    // A failed paste does not fail the approval: the record is created all the same and carries
    // the reason in paste_error.
    EXPECT_EQ(r.status, 201);
    nlohmann::json got = nlohmann::json::object();
    // Copies just the three paste members that are present. Comparing the whole object then also
    // proves that an error never appears beside a link.
    for (const char* k : {"paste", "paste_id", "paste_error"})
      if (r.body.contains(k)) got[k] = r.body[k];
    EXPECT_EQ(got, c.expect) << c.reply;
  }
}

}  // namespace
