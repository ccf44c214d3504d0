// The built program: its command line and its HTTP service, over loopback.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "catenox/chain.hpp"
#include "catenox/split.hpp"
#include "catenox/telemetry.hpp"
#include "lib/http/client.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/support.hpp"

#ifdef CATENOX_PROGRAM
namespace {

// Compared byte for byte, as the stdout of a help request and on stderr behind the unknown-command
// line, so a change to the program's usage text has to be made here too.
const std::string kUsage =
    "catenox \u2014 text into hash-chained QR symbols\n"
    "\n"
    "  catenox serve [--bind ADDR] [--port N] [--telemetry PATH]\n"
    "  catenox split [FILE|-] [--chunk-size N] [--label L] [--ecc M] [--no-qr]\n"
    "  catenox verify FILE|- [--root HASH]     (FILE is a JSON array of chunk texts)\n"
    "  catenox stats | model                   (over the telemetry file)\n"
    "\n"
    "HTTP: POST /split /verify, GET /stats /model /viz.svg /health, POST /split.html\n"
    "\n";

// What one finished run left behind; `status` is -1 when the program could not be run or ended
// without an exit code, a value no check here expects.
struct Ran {
  int status;
  std::string out, err;
};

// Runs the program to its end in `cwd`, with `in` as its stdin when given. A failed launch is
// recorded as a test failure, and the -1 and empty strings returned let the caller's checks go on
// without touching a missing result.
Ran run(const std::vector<std::string>& args, const std::filesystem::path& cwd, std::optional<std::string> in = {}) {
  qy::proc::RunOptions opts;
  // Some tests run `serve` and expect it to refuse and exit; the limit is for the case where it
  // starts serving instead and would hold the suite up.
  opts.timeout = std::chrono::seconds(30);
  opts.stdin_data = std::move(in);
  qy::proc::Command cmd(CATENOX_PROGRAM, args);
  cmd.cwd = cwd;
  auto r = qy::proc::run(cmd, opts);
  EXPECT_TRUE(r.has_value()) << r.error();
  if (!r) return {-1, "", ""};
  return {r->status.code.value_or(-1), r->out.bytes, r->err.bytes};
}

nlohmann::json parsed(const std::string& s) { return nlohmann::json::parse(s); }

TEST(CommandLine, VerbsStatusesAndOutput) {
  qy::testing::TempDir dir;
  qy::testing::put(dir.path() / "notes.txt", "from the file");
  const std::string log = (dir.path() / "t.jsonl").string();
  const std::vector<std::string> tel = {"--telemetry", log};
  // Puts the telemetry option ahead of the verb, so these runs also cover options that come first,
  // and sends their events to the one log whose totals are checked further down. Another split run
  // through this helper changes those totals.
  auto with_tel = [&](std::vector<std::string> a) {
    a.insert(a.begin(), tel.begin(), tel.end());
    return a;
  };

  EXPECT_EQ(run({"--help"}, dir.path()).out, kUsage);
  EXPECT_EQ(run({"help"}, dir.path()).out, kUsage);
  EXPECT_EQ(run({"-h"}, dir.path()).status, 0);
  {
    auto r = run({"frob"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "catenox: unknown command \"frob\"\n" + kUsage);
  }
  // The quote and the line break come back escaped, which keeps the message on one line. 35 is its
  // length up to the closing quote: 25 characters of lead-in and 10 for the quoted word.
  EXPECT_EQ(run({"fr\"o\nb"}, dir.path()).err.substr(0, 35), "catenox: unknown command \"fr\\\"o\\nb\"");
  {
    // "--help" later asks for help too: nothing runs.
    auto r = run(with_tel({"serve", "--help"}), dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
  }
  {
    // --no-qr takes notes.txt as its value: the text comes from stdin.
    auto r = run(with_tel({"split", "--no-qr", "notes.txt"}), dir.path(), "from stdin");
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = parsed(r.out);
    // "from stdin" is 10 bytes and notes.txt holds 13, so the byte count tells which source was
    // read.
    EXPECT_EQ(j["bytes"], 10);
    EXPECT_TRUE(j["chunks"][0]["qr"].is_null());
    // Checked on the raw text because parsing loses the layout: key order and the two-space indent
    // are part of what the command line prints.
    EXPECT_TRUE(r.out.starts_with("{\n  \"ok\": true,\n  \"label\": \"\",\n  \"bytes\": 10,\n")) << r.out;
  }
  {
    auto r = run(with_tel({"split", "notes.txt", "--no-qr"}), dir.path());
    EXPECT_EQ(parsed(r.out)["bytes"], 13);
    EXPECT_TRUE(parsed(r.out)["chunks"][0]["qr"].is_null());
  }
  struct Row {
    std::vector<std::string> args;
    std::string label, ecc;
    std::uint64_t size;
  };
  // Defaults are an empty label, M and 400. `--label=a=b` is cut at the first `=`, a lower-case
  // level comes back as `Q`, `+500` is read as 500, and the last row has its option before the
  // verb and no `-`, so stdin is read by default.
  const Row rows[] = {
      {{"split", "-", "--label=a=b"}, "a=b", "M", 400},
      {{"split", "--label=", "-"}, "", "M", 400},
      {{"split", "-", "--ecc", "q"}, "", "Q", 400},
      {{"split", "-", "--chunk-size", "+500"}, "", "M", 500},
      {{"--chunk-size", "40", "split"}, "", "M", 40},
  };
  for (const Row& row : rows) {
    auto r = run(with_tel(row.args), dir.path(), "x");
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = parsed(r.out);
    EXPECT_EQ(j["label"], row.label);
    EXPECT_EQ(j["ecc"], row.ecc);
    EXPECT_EQ(j["chunk_size"], row.size);
  }
  {
    auto r = run(with_tel({"split", "--label="}), dir.path(), "x");
    EXPECT_NE(parsed(r.out)["chunks"][0]["qr"]["svg"].get<std::string>().find(">part 1/1</text>"), std::string::npos);
  }
  {
    // A failing chunk: status 1 after the whole result.
    auto r = run(with_tel({"split", "--ecc", "H", "--chunk-size", "2000"}), dir.path(), std::string(2100, 'a'));
    // 2,100 bytes at 2,000 a chunk make two chunks. The full one is over the 1,273 bytes level H
    // can hold and the 100-byte rest is not, so both are listed but there is one problem.
    EXPECT_EQ(r.status, 1);
    auto j = parsed(r.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["chunks"].size(), 2u);
    EXPECT_EQ(j["problems"].size(), 1u);
  }
  {
    auto r = run({"split", "missing.txt"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "catenox: missing.txt: No such file or directory (os error 2)\n");
    r = run({"split"}, dir.path(), "bad \xff byte");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "catenox: stdin: stream did not contain valid UTF-8\n");
  }
  // Verify: numbers, an object, trailing text.
  for (const char* bad : {"[1,2]", "{\"chunks\":[]}", "[\"a\"] x"}) {
    auto r = run({"verify"}, dir.path(), bad);
    EXPECT_EQ(r.status, 2) << bad;
    // `regex_match` has to cover all of stderr: the reason is left open by `.*`, but it must sit
    // on one line and end in a line and column.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("catenox: verify wants a JSON array of chunk texts: .* at line "
                                                   "[0-9]+ column [0-9]+\n")))
        << r.err;
  }
  {
    auto s = catenox::chain::split("abcdefgh", 3, "");
    // Handed over in the order 2, 0, 1, so verify has to put the chain in order itself. The texts
    // are pasted between quotes unescaped, which holds as long as none has a quote or backslash in
    // it.
    std::string arr = "[\"" + s.chunks[2].text + "\",\"" + s.chunks[0].text + "\",\"" + s.chunks[1].text + "\"]";
    auto r = run({"verify", "-", "--root", s.root}, dir.path(), arr);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"ok\": true,\n  \"chunks\": 3,\n  \"root\": \"" + s.root + "\",\n  \"expected\": \"" +
                         s.root + "\",\n  \"problems\": []\n}\n");
    // A readable chain whose root does not match is status 1; status 2 is for input that could not
    // be used at all.
    r = run({"verify", "-", "--root", "beef"}, dir.path(), arr);
    EXPECT_EQ(r.status, 1);
  }
  {
    // Splits logged, verify not; stats and model sorted and pretty.
    auto r = run(with_tel({"stats"}), dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("{\n  \"by_day\": [\n")) << r.out;
    EXPECT_TRUE(r.err.starts_with("catenox: read ") && r.err.ends_with(" events from " + with_tel({})[1] + "\n"))
        << r.err;
    auto j = parsed(r.out);
    // Nine: the two `--no-qr` runs, five rows, the empty label and the failing H split, which
    // counts as a split and is also the one failure. `serve --help` added nothing.
    EXPECT_EQ(j["splits"], 9);
    EXPECT_EQ(j["verifies"], 0);
    EXPECT_EQ(j["failures"], 1);
    auto m = run(with_tel({"model"}), dir.path());
    EXPECT_EQ(m.status, 0);
    EXPECT_TRUE(m.out.starts_with("{\n  \"closed_form_bias\": ")) << m.out;
  }
  // A word, option or value a verb has no use for: status 2, one line, nothing run or logged.
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  // Unlike an unknown verb, these get one line without the usage text. `--root` belongs to verify,
  // so split refuses it; a missing value is reported as an empty one; `-5` is taken as the value,
  // not as an option; and the last row has its port checked although no verb is given.
  const Refused refusals[] = {
      {{"verify", "-", "It", "speaks"}, "catenox: error: unexpected argument It\n"},
      {{"stats", "now"}, "catenox: error: unexpected argument now\n"},
      {{"serve", "--prot", "1"}, "catenox: error: unknown option --prot\n"},
      {{"split", "--root", "x"}, "catenox: error: unknown option --root\n"},
      {{"split", "-", "--ecc"}, "catenox: error: --ecc \"\": no such level; accepted: L, M, Q or H, in either case\n"},
      {{"split", "-", "--ecc", "x"}, "catenox: error: --ecc x: no such level; accepted: L, M, Q or H, in either case\n"},
      {{"split", "-", "--chunk-size", "abc"},
       "catenox: error: --chunk-size abc: not a whole number; accepted: a whole number of bytes (held within 32 to "
       "2000)\n"},
      {{"split", "-", "--chunk-size", "-5"},
       "catenox: error: --chunk-size -5: not a whole number; accepted: a whole number of bytes (held within 32 to "
       "2000)\n"},
      {{"serve", "--port", "abc"}, "catenox: error: --port abc: not a port; accepted: a whole number from 0 to 65535\n"},
      {{"--port", "99999"}, "catenox: error: --port 99999: not a port; accepted: a whole number from 0 to 65535\n"},
  };
  for (const auto& c : refusals) {
    // Stdin holds usable text, so a split that got past its bad argument would succeed and show up
    // in the count below.
    auto r = run(with_tel(c.args), dir.path(), "x");
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(parsed(run(with_tel({"stats"}), dir.path()).out)["splits"], 9);
  // A missing log reads as no events.
  auto missing = run({"stats", "--telemetry", (dir.path() / "none" / "x.jsonl").string()}, dir.path());
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(parsed(missing.out)["events"], 0);
  // It names the file it looked for, and where else a log may be named.
  EXPECT_EQ(missing.err, "catenox: no telemetry at " + (dir.path() / "none" / "x.jsonl").string() +
                             " (nothing written there yet): 0 events; name the log with --telemetry, QR_TELEMETRY "
                             "or ZEZEZEDAV_TELEMETRY\n");
}

// ---- the service ----

struct Served {
  // Members are destroyed in reverse order, so the child goes first and the directory holding its
  // log outlasts it. Moving `dir` below `child` would turn that round.
  qy::testing::TempDir dir;
  std::filesystem::path log;
  std::optional<qy::testing::Child> child;
  std::string base;
};

// Starts the service on a free port with a log of its own. It returns null when the start failed,
// so callers assert the pointer before using it. The port and log options are added after `args`;
// with an empty `args` the program gets options and no verb.
std::unique_ptr<Served> start(std::vector<std::string> args = {"serve"}) {
  auto s = std::make_unique<Served>();
  s->log = s->dir.path() / "t.jsonl";
  const std::uint16_t port = qy::testing::free_port();
  args.insert(args.end(), {"--port", std::to_string(port), "--telemetry", s->log.string()});
  qy::testing::SpawnOptions opts;
  opts.watch_stdout = true;
  auto c = qy::testing::Child::start(CATENOX_PROGRAM, args, port, opts);
  EXPECT_TRUE(c) << c.error();
  if (!c) return nullptr;
  s->child.emplace(std::move(*c));
  s->base = s->child->base_url();
  return s;
}

// A failed exchange is a test failure here, but a 4xx answer comes back as a normal response for
// the caller to check. After a failure the default response is returned so that the caller's
// checks can still run.
qy::http::ClientResponse post(const std::string& url, const std::string& body,
                              const std::string& type = "application/json", qy::http::HeaderPairs headers = {}) {
  auto r = qy::http::Client().post(url, body, type, std::move(headers));
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : qy::http::ClientResponse{};
}

qy::http::ClientResponse get(const std::string& url) {
  qy::http::ClientRequest req;
  req.url = url;
  auto r = qy::http::Client().send(req);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : qy::http::ClientResponse{};
}

TEST(Service, BannerHealthRefusalsAndRoutes) {
  auto s = start();
  ASSERT_TRUE(s);
  // The telemetry line is the second of the banner, so once it has arrived both lines can be read.
  auto banner = s->child->output()->wait_for("telemetry:");
  ASSERT_TRUE(banner) << banner.error();
  auto lines = s->child->output()->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "\U0001F517 catenox \u2014 http://127.0.0.1:" + std::to_string(s->child->port()));
  EXPECT_EQ(lines[1], "   telemetry: " + s->log.string());

  auto health = get(s->base + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_FALSE(health.header("cache-control"));
  // Exact bytes: compact JSON with its keys in alphabetical order. The capacities are the limits
  // per level that decide whether a chunk fits.
  EXPECT_EQ(health.body, "{\"capacity\":{\"H\":1273,\"L\":2953,\"M\":2331,\"Q\":1663},\"plugin\":\"catenox\","
                         "\"status\":\"up\",\"telemetry\":\"" + s->log.string() + "\",\"version\":\"0.1.0\"}");

  // A body of exactly 2,097,152 bytes is read; one more is refused.
  auto sized = [](std::size_t n) {
    // `qr` is off so that the accepted body, cut into 1,049 chunks, is not also drawn as that many
    // symbols.
    std::string head = "{\"qr\":false,\"chunk_size\":2000,\"text\":\"", tail = "\"}";
    // Fills the text until the whole body is n bytes. Head and tail take 38 + 2 = 40, so 2,097,152
    // leaves a text of 2,097,112, the `bytes` the accepted row expects. An n below 40 would wrap
    // the unsigned subtraction.
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
  };
  struct Row {
    std::string body, type;
    int status;
    std::string prefix;
  };
  // The statuses tell apart how a body fails: 415 for a type that is not JSON, 400 for text that
  // does not parse, 422 for JSON of the wrong shape, 413 for size. The last row shows that a
  // `+json` suffix with a parameter counts as JSON.
  const Row rows[] = {
      {"{\"text\":\"a\"}", "", 415, "Expected request with `Content-Type: application/json`"},
      {"{\"text\":\"a\"}", "text/json", 415, "Expected request with `Content-Type: application/json`"},
      {"{\"text\":", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"{\"text\":\"a\",\"chunk_size\":\"x\"}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: chunk_size: "},
      {"{\"label\":\"a\"}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `text`"},
      {sized(2097153), "application/json", 413, "Failed to buffer the request body: length limit exceeded"},
      {sized(2097152), "application/json", 200, "{\"bytes\":2097112,"},
      {"{\"text\":\"a\"}", "application/vnd.x+json; charset=utf-8", 200, "{\"bytes\":1,"},
  };
  for (const Row& r : rows) {
    qy::http::ClientRequest req;
    req.method = "POST";
    req.url = s->base + "/split";
    req.body = r.body;
    // An empty type in a row stands for a request that sets no such header.
    if (!r.type.empty()) req.headers = {{"Content-Type", r.type}};
    auto got = qy::http::Client().send(req);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, r.status) << r.type << " " << r.body.substr(0, 40);
    EXPECT_TRUE(got->body.starts_with(r.prefix)) << got->body.substr(0, 200);
    if (r.status != 200) {
      EXPECT_EQ(got->header("content-type"), "text/plain; charset=utf-8");
    }
  }
  auto wrong_method = get(s->base + "/split");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.body, "");
  auto nothing = get(s->base + "/nothing");
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.body, "");
  EXPECT_EQ(post(s->base + "/health", "{}").status, 405);

  // The chart test sends the same body without `Origin` and gets 200, so the 403 comes from the
  // header.
  auto cross = post(s->base + "/verify", "{\"chunks\":[]}", "application/json", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "cross-site request refused");
  // `Sec-Fetch-Site` is enough by itself; no `Origin` is set here.
  EXPECT_EQ(post(s->base + "/split", "{\"text\":\"a\"}", "application/json", {{"Sec-Fetch-Site", "cross-site"}}).status,
            403);
  EXPECT_EQ(s->child->stop(), 0);
}

TEST(Service, SplitVerifyStatsAndChart) {
  auto s = start({});  // no verb: serve
  ASSERT_TRUE(s);
  // Two chunks at 2,000 each. As chunk texts they grow, the first to 2,690 bytes: over the 1,273
  // of level H, so both fail there, but under the 2,953 of level L.
  const std::string text(4000, 'q');
  auto at_h = post(s->base + "/split", "{\"text\":\"" + text + "\",\"chunk_size\":2000,\"ecc\":\"H\"}");
  // A split with failing chunks is also 422, but its body is the full JSON result and not the
  // plain-text message a malformed request gets.
  EXPECT_EQ(at_h.status, 422);
  auto j = nlohmann::json::parse(at_h.body);
  EXPECT_EQ(j["problems"].size(), 2u);
  EXPECT_EQ(j["ok"], false);
  auto at_l = post(s->base + "/split", "{\"text\":\"" + text + "\",\"chunk_size\":2000,\"ecc\":\"L\"}");
  EXPECT_EQ(at_l.status, 200);
  EXPECT_EQ(at_l.header("content-type"), "application/json");

  // Two equal calls, byte for byte; the same bytes as the buffered record.
  const std::string body = "[\"a fairly short text to chain\",32,\"lab<el>&\",\"q\",null]";
  // The body is an array read by position: text, chunk size, label, level, and a null that leaves
  // symbols on, as the page below shows.
  auto one = post(s->base + "/split", body);
  auto two = post(s->base + "/split", body);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, two.body);
  auto req = catenox::split_req_record().read(body);
  ASSERT_TRUE(req);
  qy::testing::TempDir scratch;
  // Run in this process with a log of its own, so this split does not count in the service's
  // totals. Its root is also what the page below is checked against.
  auto buffered = catenox::do_split(*req, scratch.path() / "x.jsonl");
  EXPECT_EQ(one.body, qy::json::dump(catenox::split_out_record().to_generic(buffered)));
  EXPECT_TRUE(one.body.starts_with("{\"bytes\":28,\"capacity\":1663,\"chars\":28,\"chunk_size\":32,\"chunks\":[{\"bytes\":"))
      << one.body.substr(0, 100);

  auto page = post(s->base + "/split.html", body);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>zezezedav</title><style>"
                                    "body{background:#0d0d1a;"));
  EXPECT_NE(page.body.find("<h2>1 chunk(s) \u00b7 28 bytes \u00b7 EC Q \u00b7 root <code>" + buffered.root +
                           "</code></h2><div class=\"grid\"><figure class=\"card\"><svg "),
            std::string::npos);
  EXPECT_NE(page.body.find(">lab&lt;el&gt;&amp; 1/1</text>"), std::string::npos);
  EXPECT_EQ(page.body.find("lab<el>"), std::string::npos);
  EXPECT_TRUE(page.body.ends_with("</code></figcaption></figure></div></body></html>"));
  auto failed_page = post(s->base + "/split.html", "{\"text\":\"" + text + "\",\"chunk_size\":2000,\"ecc\":\"H\"}");
  // The body that gets 422 from /split gets 200 here: the page itself carries the failure, once in
  // the list of problems and once on its own in an error block.
  EXPECT_EQ(failed_page.status, 200);
  EXPECT_NE(failed_page.body.find("<ul class=\"problems\"><li>chunk 1: 2690 bytes does not fit"), std::string::npos);
  EXPECT_NE(failed_page.body.find("<div class=\"err\">2690 bytes does not fit"), std::string::npos);
  auto no_symbols = post(s->base + "/split.html", "{\"text\":\"abc\",\"qr\":false}");
  EXPECT_NE(no_symbols.body.find("<div class=\"err\">no symbol</div>"), std::string::npos);

  // Verify a shuffled chain; its event shows in /stats.
  auto chain = catenox::chain::split("a text cut into a few chunks of thirty-two bytes or less", 32, "");
  // 56 bytes cut at 32 make two chunks, given here in reverse. The inner braces hold two plain
  // strings, which nlohmann reads as an array.
  nlohmann::json vreq = {{"chunks", {chain.chunks[1].text, chain.chunks[0].text}}, {"root", chain.root}};
  auto verified = post(s->base + "/verify", vreq.dump());
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(verified.body, "{\"chunks\":2,\"expected\":\"" + chain.root + "\",\"ok\":true,\"problems\":[],\"root\":\"" +
                               chain.root + "\"}");
  auto stats = get(s->base + "/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.header("cache-control"), "no-store");
  EXPECT_TRUE(stats.body.starts_with("{\"aggregates\":{\"by_day\":")) << stats.body;
  auto st = nlohmann::json::parse(stats.body);
  EXPECT_EQ(st["aggregates"]["verifies"], 1);
  EXPECT_EQ(st["aggregates"]["verified_chunks"], 2);
  EXPECT_EQ(st["aggregates"]["splits"], 7);  // two H, one L, two equal, two pages, one page without symbols
  EXPECT_EQ(st["telemetry"], s->log.string());
  auto events = catenox::telemetry::load(s->log);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "verify");
  // A verify event counts the bytes of the chunk texts it was given, not the 56 bytes of the
  // source text.
  EXPECT_EQ(events.back().bytes, chain.chunks[0].text.size() + chain.chunks[1].text.size());

  auto model = get(s->base + "/model");
  EXPECT_EQ(model.header("cache-control"), "no-store");
  EXPECT_TRUE(model.body.starts_with("{\"closed_form_bias\":"));
  auto viz = get(s->base + "/viz.svg");
  EXPECT_EQ(viz.status, 200);
  EXPECT_EQ(viz.header("content-type"), "image/svg+xml");
  EXPECT_EQ(viz.header("cache-control"), "no-store");
  EXPECT_TRUE(viz.body.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\""));
  EXPECT_TRUE(viz.body.ends_with(" B</text></svg>"));
  EXPECT_EQ(s->child->stop(), 0);
}

TEST(Service, ATakenPortEndsWithStatusTwoBeforeAnyBanner) {
  auto s = start();
  ASSERT_TRUE(s);
  // The running service holds this port, so the second program's bind has to fail. The empty
  // stdout below shows that no banner is printed ahead of the bind.
  const std::string port = std::to_string(s->child->port());
  qy::testing::TempDir dir;
  auto r = run({"serve", "--port", port, "--telemetry", (dir.path() / "t").string()}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("catenox: bind 127.0.0.1:" + port + ": ")) << r.err;
  // An address this host does not have (TEST-NET-1): no look-up, no bind.
  auto foreign = run({"serve", "--bind", "192.0.2.1", "--port", "8874"}, dir.path());
  EXPECT_EQ(foreign.status, 2);
  EXPECT_EQ(foreign.out, "");
  EXPECT_TRUE(foreign.err.starts_with("catenox: bind 192.0.2.1:8874: ")) << foreign.err;
}


TEST(Service, ChartFollowsTheLogOnEveryRequest) {
  auto s = start();
  ASSERT_TRUE(s);
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"220\" viewBox=\"0 0 640 220\"><rect "
      "width=\"100%\" height=\"100%\" fill=\"#12121f\"/><text x=\"34\" y=\"18\" font-size=\"11\" fill=\"#9ad\">chunks "
      "per day (bars) \u00b7 source bytes (line)</text><line x1=\"34\" y1=\"186\" x2=\"606\" y2=\"186\" "
      "stroke=\"#333\"/>";
  EXPECT_EQ(get(s->base + "/viz.svg").body,
            head +
                "<text x=\"320\" y=\"110\" font-size=\"12\" fill=\"#667\" text-anchor=\"middle\">no splits recorded "
                "yet</text><text x=\"606\" y=\"18\" font-size=\"10\" fill=\"#667\" text-anchor=\"end\">0 splits "
                "\u00b7 0 chunks \u00b7 0 B</text></svg>");
  // A hand-written line without the `ok` field, which the loader has to accept.
  qy::testing::put(s->log, "{\"kind\":\"split\",\"day\":\"2026-12-25\",\"chunks\":10,\"bytes\":2000}\n");
  // The plot runs from x 34 to 606 and from y 34 down to 186. One day gets the whole width of 572;
  // its bar takes 70% of that, 400.4, and starts 15% in, at 34 + 85.8 = 119.8. The largest day has
  // the full height of 152. One point makes no line, so there is no polyline.
  EXPECT_EQ(get(s->base + "/viz.svg").body,
            head +
                "<rect x=\"119.8\" y=\"34.0\" width=\"400.4\" height=\"152.0\" fill=\"#4af\" opacity=\"0.85\"/>"
                "<text x=\"320.0\" y=\"210.0\" font-size=\"9\" fill=\"#889\" text-anchor=\"middle\">12-25</text>"
                "<text x=\"606\" y=\"18\" font-size=\"10\" fill=\"#667\" text-anchor=\"end\">1 splits \u00b7 10 chunks "
                "\u00b7 2000 B</text></svg>");
  // Two requests with an append between them: the second sees it.
  catenox::telemetry::Event e;
  // `append` writes from this process while the service runs and nothing tells the service, so it
  // has to look at the log again on the next request.
  e.kind = "split";
  e.day = "2026-12-26";
  e.chunks = 5;
  e.bytes = 4000;
  ASSERT_TRUE(catenox::telemetry::append(s->log, e));
  // Two days halve the slot to 286, so bars are 200.2 wide. Bars and line have separate scales: 5
  // of 10 chunks gives a bar of 76 from y 110, while 2,000 of 4,000 bytes puts the first line
  // point at y 110 and the second at the top, 34. The points sit at the slot centres, 34 + 143 =
  // 177 and 463.
  EXPECT_EQ(get(s->base + "/viz.svg").body,
            head +
                "<rect x=\"76.9\" y=\"34.0\" width=\"200.2\" height=\"152.0\" fill=\"#4af\" opacity=\"0.85\"/>"
                "<rect x=\"362.9\" y=\"110.0\" width=\"200.2\" height=\"76.0\" fill=\"#4af\" opacity=\"0.85\"/>"
                "<polyline points=\"177.0,110.0 463.0,34.0\" fill=\"none\" stroke=\"#f7a\" stroke-width=\"2\"/>"
                "<text x=\"177.0\" y=\"210.0\" font-size=\"9\" fill=\"#889\" text-anchor=\"middle\">12-25</text>"
                "<text x=\"463.0\" y=\"210.0\" font-size=\"9\" fill=\"#889\" text-anchor=\"middle\">12-26</text>"
                "<text x=\"606\" y=\"18\" font-size=\"10\" fill=\"#667\" text-anchor=\"end\">2 splits \u00b7 15 chunks "
                "\u00b7 6000 B</text></svg>");
  // The day label leaves out the first five characters, so `2026-<b>&` becomes `<b>&`, which has
  // to be escaped in the SVG.
  e.day = "2026-<b>&";
  ASSERT_TRUE(catenox::telemetry::append(s->log, e));
  auto escaped = get(s->base + "/viz.svg").body;
  EXPECT_NE(escaped.find(">&lt;b&gt;&amp;</text>"), std::string::npos) << escaped;
  EXPECT_EQ(escaped.find("<b>"), std::string::npos);

  // An empty verify: 200, not ok, and an event of 0 bytes.
  auto v = post(s->base + "/verify", "{\"chunks\":[]}");
  // The verdict is in the body: a chain that does not hold is still a 200, where the command line
  // exits with 1 for a wrong root. `expected` is null as no root was sent.
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "{\"chunks\":0,\"expected\":null,\"ok\":false,\"problems\":[],\"root\":\"\"}");
  auto last = catenox::telemetry::load(s->log).back();
  EXPECT_EQ(last.kind, "verify");
  EXPECT_EQ(last.bytes, 0u);
  EXPECT_FALSE(last.ok);
  // Refused bodies log nothing.
  const auto before = catenox::telemetry::load(s->log).size();
  // `chunks` is required, so this body is refused before a verify takes place and the event count
  // must stay as it was.
  EXPECT_EQ(post(s->base + "/verify", "{\"root\":\"x\"}").status, 422);
  EXPECT_EQ(catenox::telemetry::load(s->log).size(), before);
  EXPECT_EQ(s->child->stop(), 0);
}

TEST(Service, AnIpv6LiteralBindsAndShowsWithoutBrackets) {
  qy::testing::TempDir dir;
  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.watch_stdout = true;
  // The port argument is 0 and the banner serves as the sign of readiness, so that a host without
  // IPv6 loopback leads to the skip below and not to a failed start.
  auto c = qy::testing::Child::start(
      CATENOX_PROGRAM, {"serve", "--bind", "::1", "--port", std::to_string(port), "--telemetry", (dir.path() / "t").string()}, 0, opts);
  ASSERT_TRUE(c) << c.error();
  auto line = c->output()->wait_for("catenox", std::chrono::seconds(10));
  if (!line) GTEST_SKIP() << "no IPv6 loopback here: " << line.error();
  // The banner shows the address as it was given. A URL needs brackets round an IPv6 literal to
  // keep its colons apart from the port, so the request below adds them.
  EXPECT_EQ(*line, "\U0001F517 catenox \u2014 http://::1:" + std::to_string(port));
  auto r = qy::http::Client().get("http://[::1]:" + std::to_string(port) + "/health");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(c->stop(), 0);
}

}  // namespace
#endif
