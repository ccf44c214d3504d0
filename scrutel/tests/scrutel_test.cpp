// scrutel's modules in-process: the settled configuration, the two files,
// the routes and the common POST steps, and fix dispatch against a fake tmux.
#include <gtest/gtest.h>

#include "tests/support/escapees.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "lensamel/view.hpp"
#include "scrutel/config.hpp"
#include "scrutel/files.hpp"
#include "scrutel/fix.hpp"
#include "scrutel/routes.hpp"
#include "scrutel/tests/fixtures.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/guard_cases.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qy::http::Request;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::put;
using qy::testing::slurp;
using qy::testing::TempDir;

// Builds the settings source handed to parse_args, so a test decides every variable, the working
// directory and the program's folder without touching the real process environment.
scrutel::Context context(std::map<std::string, std::string> env, const fs::path& cwd,
                         std::optional<fs::path> exe_dir = {}) {
  scrutel::Context c;
  // The map is captured by value because the parameter is gone once this function returns, while
  // the Context keeps calling the lambda. A name that is absent gives nullopt; a name set to an
  // empty text gives that text, so the two cases stay apart.
  c.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  c.cwd = cwd;
  c.exe_dir = exe_dir;
  return c;
}

// ---- configuration -----------------------------------------------------------

TEST(ScrutelConfig, UsageText) {
  EXPECT_EQ(scrutel::usage_text(),
            "scrutel — dashboard + dispatch for the task runner's findings\n"
            "\n"
            "USAGE:\n"
            "  scrutel [--findings FILE] [--state DIR] [--repo DIR] [--session NAME]\n"
            "          [--host ADDR] [--port N] [--wasm FILE]\n"
            "\n");
}

TEST(ScrutelConfig, Defaults) {
  TempDir dir;
  // Resolved before use, so the path comparisons below hold even where the temporary directory is
  // reached through a link.
  const fs::path cwd = fs::canonical(dir.path());
  // The default findings file has to exist before parse_args runs: a path that names no file is an
  // error, as the last rows of the table below show.
  put(cwd / "findings.json", R"({"findings": []})");
  auto a = scrutel::parse_args({}, context({{"HOME", "/home/u"}}, cwd));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->findings, cwd / "findings.json");
  EXPECT_EQ(a->state_dir, fs::path("/home/u/.cache/task-runner-findings"));
  EXPECT_EQ(a->repo, cwd);
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 18100);
  EXPECT_EQ(a->session, "");
  EXPECT_FALSE(a->wasm);

  // With no HOME the tilde is not expanded. The default then counts as a relative path and lands
  // under the working directory, in a folder literally called "~".
  auto no_home = scrutel::parse_args({}, context({}, cwd));
  ASSERT_TRUE(no_home);
  EXPECT_EQ(no_home->state_dir, cwd / "~/.cache/task-runner-findings");
  auto empty_state = scrutel::parse_args({}, context({{"FINDINGS_STATE", ""}}, cwd));
  ASSERT_TRUE(empty_state);
  EXPECT_EQ(empty_state->state_dir, cwd / "");
}

TEST(ScrutelConfig, Table) {
  TempDir dir;
  const fs::path cwd = fs::canonical(dir.path());
  put(cwd / "findings.json", R"({"findings": []})");
  fs::create_directory(cwd / "adir");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;  // empty: settles; "usage": the usage text
    std::uint16_t port = 18100;
    std::string session;
  };
  // Arguments are read left to right and the first one that settles the matter wins: "--bogus
  // --help" is an error, "--help --bogus" shows the usage. A flag beats its variable (--port 8000
  // over FINDINGS_PORT=9), a repeated flag takes its last value, and a flag's value is taken as it
  // stands, so "--session --port" names a session "--port". The port must fit 16 bits: 0 and 65535
  // are the ends of the range, and 65536 is refused. Messages quote the text as it was given.
  const std::vector<Case> cases = {
      {{}, {{"FINDINGS_PORT", ""}}, "FINDINGS_PORT=\"\": not a port; accepted: a whole number from 0 to 65535"},
      {{"--port=8000"}, {}, "unrecognised argument --port=8000"},
      {{"--port", "8000"}, {{"FINDINGS_PORT", "9"}}, "", 8000},
      {{"--port", "+8080"}, {}, "", 8080},
      {{"--port", "0"}, {}, "", 0},
      {{"--port", "65536"}, {}, "--port 65536: not a port; accepted: a whole number from 0 to 65535"},
      {{"--port", "-1"}, {}, "--port -1: not a port; accepted: a whole number from 0 to 65535"},
      {{}, {{"FINDINGS_PORT", "x"}}, "FINDINGS_PORT=x: not a port; accepted: a whole number from 0 to 65535"},
      {{"--session", "--port"}, {}, "", 18100, "--port"},
      {{"--session", "a", "--session", "b"}, {{"FINDINGS_SESSION", "env"}}, "", 18100, "b"},
      {{}, {{"FINDINGS_SESSION", "env"}}, "", 18100, "env"},
      {{"--wasm"}, {}, "--wasm needs a value"},
      {{"--bogus", "--help"}, {}, "unrecognised argument --bogus"},
      {{"--help", "--bogus"}, {}, "usage"},
      {{"-h"}, {}, "usage"},
      {{"--findings", "adir"}, {}, "--findings adir: " + (cwd / "adir").string() + " is not a file"},
      {{"--findings", "~/nope.json"}, {{"HOME", cwd.string()}},
       "--findings ~/nope.json: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // Shows the first argument alone, so rows that start with the same flag share a label; the
    // compared values tell them apart.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto a = scrutel::parse_args(c.args, context(c.env, cwd));
    if (c.error.empty()) {
      // An ASSERT leaves the whole test, not just this row. It is needed here because the lines
      // after it read through the result, which holds no value on failure.
      ASSERT_TRUE(a) << a.error().message;
      EXPECT_EQ(a->port, c.port);
      EXPECT_EQ(a->session, c.session);
    } else if (c.error == "usage") {
      ASSERT_FALSE(a);
      // A request for help comes back through the error side, marked by the usage flag, so that a
      // caller can tell it from a mistake in the arguments.
      EXPECT_TRUE(a.error().usage);
    } else {
      ASSERT_FALSE(a);
      EXPECT_FALSE(a.error().usage);
      EXPECT_EQ(a.error().message, c.error);
    }
  }
}

// The search order is the working directory, then the program's folder. The files are put down in
// the opposite order, so the second call shows the nearer one taking over from the one found
// first.
TEST(ScrutelConfig, ModuleInTheWorkingDirectoryThenBesideTheProgram) {
  TempDir dir;
  const fs::path cwd = fs::canonical(dir.path());
  put(cwd / "findings.json", R"({"findings": []})");
  fs::create_directory(cwd / "bin");
  put(cwd / "bin/live.wasm", "b");
  auto beside = scrutel::parse_args({}, context({}, cwd, cwd / "bin"));
  ASSERT_TRUE(beside);
  // A module beside the program is reported with its folder, whereas one in the working directory
  // comes back as the bare relative name checked further down.
  EXPECT_EQ(beside->wasm, cwd / "bin/live.wasm");
  put(cwd / "live.wasm", "a");
  auto here = scrutel::parse_args({}, context({}, cwd, cwd / "bin"));
  ASSERT_TRUE(here);
  EXPECT_EQ(here->wasm, fs::path("live.wasm"));
  // Both default places hold a module by now, yet a path given with --wasm that does not exist
  // gives no module at all: there is no fallback to the defaults, and it is not an error either.
  auto absent = scrutel::parse_args({"--wasm", "/nowhere/x.wasm"}, context({}, cwd, cwd / "bin"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->wasm);
}

// ---- files ---------------------------------------------------------------------

TEST(ScrutelFiles, LoadFindings) {
  TempDir dir;
  const fs::path p = dir.path() / "f.json";
  const std::string shown = p.string();
  struct Case {
    std::string text;
    std::string error;  // empty: loads
    std::size_t count = 0;
  };
  // The top level must be an object whose "findings" is an array; the members are not checked, so
  // the number 3 counts and that row expects 2. Columns count from 1: in the row with trailing
  // text the closing brace is column 16, the space 17 and the stray x 18. The byte 0xff cannot
  // occur in UTF-8 and is reported as an encoding error, not as a JSON one.
  const std::vector<Case> cases = {
      {R"([{"id": "F-1"}])", shown + ": no findings array"},
      {R"({"findings": {"id": "F-1"}})", shown + ": no findings array"},
      {R"({"other": []})", shown + ": no findings array"},
      {R"({"findings": []})", "", 0},
      {R"({"findings": [{"id": "a"}, 3], "x": 1})", "", 2},
      {"{\"findings\": []} x", shown + ": trailing characters at line 1 column 18"},
      {"\xff", shown + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row overwrites the same file, which is why one path serves all the expected messages.
    put(p, c.text);
    auto f = scrutel::load_findings(p);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << f.error();
      EXPECT_EQ(f->size(), c.count);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error(), c.error);
    }
  }
  auto missing = scrutel::load_findings(dir.path() / "none.json");
  ASSERT_FALSE(missing);
  // A match at position 0 means "starts with". The path and the colon are fixed; the reason after
  // them is left open.
  EXPECT_EQ(missing.error().rfind((dir.path() / "none.json").string() + ": ", 0), 0u) << missing.error();
}

TEST(ScrutelFiles, FindFindingTakesTheFirstStringId) {
  // Ids are compared as strings, so the number 7 is passed over although it prints the same. Of
  // the two entries with "7" the earlier one, n = 1, is returned; a later duplicate cannot be
  // reached by its id.
  json findings = json::parse(R"([{"id": 7, "n": 0}, {"id": "7", "n": 1}, {"id": "7", "n": 2}])");
  ASSERT_NE(scrutel::find_finding(findings, "7"), nullptr);
  EXPECT_EQ((*scrutel::find_finding(findings, "7"))["n"], 1);
  EXPECT_EQ(scrutel::find_finding(findings, "8"), nullptr);
}

TEST(ScrutelFiles, StateTextAndSave) {
  EXPECT_EQ(scrutel::state_text(json::object()), "{}\n");
  // The keys are given out of order on purpose. They come out sorted at every depth, with two
  // spaces per level, empty arrays and objects kept on one line, and a newline at the end.
  json s = json::parse(R"({"b": {"z": 1, "a": [], "n": {"k": [1, "x"]}}, "a": {}})");
  EXPECT_EQ(scrutel::state_text(s),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": {\n"
            "    \"a\": [],\n"
            "    \"n\": {\n"
            "      \"k\": [\n"
            "        1,\n"
            "        \"x\"\n"
            "      ]\n"
            "    },\n"
            "    \"z\": 1\n"
            "  }\n"
            "}\n");

  TempDir dir;
  // Two levels that do not exist yet: loading from there gives an empty object, and saving creates
  // the missing directories.
  const fs::path state = dir.path() / "new/state";
  EXPECT_EQ(scrutel::load_state(state), json::object());
  ASSERT_TRUE(scrutel::save_state(state, json::object()));
  EXPECT_EQ(slurp(state / "state.json"), "{}\n");
  EXPECT_EQ(fs::directory_iterator(state)->path().filename(), "state.json");  // no temporary left
  // JSON of the wrong kind and text that does not parse are treated alike: the load yields an
  // empty object instead of an error. That is why change_state has to keep the old file, as the
  // next test checks.
  for (std::string_view bad : {"[1]", "{broken", "\"x\""}) {
    put(state / "state.json", bad);
    EXPECT_EQ(scrutel::load_state(state), json::object()) << bad;
  }
}

TEST(ScrutelFiles, BrokenStateIsKeptAsideBeforeAChange) {
  TempDir dir;
  const fs::path state = dir.path();
  put(state / "state.json", "[\"old\"]");
  std::mutex lock;
  // The callback receives an empty object, since the array on disk is no usable state. What it
  // adds becomes the whole new file, so without the copy set aside the old text would be lost.
  ASSERT_TRUE(scrutel::change_state(state, lock, [](json& s) { s["F-1"] = {{"status", "resolved"}}; }));
  EXPECT_EQ(slurp(state / "state.json"), "{\n  \"F-1\": {\n    \"status\": \"resolved\"\n  }\n}\n");
  int kept = 0;
  for (const auto& e : fs::directory_iterator(state)) {
    const std::string name = e.path().filename().string();
    // The new state.json lies in the same directory and does not match this prefix, so it is not
    // counted.
    if (name.rfind("state.json.broken-", 0) != 0) continue;
    ++kept;
    // The stamp depends on the clock, so its length is compared with that of a sample instead of
    // its digits.
    EXPECT_EQ(name.size(), std::string("state.json.broken-20260101T000000Z").size()) << name;
    EXPECT_EQ(slurp(e.path()), "[\"old\"]");
  }
  EXPECT_EQ(kept, 1);
}

// ---- routes ----------------------------------------------------------------------

struct Fixture {
  // Members are destroyed in reverse order: env first, then bin and app, and this directory last,
  // after everything that refers to paths inside it.
  TempDir dir;
  scrutel::App app;
  FakeBin bin;
  qy::testing::ScopedEnv env;

  // The task runner a fix window runs is found on PATH.
  explicit Fixture(std::string_view findings = scrutel::testing::kTwoFindings, bool runner = true) {
    // The findings are written for every fixture, but the state directory is merely named. Tests
    // rely on its absence to show that a refused request created nothing.
    put(dir.path() / "findings.json", findings);
    app.findings = dir.path() / "findings.json";
    app.state_dir = dir.path() / "state";
    app.repo = dir.path();
    // The path of the fake is fixed here, before a test says how it behaves. Tests call
    // bin.add("tmux", ...) later, even twice in one test, and app needs no change.
    app.tmux = bin.program("tmux");
    if (runner) bin.add("task-runner", FakeProgram());
    // The folder goes in front of the existing PATH, which stays visible behind it. A test that
    // needs a program to be absent has to replace PATH altogether.
    bin.prepend_to_path(env);
  }
  // host_vetted: as the server marks a request whose Host its check let through.
  qy::http::Response send(std::string method, std::string target, std::string body = {},
                          qy::http::Headers headers = {}, bool host_vetted = false) {
    // The request goes straight to dispatch_route with no server in between, so nothing has
    // checked its Host and the mark must be set by hand.
    Request req = Request::with_body(std::move(method), std::move(target), std::move(body), std::move(headers));
    req.host_vetted = host_vetted;
    return scrutel::dispatch_route(app, req);
  }
  qy::http::Response post_json(std::string path, std::string body, qy::http::Headers headers = {}) {
    headers.add("Content-Type", "application/json");
    return send("POST", std::move(path), std::move(body), std::move(headers));
  }
  // Reads the file back from disk, so a check made through it proves that the change was saved and
  // not just reported in the answer.
  json state() const { return json::parse(slurp(app.state_dir / "state.json")); }
};

// The charset parameter is there on purpose: the body must be recognised as a form by its media
// type, whatever follows the semicolon.
qy::http::Headers form_headers() {
  qy::http::Headers h;
  h.add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  return h;
}

TEST(ScrutelRoutes, Literals) {
  // The sizes pin the embedded texts: an edit that alters the length of one has to be matched
  // here.
  EXPECT_EQ(scrutel::assets::page().size(), 2294u);
  EXPECT_EQ(scrutel::kLiveTag.size(), 47u);
  EXPECT_EQ(scrutel::assets::not_found().size(), 447u);
  // The single quote passes through unchanged, so escaped text belongs in element content or in a
  // double-quoted attribute, not in a single-quoted one.
  EXPECT_EQ(scrutel::esc_html("a&<>\"'"), "a&amp;&lt;&gt;&quot;'");
}

TEST(ScrutelRoutes, UrlDecode) {
  // A percent sign without two hex digits after it is kept as it is ("%zz", "50%", "%4"). Decoded
  // bytes must form UTF-8: e2 82 is the start of a three-byte character whose last byte is
  // missing, and the pair becomes one replacement character, ef bf bd.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"F%2D1", "F-1"}, {"a+b", "a b"}, {"%zz", "%zz"}, {"%e2%82", "\xef\xbf\xbd"}, {"50%", "50%"}, {"%4", "%4"},
      {"%C3%A9", "\xc3\xa9"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(scrutel::url_decode(in), out) << in;
}

TEST(ScrutelRoutes, IdText) {
  // An id that is no string still gets a text, so that an error message can name it: null becomes
  // "None", booleans are capitalised, and arrays and objects become compact JSON with sorted keys.
  // A body that is no object, or has no id, gives the empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id": "F-1"})", "F-1"}, {R"({"id": null})", "None"}, {R"({"id": true})", "True"},
      {R"({"id": false})", "False"}, {R"({"id": 7})", "7"}, {R"({"id": [1, "a"]})", "[1,\"a\"]"},
      {R"({"id": {"b": 1, "a": 2}})", "{\"a\":2,\"b\":1}"}, {"null", ""}, {"[1]", ""}, {"{}", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(scrutel::id_text(json::parse(in)), out) << in;
}

TEST(ScrutelRoutes, PageFillsTheTemplate) {
  Fixture fx;
  const std::string tpl(scrutel::assets::page());
  const json findings = *scrutel::load_findings(fx.app.findings);
  // The expected rows come from calling lensamel directly on the same findings with an empty
  // state, which matches a fixture that has saved none. The page must carry exactly that markup.
  lensamel::json::Arena arena;
  lensamel::json::Value fv, sv;
  lensamel::Buf err, rows;
  const std::string ftext = findings.dump();
  ASSERT_TRUE(lensamel::json::parse(ftext.data(), ftext.size(), arena, fv, err));
  ASSERT_TRUE(lensamel::json::parse("{}", 2, arena, sv, err));
  lensamel::rows_html(fv, sv, rows);
  const std::string rows_text(rows.data(), rows.size());
  // One finding's own text contains a template marker. This makes sure it is really in the rows;
  // otherwise the comparison below would not show that the server leaves markers inside findings
  // alone.
  ASSERT_NE(rows_text.find("Jobs vanish {{LIVE}}"), std::string::npos);

  std::string expected = tpl;
  const auto replace = [&](const std::string& from, const std::string& to) {
    expected.replace(expected.find(from), from.size(), to);
  };
  replace("{{COUNTS}}", "2 findings · 2 unresolved");
  replace("{{STATEDIR}}", fx.app.state_dir.string());
  for (bool live : {false, true}) {
    SCOPED_TRACE(live);
    if (live) fx.app.wasm = "\0asm";
    std::string want = expected;
    // The live marker is filled before the rows go in. The other way round, this search could hit
    // the "{{LIVE}}" inside the finding's text. Both markers are 8 characters long: four letters
    // and four braces.
    want.replace(want.find("{{LIVE}}"), 8, live ? std::string(scrutel::kLiveTag) : std::string());
    want.replace(want.find("{{ROWS}}"), 8, rows_text);
    // The query string plays no part in choosing the route, and both spellings of the front page
    // give the same bytes.
    for (std::string target : {"/", "/index.html", "/?x=1"}) {
      auto r = fx.send("GET", target);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.body, want);
    }
  }
  EXPECT_EQ(scrutel::esc_html("3 findings · 1 unresolved"), "3 findings · 1 unresolved");
}

TEST(ScrutelRoutes, GetTable) {
  Fixture fx;
  struct Case {
    std::string method, target;
    int status;
    std::string type;
    std::string body;  // empty: not compared
  };
  const std::string not_found(scrutel::assets::not_found());
  // Paths match exactly, by case and to the last slash, so "/Health" and "/live.js/" are unknown.
  // The path is judged before the method: TRACE on an unknown path is 404, while a known path with
  // a wrong method is 405. With no state file yet, /state.json answers an empty object.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, "application/json", "{\n  \"findings\": 2,\n  \"ok\": true\n}"},
      {"GET", "/live.js", 200, "text/javascript; charset=utf-8", std::string(scrutel::assets::live_js())},
      {"GET", "/live.wasm", 404, "application/json",
       "{\n  \"error\": \"no wasm build; start with --wasm FILE\",\n  \"ok\": false\n}"},
      {"GET", "/state.json", 200, "application/json", "{}"},
      {"GET", "/live.js/", 404, "text/html;charset=utf-8", not_found},
      {"GET", "/Health", 404, "text/html;charset=utf-8", not_found},
      {"HEAD", "/", 200, "text/html; charset=utf-8", ""},
      // A known path asked with a method it lacks names the ones it has.
      {"PUT", "/fix", 405, "application/json", "{\n  \"error\": \"method not allowed\",\n  \"ok\": false\n}"},
      {"GET", "/resolve", 405, "application/json", ""},
      {"DELETE", "/health", 405, "application/json", ""},
      {"TRACE", "/nothing", 404, "text/html;charset=utf-8", not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = fx.send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("Content-Type"), c.type);
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
  }
  // HEAD is listed wherever GET is allowed; the POST routes list POST alone.
  EXPECT_EQ(fx.send("PUT", "/fix").headers.get("Allow"), "POST");
  EXPECT_EQ(fx.send("DELETE", "/health").headers.get("Allow"), "GET, HEAD");
  auto js = fx.send("GET", "/live.js");
  EXPECT_EQ(js.headers.get("Cache-Control"), "no-cache");
  auto f = fx.send("GET", "/findings.json");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(json::parse(f.body)["findings"][1], json::parse(R"({"id": "F-2", "priority": 1, "title": "Second"})"));

  // The length is given because the text starts with a zero byte, where a conversion from a plain
  // C string would stop. The five bytes are that zero, "asm" and 1.
  fx.app.wasm = std::string("\0asm\1", 5);
  auto w = fx.send("GET", "/live.wasm");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/wasm");
  EXPECT_EQ(w.body, std::string("\0asm\1", 5));

  // The file is swapped under a running app, and the next request already sees it: findings are
  // read anew for requests, not kept from the start.
  put(fx.app.findings, R"({"nofindings": []})");
  const std::string msg = fx.app.findings.string() + ": no findings array";
  // The page answers with a fixed message, whereas /health and /findings.json below give the
  // loader's reason with the path in it.
  EXPECT_EQ(fx.send("GET", "/").body, "{\n  \"error\": \"findings.json unreadable\",\n  \"ok\": false\n}");
  EXPECT_EQ(fx.send("GET", "/").status, 500);
  for (std::string target : {"/health", "/findings.json"}) {
    auto r = fx.send("GET", target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body), json({{"ok", false}, {"error", msg}}));
  }
  // A POST loads the findings too, to look up the id, so it fails with the same message before
  // anything is changed.
  auto p = fx.post_json("/resolve", R"({"id": "F-1"})");
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(json::parse(p.body)["error"], msg);
}

TEST(ScrutelRoutes, CommonPostSteps) {
  Fixture fx;
  struct Case {
    std::string path, type, body;
    int status;
    std::string error;  // the JSON error; "html" for the not-found page
  };
  const std::string form = "application/x-www-form-urlencoded";
  // The rows fix the order of the steps. The body is parsed first, then the id is looked up, and
  // the path is matched last: "/other" with unknown F-9 complains about the finding, and with
  // known F-1 it gives the not-found page. A type other than the form type, such as text/plain, is
  // read as JSON. A body one byte over kMaxBody is refused for its size, although its spaces would
  // not parse either.
  const std::vector<Case> cases = {
      {"/fix", "application/json", "{bad", 400, "bad json"},
      {"/fix", form, "id=\xff", 400, "bad form"},
      {"/fix", "application/json", "null", 404, "unknown finding: "},
      {"/fix", "application/json", "[1]", 404, "unknown finding: "},
      {"/fix", "application/json", "", 404, "unknown finding: "},
      {"/fix", "application/json", R"({"id": null})", 404, "unknown finding: None"},
      {"/fix", "application/json", R"({"id": 7})", 404, "unknown finding: 7"},
      {"/resolve", "text/plain", R"({"id": "F-9"})", 404, "unknown finding: F-9"},
      {"/other", "application/json", R"({"id": "F-1"})", 404, "html"},
      {"/other", "application/json", R"({"id": "F-9"})", 404, "unknown finding: F-9"},
      {"/fix", "application/json", std::string(scrutel::kMaxBody + 1, ' '), 413, "body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 20));
    qy::http::Headers h;
    h.add("Content-Type", c.type);
    auto r = fx.send("POST", c.path, c.body, h);
    EXPECT_EQ(r.status, c.status);
    if (c.error == "html") {
      EXPECT_EQ(r.body, scrutel::assets::not_found());
    } else {
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
      EXPECT_EQ(json::parse(r.body), json({{"ok", false}, {"error", c.error}}));
    }
  }
  // All the rows share one fixture, so this single check covers them together: none of the refused
  // requests wrote any state.
  EXPECT_FALSE(fs::exists(fx.app.state_dir / "state.json"));
}

TEST(ScrutelRoutes, CrossSitePostsAreRefused) {
  Fixture fx;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
    bool host_vetted = false;
  };
  const std::vector<Case> cases = {
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:18100"}}, true},
      {{{"Origin", "null"}, {"Host", "127.0.0.1:18100"}}, true},
      // The page under a listed name, and a rebinding page the check did not vouch for.
      {{{"Origin", "http://dash.lan:18100"}, {"Host", "dash.lan:18100"}}, false, true},
      {{{"Origin", "http://evil.example:18100"}, {"Host", "evil.example:18100"}}, true},
      // The own page, as the Host check vouched for it; another port of this
      // host, or another name for it, is a stranger.
      {{{"Origin", "http://127.0.0.1:18100"}, {"Host", "127.0.0.1:18100"}}, false, true},
      {{{"Origin", "http://127.0.0.1:18100"}, {"Host", "127.0.0.1:18100"}}, true},
      {{{"Origin", "http://localhost:9999"}, {"Host", "127.0.0.1:18100"}}, true, true},
      {{{"Origin", "http://localhost:18100"}, {"Host", "127.0.0.1:18100"}}, true, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{}, false},
  };
  // Both encodings are tried because a browser sends a plain form to another site without asking
  // first, whereas a JSON content type makes it send a preflight request.
  for (bool as_form : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(as_form) + " " + (c.headers.empty() ? "" : c.headers[0].second));
      qy::http::Headers h = as_form ? form_headers() : qy::http::Headers{};
      if (!as_form) h.add("Content-Type", "application/json");
      for (const auto& [k, v] : c.headers) h.add(k, v);
      auto r = fx.send("POST", "/resolve", as_form ? "id=F-1" : R"({"id":"F-1"})", h, c.host_vetted);
      if (c.refused) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(json::parse(r.body), json({{"ok", false}, {"error", "cross-site request refused"}}));
      } else {
        // An accepted form is answered with a redirect, an accepted JSON body with 200. The
        // fixture is shared, so F-1 is resolved several times over: resolving a resolved finding
        // succeeds.
        EXPECT_EQ(r.status, as_form ? 303 : 200);
      }
    }
  }
}

// ---- fix and resolve ----------------------------------------------------------------

constexpr std::string_view kSystemF1 =
    "# Task: fix-F-1\n"
    "\n"
    "- **Name:** fix-F-1\n"
    "- **Priority:** P1\n"
    "- **Area:** queue\n"
    "- **Tags:** findings, F-1\n"
    "- **Status:** OPEN\n"
    "- **Opened:** 2026-11-11\n"
    "- **Deliverable:** Lost job\n"
    "\n"
    "## Problem\n"
    "\n"
    "Jobs vanish {{LIVE}}\n"
    "\n"
    "## Evidence\n"
    "\n"
    "```\n"
    "$ q run\n"
    "lost\n"
    "```\n"
    "\n"
    "## Fix\n"
    "\n"
    "Keep the job\n"
    "\n"
    "## Verify\n"
    "\n"
    "make test\n"
    "\n"
    "## Rules\n"
    "\n"
    "- Change only what the fix requires; keep unrelated edits out of this task.\n"
    "- Re-run the verify command before claiming the finding is closed.\n"
    "- Do not delete or weaken the evidence above; if the evidence is wrong, correct\n"
    "  it in tools/findings/findings.json and say why in your final message.\n";

// The whole SKILL.md for F-1, compared byte for byte here and again with the file a fix writes.
// The task name stands in the front matter and in the heading, and the description repeats the
// deliverable from kSystemF1.
constexpr std::string_view kSkillF1 =
    "---\n"
    "name: fix-F-1\n"
    "description: Lost job\n"
    "---\n"
    "\n"
    "# fix-F-1\n"
    "\n"
    "Read SYSTEM.md in this directory first. It carries the problem, the observed\n"
    "evidence, the fix and the verify command.\n"
    "\n"
    "## Sequence\n"
    "\n"
    "1. Reproduce the evidence exactly as written (same command, same output shape).\n"
    "2. Locate the code that produces it; do not guess from the summary.\n"
    "3. Make the smallest change that satisfies the fix section.\n"
    "4. Run the verify command and paste its real output.\n"
    "5. Report: what changed, what you ran, what still fails.\n";

TEST(ScrutelFix, TaskFiles) {
  json f = *scrutel::load_findings([] {
    // Static, because load_findings opens the file after this lambda has returned; a local
    // directory would be gone by then.
    static TempDir d;
    put(d.path() / "f.json", scrutel::testing::kTwoFindings);
    return d.path() / "f.json";
  }());
  EXPECT_EQ(scrutel::system_md(f[0]), kSystemF1);
  EXPECT_EQ(scrutel::skill_md(f[0]), kSkillF1);
  const std::string f2 = scrutel::system_md(f[1]);
  // The second finding has the number 1 as its priority and no area. Both come out blank, so a
  // number does not count as a priority text, and the lines themselves stay in place.
  EXPECT_NE(f2.find("\n- **Priority:** \n- **Area:** \n"), std::string::npos);
}

TEST(ScrutelFix, RunnerAndCommand) {
  // Three candidates of the same name: a plain file without execute permission in a, an executable
  // one in b, and a directory in c.
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "c/task-runner");
  put(dir.path() / "a/task-runner", "#!/bin/sh\n");
  put(dir.path() / "b/task-runner", "#!/bin/sh\n");
  ::chmod((dir.path() / "b/task-runner").c_str(), 0710);
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(),
                    c = (dir.path() / "c").string();
  // The search goes in PATH order but passes over c, since a directory is no program, and over a,
  // whose file cannot be executed. If nothing fits, or PATH is unset, the bare name comes back.
  EXPECT_EQ(scrutel::find_runner((c + ":" + a + ":" + b).c_str()), b + "/task-runner");
  EXPECT_EQ(scrutel::find_runner(a.c_str()), "task-runner");
  EXPECT_EQ(scrutel::find_runner(nullptr), "task-runner");
  // Both paths are quoted for a shell. A quote inside one is written as '\'': close the quoting,
  // add an escaped quote, open it again, so "fix-it's" remains a single word.
  EXPECT_EQ(scrutel::command_text("/x y/task-runner", "/s/tasks/fix-it's"),
            "'/x y/task-runner' run --task '/s/tasks/fix-it'\\''s' --agent pi --mode interactive");
  const std::string now = scrutel::now_iso();
  // Ten characters of date, the T, eight of time and the Z make 20, which puts the T at index 10
  // and the Z at 19.
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], 'Z');
}

TEST(ScrutelFix, EverySleeperEndsWithTheTmuxCall) {
  Fixture fx;
  put(fx.dir.path() / "sleepers.sh", qy::testing::escaping_sleepers_script());
  fx.bin.add("tmux", FakeProgram(FakeReply().runs_script((fx.dir.path() / "sleepers.sh").string())));
  auto r = scrutel::tmux(fx.app, {"list-sessions"});
  EXPECT_TRUE(r.ok) << r.err;
  auto pids = qy::testing::sleeper_pids(r.out);
  // The count comes first: with no pids read from the output, the check that none is alive would
  // pass without proving anything.
  EXPECT_EQ(pids.size(), 3u) << r.out;
  // Checked straight after the call returned, with no waiting: tmux() must have ended the
  // processes its child left behind before it hands back the result.
  EXPECT_EQ(qy::testing::alive_of(pids), std::vector<pid_t>{});
}

// Without --session the windows go to a session of scrutel's own, made by
// the first fix (with the window as its first); every target is exact.
TEST(ScrutelFix, SessionsAndTmuxOutcomes) {
  struct Case {
    std::string name;
    std::string session;  // configured
    FakeProgram tmux;
    std::string status, used_session, error;
    std::vector<std::string> verbs;  // of the tmux calls, in order
    std::vector<std::string> last;   // the last call's arguments up to the window's
  };
  // Opening a session and opening a window end in the same arguments, so the table gives just the
  // part before them. The command is taken from the saved entry because it contains this fixture's
  // temporary path.
  const auto window_args = [](const Fixture& fx, const json& entry) {
    return std::vector<std::string>{"-n", "fix-F-1", "-c", fx.app.repo.string(), entry["command"].get<std::string>()};
  };
  std::vector<Case> cases;
  // A failed has-session leads to new-session, which opens the fix's window along with the
  // session, so no new-window follows.
  cases.push_back({"own session, made by this fix", "",
                   FakeProgram().on({"has-session"}, FakeReply().prints_err("no server running\n").exits(1)),
                   "dispatched", "scrutel", "", {"has-session", "new-session"},
                   {"new-session", "-d", "-s", "scrutel"}});
  // The fake succeeds by default, so the session counts as present. In the target, "=" asks tmux
  // for an exact name instead of a prefix match, and the colon ends the session part, leaving the
  // window index to tmux.
  cases.push_back({"own session, there", "", FakeProgram(), "dispatched", "scrutel", "",
                   {"has-session", "new-window"}, {"new-window", "-d", "-t", "=scrutel:"}});
  // When new-session fails, the session is looked up a second time. It is still missing, so the
  // error of new-session is the one reported.
  cases.push_back({"no tmux to make it", "",
                   FakeProgram()
                       .on({"has-session"}, FakeReply().exits(1))
                       .on({"new-session"}, FakeReply().prints_err("error connecting to /tmp/x (No such file)\n").exits(1)),
                   "task-written", "scrutel", "error connecting to /tmp/x (No such file)",
                   {"has-session", "new-session", "has-session"}, {"has-session", "-t", "=scrutel"}});
  // The fake sleeps for 5 s against a limit of 1 s. A look-up that timed out says nothing about
  // the session, so the fix stops there and makes no attempt to create one.
  cases.push_back({"late look-up", "",
                   FakeProgram().on({"has-session"}, FakeReply().sleeps(std::chrono::seconds(5))),
                   "task-written", "scrutel", "tmux timed out after 1s", {"has-session"}, {"has-session", "-t", "=scrutel"}});
  cases.push_back({"configured", "work", FakeProgram(), "dispatched", "work", "", {"new-window"},
                   {"new-window", "-d", "-t", "=work:"}});
  // The message is tmux's stderr without the surrounding blanks. The row after it shows stdout
  // used in its place when stderr is empty.
  cases.push_back({"refused", "work",
                   FakeProgram().on({"new-window"}, FakeReply().prints_err("  can't find session: work \n").exits(1)),
                   "task-written", "work", "can't find session: work", {"new-window"}, {"new-window", "-d", "-t", "=work:"}});
  cases.push_back({"refused, only stdout", "work",
                   FakeProgram().on({"new-window"}, FakeReply().prints(" out \n").exits(1)),
                   "task-written", "work", "out", {"new-window"}, {"new-window", "-d", "-t", "=work:"}});
  cases.push_back({"late window", "work",
                   FakeProgram().on({"new-window"}, FakeReply().sleeps(std::chrono::seconds(5))),
                   "task-written", "work", "tmux timed out after 1s", {"new-window"}, {"new-window", "-d", "-t", "=work:"}});
  // tmux would call it "a_b": no target could name the session given.
  cases.push_back({"a name tmux changes", "a.b", FakeProgram(), "task-written", "a.b",
                   "tmux session \"a.b\": it holds \".\" or \":\", which tmux turns into \"_\"", {}, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for every row, so that neither the state nor the recorded tmux calls carry
    // over.
    Fixture fx;
    fx.app.session = c.session;
    fx.app.tmux_timeout = std::chrono::milliseconds(1000);
    fx.bin.add("tmux", c.tmux);
    auto r = fx.post_json("/fix", R"({"id": "F-1"})");
    // The status is 200 even when no window opened, because the task folder was still written. The
    // "ok" in the answer tells the two outcomes apart.
    ASSERT_EQ(r.status, 200);
    const json answer = json::parse(r.body);
    const json entry = fx.state()["F-1"];
    EXPECT_EQ(answer["state"], entry);
    EXPECT_EQ(answer["ok"], c.status == "dispatched");
    EXPECT_EQ(answer["window"], "fix-F-1");
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(entry["status"], c.status);
    EXPECT_EQ(entry["session"], c.used_session);
    // The answer has an "error" in every case, empty on success; the saved entry has the key just
    // when something went wrong.
    EXPECT_EQ(entry.contains("error"), !c.error.empty());
    const std::string task = (fx.app.state_dir / "tasks/fix-F-1").string();
    EXPECT_EQ(entry["task"], task);
    // The task files are checked in every row: they are written whatever tmux says, so a failed
    // dispatch can still be run by hand.
    EXPECT_EQ(slurp(task + "/SYSTEM.md"), kSystemF1);
    EXPECT_EQ(slurp(task + "/SKILL.md"), kSkillF1);
    auto calls = fx.bin.calls("tmux");
    std::vector<std::string> verbs;
    for (const auto& call : calls) verbs.push_back(call.args().at(0));
    EXPECT_EQ(verbs, c.verbs);
    // For a refused session name no call was made, which the verbs have just confirmed, and there
    // is no last call to compare.
    if (calls.empty()) continue;
    std::vector<std::string> want = c.last;
    // A look-up opens no window and has no window arguments, so the table already holds its whole
    // call.
    if (c.last[0] != "has-session") {
      auto w = window_args(fx, entry);
      want.insert(want.end(), w.begin(), w.end());
    }
    EXPECT_EQ(calls.back().args(), want);
  }
}

// Without a task runner on PATH a window would close at once: no tmux runs
// and the answer says why, not "dispatched".
TEST(ScrutelFix, NoTaskRunnerOpensNoWindow) {
  Fixture fx(scrutel::testing::kTwoFindings, false);
  // PATH is replaced, not extended, so that a task-runner installed on the machine running the
  // test cannot be found.
  fx.env.set("PATH", fx.bin.dir().string());
  fx.app.session = "work";
  fx.bin.add("tmux", FakeProgram());
  auto r = fx.post_json("/fix", R"({"id": "F-1"})");
  ASSERT_EQ(r.status, 200);
  const json answer = json::parse(r.body);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"],
            "task-runner is not on PATH: the task folder is written, no window opened (install task-runner or add its "
            "folder to PATH)");
  EXPECT_EQ(fx.state()["F-1"]["status"], "task-written");
  EXPECT_EQ(slurp(fx.app.state_dir / "tasks/fix-F-1/SYSTEM.md"), kSystemF1);
  EXPECT_TRUE(fx.bin.calls("tmux").empty());
}

// The long id is 252 characters: with the 4 of "fix-" it makes 256, one more than the 255 bytes a
// file name may have on common file systems. The id with a zero byte is built with its length, as
// the text would otherwise end at that byte.
TEST(ScrutelFix, IdsThatAreNoDirectoryName) {
  // "fix-" goes in front, so a leading dot makes no hidden name ("fix-.x"):
  // every other guard row, a control byte and a name too long are refused.
  std::vector<std::string> ids = {std::string("a/b"), std::string("/../../x"), std::string("n\0l", 3), "a\tb",
                                  std::string(252, 'x')};
  for (const auto& row : qy::testing::refused_paths_and_names())
    if (row != ".x") ids.push_back(row);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // The braces matter: the inner pairs form one object and the pair of braces around it makes an
    // array of one, which is the shape load_findings requires.
    json doc = {{"findings", {{{"id", id}, {"title", "t"}}}}};
    Fixture fx(doc.dump());
    fx.app.session = "work";
    fx.bin.add("tmux", FakeProgram());
    auto r = fx.post_json("/fix", json({{"id", id}}).dump());
    ASSERT_EQ(r.status, 200);
    const json answer = json::parse(r.body);
    const std::string error = "could not write the task dir: the finding id cannot be a directory name";
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], error);
    // The outcome is saved under the id as it was sent. It is just a JSON key there, so an id that
    // cannot name a directory can still be recorded.
    const json entry = fx.state()[id];
    EXPECT_EQ(entry["status"], "task-written");
    EXPECT_EQ(entry["error"], error);
    EXPECT_EQ(entry["task"], "");
    EXPECT_EQ(entry["command"], "");
    EXPECT_TRUE(fx.bin.calls("tmux").empty());
    // Only state.json is there: no tasks dir, nothing above it.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(fx.dir.path()))
      names.push_back(fs::relative(e.path(), fx.dir.path()).string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"findings.json", "state", "state/state.json"}));
  }
}

// Links planted at the task dir or at one of its files are not written
// through: the files stay where the link points, untouched, and no window opens.
TEST(ScrutelFix, PlantedLinksAreNotFollowed) {
  for (const std::string planted : {"tasks/fix-F-1", "tasks/fix-F-1/SKILL.md"}) {
    SCOPED_TRACE(planted);
    Fixture fx;
    fx.app.session = "work";
    fx.bin.add("tmux", FakeProgram());
    const fs::path outside = fx.dir.path() / "outside";
    fs::create_directories(outside);
    put(outside / "SKILL.md", "keep");
    // The real task directory is made first in both cases. In one it is removed again, while
    // empty, and a link takes its place; in the other it stays and holds a linked file.
    fs::create_directories(fx.app.state_dir / "tasks/fix-F-1");
    if (planted == "tasks/fix-F-1") {
      fs::remove(fx.app.state_dir / planted);
      fs::create_directory_symlink(outside, fx.app.state_dir / planted);
    } else {
      fs::create_symlink(outside / "SKILL.md", fx.app.state_dir / planted);
    }
    auto r = fx.post_json("/fix", R"({"id": "F-1"})");
    ASSERT_EQ(r.status, 200);
    const json answer = json::parse(r.body);
    const std::string task = (fx.app.state_dir / "tasks/fix-F-1").string();
    // A linked directory is reported by its own path alone; for a linked file the message adds the
    // file's name.
    const std::string why = planted == "tasks/fix-F-1" ? "" : "SKILL.md: ";
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "could not write the task dir: " + task + ": " + why + "a symbolic link, not followed");
    EXPECT_EQ(fx.state()["F-1"]["status"], "task-written");
    EXPECT_TRUE(fx.bin.calls("tmux").empty());
    EXPECT_EQ(slurp(outside / "SKILL.md"), "keep");
    // With the directory linked, SYSTEM.md would have appeared here had the link been followed, so
    // the check covers new files as well as the overwriting of old ones.
    EXPECT_FALSE(fs::exists(outside / "SYSTEM.md"));
  }
}

TEST(ScrutelFix, FormPostsRedirectAndResolveKeepsTheFix) {
  Fixture fx;
  fx.app.session = "work";
  fx.bin.add("tmux", FakeProgram().on({"new-window"}, FakeReply().prints_err("no window\n").exits(1)));
  // The escaped hyphen decodes to F-1, and both the empty pair between the ampersands and the name
  // without a value are ignored.
  auto fixed = fx.send("POST", "/fix", "id=F%2D1&&x", form_headers());
  // A form gets its redirect although tmux refused the window; the failure is then visible in the
  // saved state alone.
  EXPECT_EQ(fixed.status, 303);
  EXPECT_EQ(fixed.headers.get("Location"), "/");
  EXPECT_EQ(fixed.body, "");
  const json fix_entry = fx.state()["F-1"];
  ASSERT_EQ(fix_entry["error"], "no window");

  auto r = fx.post_json("/resolve", R"({"id": "F-1", "note": {"why": ["dup"]}})");
  ASSERT_EQ(r.status, 200);
  const json answer = json::parse(r.body);
  EXPECT_EQ(answer["ok"], true);
  // Resolving merges into the entry: what the fix recorded, its error included, stays, and just
  // these three keys are set. The note may be any JSON value and is stored unchanged. The time is
  // copied from the answer, since the test cannot know it beforehand.
  json want = fix_entry;
  want["status"] = "resolved";
  want["note"] = json::parse(R"({"why": ["dup"]})");
  want["resolved_at"] = answer["state"]["resolved_at"];
  EXPECT_EQ(answer["state"], want);
  EXPECT_EQ(fx.state()["F-1"], want);

  auto plain = fx.send("POST", "/resolve", "id=F-2", form_headers());
  EXPECT_EQ(plain.status, 303);
  const json f2 = fx.state()["F-2"];
  // F-2 had no fix before, so its entry holds no more than the status, the note and the time of
  // resolving.
  EXPECT_EQ(f2.size(), 3u);
  EXPECT_EQ(f2["note"], "");
  EXPECT_EQ(f2["status"], "resolved");

  // A fix after a resolve drops the note.
  fx.bin.add("tmux", FakeProgram());
  // Unlike a resolve, a fix writes a fresh entry instead of merging, so what the resolve added is
  // gone.
  fx.post_json("/fix", R"({"id": "F-1"})");
  EXPECT_FALSE(fx.state()["F-1"].contains("note"));
  EXPECT_EQ(fx.state()["F-1"]["status"], "dispatched");
}

TEST(ScrutelFix, ParallelResolvesLoseNothing) {
  json doc = {{"findings", json::array()}};
  for (int i = 0; i < 20; ++i) doc["findings"].push_back({{"id", "F-" + std::to_string(i)}});
  Fixture fx(doc.dump());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value, as the loop goes on changing it while the threads run; the
    // rest is shared by reference and outlives them, because they are joined below.
    threads.emplace_back([&, i] {
      Request req = Request::with_body("POST", "/resolve", json({{"id", "F-" + std::to_string(i)}}).dump());
      if (scrutel::dispatch_route(fx.app, req).status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  // Every resolve reads the whole file, changes it and writes it back. If two did so at the same
  // time, the later write would drop the other's entry, and fewer than 20 would remain.
  EXPECT_EQ(fx.state().size(), 20u);
}

TEST(ScrutelFix, UnwritableStateAnswers500) {
  Fixture fx;
  put(fx.dir.path() / "plain", "x");
  // The parent of the state directory is a regular file, so creating the directory fails with
  // error 20 on Linux. This also works for root, whom permission bits would not stop.
  fx.app.state_dir = fx.dir.path() / "plain/state";
  for (bool as_form : {false, true}) {
    for (std::string path : {"/fix", "/resolve"}) {
      SCOPED_TRACE(path);
      // When the state cannot be saved, a form gets the same JSON answer with 500 as a JSON
      // request, not the usual redirect.
      auto r = as_form ? fx.send("POST", path, "id=F-1", form_headers()) : fx.post_json(path, R"({"id": "F-1"})");
      EXPECT_EQ(r.status, 500);
      const json answer = json::parse(r.body);
      EXPECT_EQ(answer["ok"], false);
      EXPECT_EQ(answer["error"], fx.app.state_dir.string() + ": Not a directory (os error 20)") << answer;
    }
  }
}

}  // namespace
