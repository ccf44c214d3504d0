// The page: goldens of the index and of one approval, the pipeline view,
// and the escapers.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lumbrel/approvals.hpp"
#include "lumbrel/page.hpp"
#include "lumbrel/tests/support/pipelight.hpp"

namespace {

using namespace std::chrono_literals;
using lumbrel::testing::FakeProgram;
using lumbrel::testing::FakeReply;
using lumbrel::testing::Fixture;
using lumbrel::testing::run_args;

// Requests a page through the dispatcher and checks the status and content type on the way, so
// each caller tests these as well. That holds for views of unknown ids and names too: they are
// pages with 200, not errors.
std::string body_of(Fixture& f, const std::string& target) {
  auto req = qy::http::Request::with_body("GET", target, "", {});
  auto res = lumbrel::dispatch(f.app, req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/html; charset=utf-8");
  return res.body;
}

// The page after its fixed style sheet.
std::string after_style(const std::string& page) {
  // 8 is the length of </style>. A page without the tag comes back whole, so a golden comparison
  // fails and shows what was there.
  auto at = page.find("</style>");
  return at == std::string::npos ? page : page.substr(at + 8);
}

// Builds a stored approval. decided is null while the state is pending and a time otherwise, and
// created gives the order on the page. The angle brackets and the ampersand in the texts make
// missing escaping visible in the goldens.
nlohmann::json approval(std::string id, std::string state, double created, std::string note = "") {
  return {{"consumed", false}, {"created", created}, {"decided", state == "pending" ? nlohmann::json() : nlohmann::json(5.0)},
          {"id", id},          {"kind", "agent"},    {"note", note},
          {"pipeline", "p<1>"}, {"question", "ok & go?"}, {"state", state}};
}

TEST(LumbrelPage, IndexGolden) {
  Fixture f({}, {"a&b", "locked"});
  f.app->root = "/r<x>";
  // z is allowed but not declared, so it shows in the allowlist line and gets no button. locked is
  // declared but not allowed, so its button is disabled.
  f.app->allow = {"z", "a&b"};
  {
    // The map is shared with the code that answers requests. The inner block gives the lock back
    // before body_of renders the page from the same map.
    std::lock_guard lock(f.app->approvals_mu);
    f.app->approvals["p1"] = approval("p1", "pending", 50);
    f.app->approvals["p1"]["kind"] = "pipeline";
    // The number among the commands is not text and comes out as an empty line: make, 1, x<y
    // becomes make, a blank line, x&lt;y.
    f.app->approvals["p1"]["plan"] = {{"steps", {{{"name", "s"}, {"commands", {"make", 1, "x<y"}}}}}};
    f.app->approvals["p1"]["paste"] = "http://l/paste/\"q";
    // Five decided approvals with created from 10 to 14. The golden shows the newest three, d4, d3
    // and d2, and d4 alone has a note after its dash.
    for (int i = 0; i < 5; ++i)
      f.app->approvals["d" + std::to_string(i)] = approval("d" + std::to_string(i), "approved", 10 + i, i == 4 ? "n" : "");
  }
  std::string page = body_of(f, "/");
  EXPECT_TRUE(page.starts_with("<!doctype html><meta charset=\"utf-8\"><title>lumbrel \u2014 /r&lt;x&gt;</title><style>"));
  EXPECT_EQ(after_style(page),
            std::string("<h3>lumbrel</h3><p>root /r&lt;x&gt; \u00b7 allowlist ['a&amp;b', 'z']</p>") +
                "<div><form method=\"post\" action=\"?run=a%26b\" style=\"display:inline\"><button class=\"ok\" "
                "title=\"start this pipeline\">\u25b6 a&amp;b</button></form> <a href=\"?pipeline=a%26b\">\U0001f4dc "
                "logs</a> <button class=\"no\" disabled title=\"not in the allowlist\">\U0001f512 locked</button> <a "
                "href=\"?pipeline=locked\">\U0001f4dc logs</a> </div><h4>approvals</h4><div>"
                "<div class=\"ap\"><div class=\"meta\">pipeline \u00b7 p&lt;1&gt; \u00b7 p1</div><div class=\"q\">ok "
                "&amp; go?</div><ol class=\"steps\"><li>s<pre>make\n\nx&lt;y</pre></li></ol><div><a "
                "href=\"http://l/paste/&quot;q\">approval paste</a></div><form method=\"post\" action=\"?decide=p1\" "
                "class=\"row\"><input name=\"note\" placeholder=\"note (optional)\"><button class=\"ok\" "
                "name=\"decision\" value=\"approve\">approve</button><button name=\"decision\" "
                "value=\"deny\">deny</button></form></div>"
                "<div class=\"meta\">approved \u00b7 agent \u00b7 p&lt;1&gt; \u00b7 d4 \u2014 n</div>"
                "<div class=\"meta\">approved \u00b7 agent \u00b7 p&lt;1&gt; \u00b7 d3</div>"
                "<div class=\"meta\">approved \u00b7 agent \u00b7 p&lt;1&gt; \u00b7 d2</div>"
                "</div><pre>pick a pipeline above</pre>");
  f.app->approvals.clear();
  // With no approvals left the section stays and says so. /api/ui serves the same page as the
  // root.
  EXPECT_NE(body_of(f, "/api/ui").find("<h4>approvals</h4><div><em>nothing waiting</em></div>"), std::string::npos);
}

TEST(LumbrelPage, ApprovalViewGolden) {
  Fixture f;
  {
    std::lock_guard lock(f.app->approvals_mu);
    f.app->approvals["ab"] = approval("ab", "pending", 1);
    f.app->approvals["ab"]["plan"] = {{"error", "it <broke>"}};
    f.app->approvals["done"] = approval("done", "denied", 2);
  }
  // Both query fields are given and the approval wins over the pipeline. created was passed as a
  // double, so it prints as 1.0, and the record's keys come out in alphabetical order.
  EXPECT_EQ(after_style(body_of(f, "/?approval=ab&pipeline=build")),
            "<h3>lumbrel</h3><p>root " + f.app->root +
                " \u00b7 allowlist ['build']</p><p><a href=\"/\">\u2190 all pipelines</a> \u00b7 <b>approval</b></p>"
                "<div class=\"ap\"><div class=\"meta\">agent \u00b7 p&lt;1&gt; \u00b7 ab</div><div class=\"q\">ok &amp; "
                "go?</div><div class=\"meta\">plan: it &lt;broke&gt;</div><form method=\"post\" action=\"?decide=ab\" "
                "class=\"row\"><input name=\"note\" placeholder=\"note (optional)\"><button class=\"ok\" "
                "name=\"decision\" value=\"approve\">approve</button><button name=\"decision\" "
                "value=\"deny\">deny</button></form></div>"
                "<pre>{\n  \"consumed\": false,\n  \"created\": 1.0,\n  \"decided\": null,\n  \"id\": \"ab\",\n  "
                "\"kind\": \"agent\",\n  \"note\": \"\",\n  \"pipeline\": \"p&lt;1&gt;\",\n  \"plan\": {\n    \"error\": "
                "\"it &lt;broke&gt;\"\n  },\n  \"question\": \"ok &amp; go?\",\n  \"state\": \"pending\"\n}</pre>");
  // Once decided, an approval loses its card with the two buttons, but its record is still
  // printed.
  std::string decided = after_style(body_of(f, "/?approval=done"));
  EXPECT_EQ(decided.find("class=\"ap\""), std::string::npos);
  EXPECT_NE(decided.find("<pre>{\n  \"consumed\": false"), std::string::npos);
  EXPECT_TRUE(body_of(f, "/?approval=none").ends_with("<pre>no approval with that id</pre>"));
}

TEST(LumbrelPage, PipelineView) {
  // The 600 ms pause leaves time to fetch the page while the run is going. The quote in the second
  // name tests the encoding of links.
  Fixture f(FakeProgram().on(run_args("build"), FakeReply().prints("a<b\n").sleeps(600ms)), {"build", "q\"x"});
  f.app->allow = {"build", "q\"x"};
  std::string never = after_style(body_of(f, "/?pipeline=build"));
  // Before the first run the view has a state and a placeholder for the output, but no exit code
  // and no refresh.
  EXPECT_NE(never.find("<b>build</b> \u2014 never run</p>"), std::string::npos);
  EXPECT_NE(never.find("<pre>(no output yet)</pre>"), std::string::npos);
  EXPECT_EQ(never.find("http-equiv"), std::string::npos);
  EXPECT_EQ(never.find("exit"), std::string::npos);
  ASSERT_EQ(lumbrel::start(f.app, "build").status, 202);
  // While the run is going the page asks the browser to load it again every two seconds; that is
  // how new output appears.
  EXPECT_NE(body_of(f, "/?pipeline=build").find("<meta http-equiv=\"refresh\" content=\"2\">"), std::string::npos);
  // Waits for the end of the run, since the exit code and the final output are expected next.
  f.finished("build");
  std::string done = after_style(body_of(f, "/?pipeline=build"));
  EXPECT_EQ(done.find("http-equiv"), std::string::npos);
  EXPECT_NE(done.find("</form> <span class=\"meta\">exit 0</span><pre>a&lt;b\n</pre>"), std::string::npos) << done;
  // The name is URL-encoded in the form's action, so the quote becomes %22 and cannot close the
  // attribute.
  EXPECT_NE(body_of(f, "/").find("action=\"?run=q%22x\""), std::string::npos);
  // A name that is not declared still gets a page, with a notice in place of a start button.
  std::string undeclared = body_of(f, "/?pipeline=ghost");
  EXPECT_NE(undeclared.find("\U0001f512 not startable through this API"), std::string::npos);
}

TEST(LumbrelPage, Escapers) {
  // Text between tags may keep its quotes; inside an attribute both kinds are encoded because they
  // could end the value. The ampersands that the escaping adds are not escaped a second time.
  EXPECT_EQ(lumbrel::esc_text("a&<b>\"'"), "a&amp;&lt;b&gt;\"'");
  EXPECT_EQ(lumbrel::esc_attr("a&<b>\"'"), "a&amp;&lt;b&gt;&quot;&#x27;");
  // The outer quotes stay single although the text holds one, which is escaped instead. A control
  // byte becomes \x01, while the two bytes of é pass through unchanged.
  EXPECT_EQ(lumbrel::py_repr("\t'\\\x01\xc3\xa9\""), "'\\t\\'\\\\\\x01\xc3\xa9\"'");
  EXPECT_EQ(lumbrel::py_repr(""), "''");
}

}  // namespace
