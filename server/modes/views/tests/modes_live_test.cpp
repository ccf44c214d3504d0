/*
 * Drives the QR, notebook, chat and paste page routes over loopback HTTP and compares whole bodies
 * where it can, so member order and wording are part of what is fixed here. Beyond the answers it
 * checks what a call leaves behind: events in the telemetry log, pastes in the spool's index, and
 * the requests that reached the scripted peers. Each test has its own server and temporary home,
 * but inside a test the steps build on each other, since saved settings, logged events and
 * scripted answers carry over. The split gate outlives a single test and has to be handed back
 * empty.
 */
#include <fstream>
#include <thread>

#include "lib/http/server.hpp"
#include "lib/fs/fs.hpp"
#include "server/model/index.hpp"
#include "server/modes/qr_telemetry.hpp"
#include "server/modes/views/modes.hpp"
#include "server/modes/views/routes.hpp"
#include "server/modes/views/tests/live_fixture.hpp"

using modes_test::ModesLive;
namespace qt = quillory::qr_telemetry;

namespace {

// Reads the log from disk and not through the route; the directory must match the QR_STATE_DIR the
// fixture sets.
std::vector<qt::Event> log_events(const qy::testing::TestHome& home) { return qt::read_events(home.state() / "qr"); }

// A body that is not JSON is recorded as a failure and becomes null, so the caller's lookups then
// miss instead of stopping the test with an exception.
nlohmann::json json_of(const qy::http::ClientResponse& r) {
  auto v = qy::json::parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : nlohmann::json();
}

}  // namespace

// The posts run as a sequence on one stored config: the later answers of 48, "H" and "tag" depend
// on the first save.
TEST_F(ModesLive, QrConfigRoutes) {
  auto got = server->get("/api/qr/config");
  EXPECT_EQ(got.status, 200);
  // No config was saved yet, so these are the defaults.
  EXPECT_EQ(got.body, R"({"config":{"chunk_size":300,"ec":"M","label":""},"default_chunk":300,"ec_levels":["L","M","Q","H"],)"
                      R"("kinds":["preview","split","verify","save","config","scan"],"max_chunk":1200,"max_text":16384,"min_chunk":48,)"
                      R"("state_dir":")" + (home.state() / "qr").string() + "\"}");
  // Reading the telemetry before a log file exists is a normal answer with zeros.
  auto tel = server->get("/api/qr/telemetry");
  EXPECT_EQ(json_of(tel)["log_bytes"], 0);
  EXPECT_EQ(json_of(tel)["summary"]["total"], 0);

  // Changing the server's settings needs an identified agent.
  auto anon = post("/api/qr/config", R"({"chunk_size":20})", false);
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, R"({"error":"login required","login":"/login"})");
  // The values come back as stored, not as posted: 20 is raised to the minimum of 48, "h" becomes
  // "H" and the label is trimmed.
  auto saved = post("/api/qr/config", R"({"chunk_size":20,"ec":"h","label":"  tag  "})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"config":{"chunk_size":48,"ec":"H","label":"tag"}})");
  EXPECT_EQ(post("/api/qr/config", "{}").body, R"({"config":{"chunk_size":48,"ec":"H","label":"tag"}})");
  // A fraction and a number for "ec" are of the wrong type and are passed over without an error.
  EXPECT_EQ(post("/api/qr/config", R"({"chunk_size":12.5,"ec":7})").body, R"({"config":{"chunk_size":48,"ec":"H","label":"tag"}})");
  auto bar = post("/api/qr/config", R"({"label":"a|b"})");
  EXPECT_EQ(bar.status, 400);
  EXPECT_EQ(bar.body, R"({"error":"the label \"a|b\" holds \"|\", which a frame cannot carry; choose another label"})");
  auto events = log_events(home);
  // Three posts were saved, the one with {} among them; the one without login and the refused
  // label left no event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "config");
  EXPECT_EQ(events[0].chunk_size, 48u);
  EXPECT_EQ(events[0].ec, "H");
  // The route sets no source, so this is what an event gets when none is given.
  EXPECT_EQ(events[0].source, "forge");
  EXPECT_EQ(post("/api/qr/config", "nope").status, 400);
}

// One split per CPU at a time: with every slot taken the next one is
// refused at once, not queued.
TEST_F(ModesLive, QrSplitGateHoldsOneSplitPerCpu) {
  // The test takes the slots itself, which makes the full state certain without timing real splits
  // against each other.
  auto& gate = quillory::handlers::qr_split_gate();
  EXPECT_EQ(gate.slots(), std::max(1u, qy::http::usable_cpus()));
  unsigned held = 0;
  while (gate.try_enter()) ++held;
  EXPECT_EQ(held, gate.slots());
  // Sent without a token: splitting needs no login, so a full gate shows as 503 and not as 401.
  auto busy = post("/api/qr/split", R"({"text":"hi","record":false})", false);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"server busy: every QR split slot is in use; try again"})");
  EXPECT_EQ(busy.header("retry-after").value_or(""), "1");
  // "held" follows each enter and leave, so that the loop at the end gives back exactly what the
  // test took.
  gate.leave();
  --held;
  // With one slot free the split goes through, then frees it as the handler returns. That happens
  // before the answer can arrive here, so the next check needs no wait.
  EXPECT_EQ(post("/api/qr/split", R"({"text":"hi","record":false})", false).status, 200);
  // The slot taken by that split came back.
  EXPECT_TRUE(gate.try_enter());
  ++held;
  EXPECT_EQ(post("/api/qr/split", R"({"text":"hi","record":false})", false).status, 503);
  // The gate is static in the process: slots kept here would make later split tests in the same
  // run fail with 503.
  while (held > 0) {
    gate.leave();
    --held;
  }
}

TEST_F(ModesLive, QrSplitJoinAndTheirEvents) {
  // Asks for level Q in this call alone and for no record, so neither an event nor a config file
  // may appear.
  auto quiet = post("/api/qr/split", R"({"text":"hi","ec":"Q","record":false})", false);
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(json_of(quiet)["total"], 1);
  EXPECT_EQ(json_of(quiet)["ec"], "Q");
  EXPECT_TRUE(log_events(home).empty());
  EXPECT_FALSE(std::filesystem::exists(home.state() / "qr" / "config.json"));

  // An empty string passes the route's type check and is refused by the split itself; a missing
  // "text" stops earlier with the other message.
  EXPECT_EQ(post("/api/qr/split", R"({"text":""})").body, R"({"error":"nothing to split: the payload is empty"})");
  EXPECT_EQ(post("/api/qr/split", R"({"frames":"x"})").body, R"({"error":"text is required"})");

  // "record":"no" is not a boolean, so the split is still logged, which the event checks below
  // rely on.
  auto split = post("/api/qr/split", R"({"text":")" + std::string(500, 'w') + R"(","chunk_size":100,"record":"no"})");
  ASSERT_EQ(split.status, 200);
  auto s = json_of(split);
  // 500 bytes make 167 groups of three, hence 668 characters; eight full frames carry 600 of them
  // and a ninth the last 68.
  ASSERT_EQ(s["total"], 9);  // 668 Base64 characters, 75 a frame
  auto events = log_events(home);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "split");
  EXPECT_EQ(events[0].bytes, 500u);
  EXPECT_EQ(events[0].chunks, 9u);
  EXPECT_EQ(events[0].detail, "crc " + s["crc32"].get<std::string>());
  EXPECT_EQ(events[0].qr_versions.size(), 9u);
  // The logged version has to agree with the width in the answer: a symbol of width 21 is version
  // 1, and each further version adds 4.
  for (std::size_t k = 0; k < 9; ++k)
    EXPECT_EQ(events[0].qr_versions[k], (s["chunks"][k]["width"].get<int>() - 17) / 4);

  std::string f1 = s["chunks"][0]["frame"], f2 = s["chunks"][1]["frame"];
  // The same two frames in both accepted forms: as one string with a "\r\n" between them, and as
  // an array whose number 42 must be skipped. Equal bodies show that both are read alike.
  nlohmann::json as_string = {{"frames", f1 + "\r\n" + f2}};
  nlohmann::json as_array = {{"frames", {f1, 42, f2}}};
  auto a = post("/api/qr/join", as_string.dump());
  auto b = post("/api/qr/join", as_array.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  // Two frames out of nine are not a failed request; the status stays 200 and the gap is named in
  // the answer.
  EXPECT_EQ(json_of(a)["error"], "2 of 9 frames; missing 3, 4, 5, 6, 7, 8, 9");
  // "frames" is present but empty here, so the result rests on "text" alone.
  nlohmann::json all = {{"frames", nlohmann::json::array()}};
  std::string text_lines;
  for (auto& c : s["chunks"]) text_lines += c["frame"].get<std::string>() + "\n";
  all["text"] = text_lines;
  auto whole = post("/api/qr/join", all.dump());
  EXPECT_EQ(json_of(whole)["ok"], true);
  EXPECT_EQ(json_of(whole)["text"], std::string(500, 'w'));
  // "ok" before "id" is not alphabetical, which shows that the record keeps its declared order.
  EXPECT_TRUE(whole.body.starts_with(R"({"ok":true,"id":)"));

  // No entries at all is a 400, while entries that are merely blank, further down, reach the join.
  EXPECT_EQ(post("/api/qr/join", R"({"frames":[]})").status, 400);
  EXPECT_EQ(post("/api/qr/join", R"({"frames":""})").body, R"({"error":"frames or text is required"})");
  auto blank = post("/api/qr/join", R"({"frames":["  ",""]})");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(json_of(blank)["error"], "no frames in the input");
  events = log_events(home);
  // One split, two partial joins, the whole join and the blank one. The two requests refused with
  // 400 logged nothing, so the whole join is event 3 and the blank one event 4.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3].kind, "verify");
  EXPECT_TRUE(events[3].ok);
  EXPECT_EQ(events[3].bytes, 500u);
  EXPECT_EQ(events[4].kind, "verify");
  EXPECT_FALSE(events[4].ok);
  EXPECT_EQ(events[4].detail, "no frames in the input");
  // A join sets no level, so this is the event's default.
  EXPECT_EQ(events[4].ec, "M");

  auto summary = json_of(server->get("/api/qr/telemetry"));
  EXPECT_EQ(summary["summary"]["by_kind"], (nlohmann::json{{"split", 1}, {"verify", 4}}));
  EXPECT_GT(summary["log_bytes"].get<int>(), 0);
}

TEST_F(ModesLive, QrTelemetryPosts) {
  nlohmann::json seventy = {{"events", nlohmann::json::array()}};
  // Seventy is six over what one post may append, and the time of 1 is far in the past so that a
  // kept value would show.
  for (int i = 0; i < 70; ++i) seventy["events"].push_back({{"kind", "scan"}, {"ts", 1}, {"source", "chain"}});
  auto r = post("/api/qr/telemetry", seventy.dump(), false);
  EXPECT_EQ(r.status, 200);
  // The six events past the limit are counted nowhere, not even as skipped.
  EXPECT_EQ(r.body, R"({"accepted":64,"skipped":0,"written":64})");
  auto events = log_events(home);
  ASSERT_EQ(events.size(), 64u);
  EXPECT_GT(events[0].ts, 1);  // the server's time, not the posted one

  // Four ways to be skipped: an unknown kind, no kind, a repeated "kind" and an element that is no
  // object. The repeat can be noticed only because events are read from the raw text; a parsed
  // value would have kept one of the two.
  EXPECT_EQ(post("/api/qr/telemetry", R"({"events":[{"kind":"delete"},{"bytes":1},{"kind":"scan","kind":"save"},7]})").body,
            R"({"accepted":0,"skipped":4,"written":0})");
  EXPECT_EQ(log_events(home).size(), 64u);
  // "events" has to be an array and the body an object; both misses get the same answer, and
  // nothing is counted as skipped.
  EXPECT_EQ(post("/api/qr/telemetry", R"({"events":{}})").body, R"({"error":"events[] is required"})");
  EXPECT_EQ(post("/api/qr/telemetry", R"([1])").body, R"({"error":"events[] is required"})");
}

TEST_F(ModesLive, NotebookRunsTheStoredCellWithoutTheSheafSection) {
  std::string id = store("# %%\nprint(1)\n", "nb");
  std::string raw = *qy::fs::read_file(spool + "/" + id + ".txt");
  // A guard for the test itself: if the intake stopped adding the section, the check on the sent
  // code would pass without proving anything.
  ASSERT_NE(raw.find("SheafSection"), std::string::npos);  // the stored file carries it
  // The extra member "b" shows that members the server does not know are passed on, sorted by name
  // with the rest.
  runner.answer(200, R"({"stdout":"1\n","stderr":"","exit":0,"seconds":0.12,"b":1})");
  // The spaces around the id are part of the test: it is trimmed before use.
  auto r = post("/api/notebook/run", R"({"id":" )" + id + R"( ","cell":0})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"b":1,"exit":0,"seconds":0.12,"stderr":"","stdout":"1\n"})");
  // The runner gets the bare code, without marker line, final line feed or sheaf section, and the
  // name of the agent who asked.
  EXPECT_EQ(runner.request(), R"~({"code":"print(1)","lang":"python","who":"ann"})~");
  // The two-element array form.
  EXPECT_EQ(post("/api/notebook/run", "[\"" + id + "\",0]").status, 200);
}

TEST_F(ModesLive, NotebookRefusals) {
  // The cells, counted from 0, are: 0 the prose before the first marker, 1 markdown, 2 R, 3 a line
  // of 65537 characters, one more than 64 KiB, and 4 python. The cases below refer to these
  // numbers, so a new cell belongs at the end.
  std::string nb = store("intro\n# %% [markdown]\nprose\n%% R\nx <- 1\n# %%\n" + std::string(65537, 'x') + "\n# %% python3\nok()\n", "nb");
  std::string blank = store("just prose\n", "b");  // no marker: one prose cell
  // Written straight into the spool, past the intake: a header and a blank body make a notebook
  // with no cells.
  std::ofstream(spool + "/empty.txt") << "Title: e\n\n   \n";
  // With ".txt" added, 251 characters make 255, the longest file name common Linux file systems
  // take; 252 must be refused as an id before a file is looked for.
  std::string id251(251, 'a'), id252(252, 'a');
  std::ofstream(spool + "/" + id251 + ".txt") << "Title: long\n\n# %%\nx\n";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The message names the full path, which differs from run to run, so the expected answer is put
  // together here.
  std::string missing = spool + "/nope.txt";
  std::vector<Case> cases = {
      {R"({"id":"","cell":0})", 400, R"({"error":"invalid paste id"})"},
      {R"({"id":"   ","cell":0})", 400, R"({"error":"invalid paste id"})"},
      {R"({"id":".hidden","cell":0})", 400, R"({"error":"invalid paste id"})"},
      {R"({"id":"a/b","cell":0})", 400, R"({"error":"invalid paste id"})"},
      {R"({"id":"a\\b","cell":0})", 400, R"({"error":"invalid paste id"})"},
      {R"({"id":"a\tb","cell":0})", 400, R"({"error":"invalid paste id"})"},
      {R"({"id":")" + id252 + R"(","cell":0})", 400, R"({"error":"invalid paste id"})"},
      {R"~({"id":"nope","cell":0})~", 404, R"~({"error":"cannot read )~" + missing + R"~(: No such file or directory (os error 2)"})~"},
      {R"~({"id":"empty","cell":0})~", 400, R"~({"error":"cell 0 does not exist; this notebook has 0 cell(s)"})~"},
      {R"({"id":")" + nb + R"(","cell":0})", 400, R"({"error":"that cell is prose, not code"})"},
      {R"({"id":")" + nb + R"(","cell":1})", 400, R"({"error":"that cell is prose, not code"})"},
      {R"({"id":")" + nb + R"(","cell":2})", 400, R"({"error":"the runner executes python only, not r"})"},
      {R"({"id":")" + nb + R"(","cell":3})", 400, R"({"error":"cell is over 64 KiB"})"},
      {R"~({"id":")~" + nb + R"~(","cell":5})~", 400, R"~({"error":"cell 5 does not exist; this notebook has 5 cell(s)"})~"},
      {R"~({"id":")~" + blank + R"~(","cell":1})~", 400, R"~({"error":"cell 1 does not exist; this notebook has 1 cell(s)"})~"},
  };
  // The bodies are cut to 80 characters in failure messages because one case carries an id of 252.
  for (const auto& c : cases) {
    auto r = post("/api/notebook/run", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 80);
  }
  // Must stand before the first successful run: it shows that all the refusals above were decided
  // without calling the runner.
  EXPECT_EQ(runner.calls, 0);
  EXPECT_EQ(post("/api/notebook/run", R"({"id":")" + id251 + R"(","cell":0})").status, 200);
  auto anon = post("/api/notebook/run", R"({"id":"x","cell":0})", false);
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, R"({"error":"login required","login":"/login"})");
  EXPECT_EQ(post("/api/notebook/run", R"({"id":"x"})", false).status, 400);  // the extractor comes first

  // The runner's answers.
  EXPECT_EQ(post("/api/notebook/run", R"({"id":")" + nb + R"(","cell":4})").status, 200);
  // The marker said "python3", but the runner is told "python".
  EXPECT_EQ(runner.request(), R"~({"code":"ok()","lang":"python","who":"ann"})~");
  // An error status of the runner becomes a 502, and a body that is a bare JSON string is taken as
  // the message.
  runner.answer(404, R"("no such kernel")");
  auto r404 = post("/api/notebook/run", R"({"id":")" + nb + R"(","cell":4})");
  EXPECT_EQ(r404.status, 502);
  EXPECT_EQ(r404.body, R"({"error":"no such kernel"})");
  // A 200 that cannot be read as JSON is the runner's failure too, so it also ends as 502.
  runner.answer(200, "plain words", "text/plain");
  auto plain = post("/api/notebook/run", R"({"id":")" + nb + R"(","cell":4})");
  EXPECT_EQ(plain.status, 502);
  EXPECT_TRUE(json_of(plain)["error"].get<std::string>().starts_with("runner answered 200 OK unreadably: ")) << plain.body;
  // A port nobody listens on, so the connection is refused at once and the test does not wait for
  // the deadline.
  std::string down = "http://127.0.0.1:" + std::to_string(qy::testing::free_port());
  // The running server has to follow the new address, so it is looked up when a cell is run and
  // not kept from the start.
  env.set("NOTEBOOK_RUNNER_URL", down);
  auto unreachable = post("/api/notebook/run", R"({"id":")" + nb + R"(","cell":4})");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(json_of(unreachable)["error"], "notebook runner unreachable at " + down + "/run: connect failed: Connection refused (os error 111)");
}

TEST_F(ModesLive, ChatRecordsBothSidesAndShowsThemInTheThread) {
  std::string chat = store("Let us talk about the plan.", "room");
  // Spaces around the reply, and around the message below, must be gone in what is sent, answered
  // and stored.
  bridge.answer(200, R"({"reply":"  sure, here it is  "})");
  auto r = post("/api/chat", R"({"id":")" + chat + R"(","message":"  hello pi  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = json_of(r);
  EXPECT_EQ(bridge.request(), R"({"message":"hello pi","session":")" + chat + "\"}");
  EXPECT_EQ(a["reply"], "sure, here it is");
  ASSERT_TRUE(a["paste"].is_string());
  ASSERT_TRUE(a["reply_paste"].is_string());
  // "paste" comes first and "seconds" after other members, so this fixes the member order as well
  // as the values.
  EXPECT_TRUE(r.body.starts_with(R"({"paste":")"));
  EXPECT_NE(r.body.find(R"(","seconds":)"), std::string::npos);

  // A message already stored elsewhere and a bare QID are messages too.
  bridge.answer(200, R"({"reply":7})");
  auto q = json_of(post("/api/chat", R"({"id":")" + chat + R"(","message":"Q42"})"));
  ASSERT_TRUE(q["paste"].is_string()) << q.dump();
  EXPECT_EQ(q["reply"], "");
  EXPECT_TRUE(q["reply_paste"].is_null());

  // A text already stored answers that paste's id, which the answer names
  // (a lookup by the new title would find nothing).
  std::string earlier = store("said before", "elsewhere");
  auto dup = json_of(post("/api/chat", R"({"id":")" + chat + R"(","message":"said before"})"));
  EXPECT_EQ(dup["paste"], earlier);

  // The index is fetched after the posts so that it holds the new pastes.
  auto view = quillory::handlers::shared_index(spool);
  const auto* mine = view->find(a["paste"].get<std::string>());
  const auto* pis = view->find(a["reply_paste"].get<std::string>());
  ASSERT_TRUE(mine && pis);
  EXPECT_TRUE(mine->title.starts_with("chat you "));
  // The time stamp cannot be predicted, so only its length is checked, against a sample of the
  // same form.
  EXPECT_EQ(mine->title.size(), std::string("chat you 20260105_141502_004211903").size());
  // "mode:chat-msg" marks the paste as a message and "you" names the side it came from.
  EXPECT_EQ(mine->keywords, (std::vector<std::string>{"chat", "mode:chat-msg", "you"}));
  EXPECT_EQ(mine->reply_to, chat);
  EXPECT_EQ(mine->author, "ann");
  EXPECT_EQ(pis->author, "pi");
  EXPECT_EQ(pis->reply_to, chat);

  auto page = server->get("/paste/" + chat + "?mode=chat", {{"x-agent-token", token}});
  ASSERT_EQ(page.status, 200);
  // Three, not four: "hello pi", its reply and "Q42". The reply of 7 made no paste, and "said
  // before" is still the earlier paste, which does not reply to this room.
  EXPECT_NE(page.body.find("<div class=\"chat-list\" id=\"chat-list\">3 message(s)</div>"), std::string::npos);
  EXPECT_NE(page.body.find("<pre class=\"chat-body\">hello pi</pre>"), std::string::npos);
  EXPECT_NE(page.body.find("<pre class=\"chat-body\">sure, here it is</pre>"), std::string::npos);
  EXPECT_NE(page.body.find("<pre class=\"chat-body\">Q42</pre>"), std::string::npos);
  EXPECT_NE(page.body.find("pi \u00B7 <a href=\"/paste/" + pis->id + "\">"), std::string::npos);
  EXPECT_NE(page.body.find("data-who=\"ann\">Send to pi</button>"), std::string::npos);
  // The view shows the texts without their sheaf sections.
  std::string view_part = page.body.substr(page.body.find("<div class=\"mode-view"));
  // Cuts the page down to the view, from its opening tag to the style block after it, so that
  // other parts of the page cannot decide the check.
  view_part = view_part.substr(0, view_part.find("<style>"));
  EXPECT_EQ(view_part.find("SheafSection"), std::string::npos);
}

TEST_F(ModesLive, ChatRefusals) {
  std::string chat = store("room text", "room");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // One character over 16 KiB, which is 16384.
  std::string big(16385, 'm');
  // The first two cases fail on the paste, the others on the message; a message of only white
  // space counts as empty.
  std::vector<Case> cases = {
      {R"({"id":"../x","message":"hi"})", 400, R"({"error":"invalid paste id"})"},
      {R"({"id":"ghost","message":"hi"})", 404, R"({"error":"no such chat paste"})"},
      {R"({"id":")" + chat + R"(","message":" \n "})", 400, R"({"error":"empty message"})"},
      {R"({"id":")" + chat + R"(","message":")" + big + "\"}", 413, R"({"error":"message is over 16 KiB"})"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/chat", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // None of the refusals may have reached the bridge, so this stands before the first message that
  // is let through.
  EXPECT_EQ(bridge.calls, 0);
  // Exactly 16384 characters and two spaces: accepted, because the limit applies to the trimmed
  // text.
  EXPECT_EQ(post("/api/chat", R"({"id":")" + chat + R"(","message":")" + std::string(16384, 'm') + "  \"}").status, 200);
  // When the bridge fails, its own error text is passed on and the answer still names the paste of
  // the user's message, which stays recorded.
  bridge.answer(500, R"({"error":"busy"})");
  auto busy = json_of(post("/api/chat", R"({"id":")" + chat + R"(","message":"one"})"));
  EXPECT_EQ(busy["error"], "busy");
  EXPECT_TRUE(busy["paste"].is_string());
  // An "error" that is not a string is not shown; the fixed wording takes its place.
  bridge.answer(500, R"({"error":7})");
  EXPECT_EQ(json_of(post("/api/chat", R"({"id":")" + chat + R"(","message":"two"})"))["error"], "pi chat bridge refused");
  // Valid JSON, but no object and so without a reply: nothing is recorded for the bridge's side.
  bridge.answer(200, "[]");
  EXPECT_EQ(json_of(post("/api/chat", R"({"id":")" + chat + R"(","message":"three"})"))["reply_paste"], nullptr);
  std::string down = "http://127.0.0.1:" + std::to_string(qy::testing::free_port());
  env.set("PI_CHAT_URL", down);
  auto gone = post("/api/chat", R"({"id":")" + chat + R"(","message":"four"})");
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(json_of(gone)["error"].get<std::string>().starts_with("pi chat bridge unreachable at " + down + "/chat: "));
  // Even with no bridge to talk to the message is stored, and its id comes back with the 502.
  EXPECT_TRUE(json_of(gone)["paste"].is_string());
  EXPECT_EQ(post("/api/chat", R"({"id":"x","message":"m"})", false).status, 401);
}

TEST_F(ModesLive, PastePageShowsTheModeBarAndView) {
  // The text alone has to select the org view, since neither the request nor a keyword names a
  // mode.
  std::string id = store("#+TITLE: plan\n* TODO [#A] Ship it\n", "plan");
  auto page = server->get("/paste/" + id);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<div class=\"mode-bar\">view: <a href=\"/paste/" + id + "?mode=plain\">plain</a>"), std::string::npos);
  // The class "on" marks the mode chosen from the text.
  EXPECT_NE(page.body.find("<a href=\"/paste/" + id + "?mode=org\" class=\"on\">org</a>"), std::string::npos);
  // The keyword and the priority get their own spans, and the brackets of "[#A]" are dropped.
  EXPECT_NE(page.body.find("<h2><span class=\"org-todo\">TODO</span> <span class=\"org-prio\">#A</span> Ship it</h2>"), std::string::npos);
  auto plain = server->get("/paste/" + id + "?mode=plain");
  // Naming plain in the query overrides what the text would select, so the page has no mode view.
  EXPECT_EQ(plain.body.find("<div class=\"mode-view"), std::string::npos);
  // The plain text keeps what the paste file holds.
  EXPECT_NE(plain.body.find("SheafSection"), std::string::npos);
}
