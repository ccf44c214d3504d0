// The notebook's Run and the chat's Send in a real headless browser, with
// and without a base path: the page scripts post to "{base}/api/…", show the
// runner's output and the bridge's reply. Skips when no chromium is
// installed.
#include <unistd.h>

#include "lib/proc/proc.hpp"
#include "server/modes/views/tests/live_fixture.hpp"
#include "tests/support/browser.hpp"

namespace {

// Signs in with the session cookie, loads the paste page in a same-origin
// frame, presses Run or Send and writes what the page then shows into
// #result.
constexpr std::string_view kHarness = R"(<!DOCTYPE html><html><head><meta charset="UTF-8"><title>check</title></head><body>
<div id="result">pending</div>
<iframe id="f" style="width:1000px;height:800px"></iframe>
<script>
var q=new URLSearchParams(location.search),f=document.getElementById('f'),out=document.getElementById('result');
document.cookie='jolv_session='+q.get('cookie')+'; path=/';
f.addEventListener('load',function(){
  var d=f.contentWindow.document,tries=0;
  try{
    if(q.get('action')==='run'){
      var btn=d.querySelector('button.nb-run[data-id]');
      btn.click();
      var t=setInterval(function(){var o=d.querySelector('.nb-out[data-out="'+btn.getAttribute('data-cell')+'"]');
        if(/exit|nb-err/.test(o.innerHTML)||++tries>1100){clearInterval(t);out.textContent='out='+o.innerHTML+' button='+btn.textContent+' disabled='+btn.disabled;}},25);
    }else{
      d.getElementById('chat-input').value='  hello from the page  ';
      d.getElementById('chat-send').click();
      var t2=setInterval(function(){var s=d.getElementById('chat-state').textContent;
        if((s&&s.indexOf('sending')<0)||++tries>1100){clearInterval(t2);out.textContent='list='+d.getElementById('chat-list').innerHTML+' state='+s;}},25);
    }
  }catch(e){out.textContent='error:'+e;}
});
f.src=q.get('page');
</script></body></html>)";

// Runs the page scripts in the browser against the fixture's server; the harness page and the
// paste page come from the same origin, without which the script could not reach into the frame.
class ModesBrowser : public modes_test::ModesLive {
 protected:
  // The skip returns before the base set-up, so no server is started on a machine without the
  // browser.
  void SetUp() override {
    chromium = qy::testing::find_chromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    ModesLive::SetUp();
  }
  void extra_routes(qy::http::Router& router) override {
    router.get("/check", [](qy::http::Request&) { return qy::http::Response::html(200, std::string(kHarness)); });
  }

  // Returns the "result" element as dumped after the scripts have run. Its text was set through
  // textContent, so markup read from the page arrives escaped once more.
  std::string result(const std::string& page, const std::string& action) {
    // The harness gives up after 1100 polls of 25 ms, 27.5 s, which is inside the virtual budget
    // of 30 s; a page that does not answer is therefore still reported with what it shows. Raise
    // both together.
    std::vector<std::string> args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--disable-extensions",
                                     "--user-data-dir=" + (home.root() / "profile").string(), "--enable-logging=stderr",
                                     "--v=0", "--virtual-time-budget=30000", "--dump-dom",
                                     server->base_url() + "/check?action=" + action + "&cookie=" + cookie + "&page=" + page};
    // Chromium refuses to start its sandbox as root, as in many containers.
    if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
    qy::proc::Command cmd(*chromium, args);
    cmd.env.set("HOME", home.home().string());
    qy::proc::RunOptions opts;
    // This limit is real time, unlike the virtual budget above, and ends a browser that hangs.
    opts.timeout = std::chrono::seconds(60);
    auto out = qy::proc::run(cmd, opts);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    if (!out) return {};
    // Script errors on the console reach stderr through the logging switch, so an uncaught
    // exception fails the test even when the page looks right.
    EXPECT_EQ(out->err.bytes.find("Uncaught"), std::string::npos) << out->err.bytes;
    // Without the element the whole dump is returned, so the failing check prints what the browser
    // did load.
    auto at = out->out.bytes.find("<div id=\"result\">");
    if (at == std::string::npos) return out->out.bytes;
    // The end mark cannot occur inside the result, because a "<" in its text is dumped as "&lt;".
    return out->out.bytes.substr(at, out->out.bytes.find("</div>\n<iframe", at) - at);
  }

  std::optional<std::string> chromium;
};

TEST_F(ModesBrowser, RunShowsTheRunnersOutput) {
  std::string id = store("# %%\nprint('<b>')\n", "nb");
  runner.answer(200, R"({"stdout":"<b>\n","stderr":"warn","exit":0,"seconds":0.123})");
  for (std::string base : {"", "/pb"}) {
    // Changed while the server is running: the page has to pick up the new base when it is
    // rendered.
    env.set("BASE_PATH", base);
    // The counter runs on across both rounds, so the check compares the difference.
    int before = prefixed;
    std::string seen = result("/paste/" + id + "?mode=notebook", "run");
    // The runner's "<b>" is escaped twice: the page must show it as text, giving "&lt;b&gt;" in
    // innerHTML, and the dump escapes that again to "&amp;lt;b&amp;gt;". A single escape here
    // would mean the output went into the page as markup.
    EXPECT_NE(seen.find("&lt;pre class=\"stdout\"&gt;&amp;lt;b&amp;gt;"), std::string::npos) << seen;
    EXPECT_NE(seen.find("&lt;pre class=\"stderr\"&gt;warn&lt;/pre&gt;"), std::string::npos) << seen;
    // The 0.123 seconds are shown with two decimals.
    EXPECT_NE(seen.find("exit 0 \u00B7 0.12s"), std::string::npos) << seen;
    // The button must have its label back and be usable again after the run.
    EXPECT_NE(seen.find("button=\u25B6 Run disabled=false"), std::string::npos) << seen;
    // The cell is sent without its marker line and final line feed, and "ann" comes from the
    // session cookie, as the browser sends no agent token.
    EXPECT_EQ(runner.request(), R"~({"code":"print('<b>')","lang":"python","who":"ann"})~");
    // The page itself is loaded without the prefix in both rounds, so the one hit under "/pb" can
    // only be the script's post.
    EXPECT_EQ(prefixed - before, base.empty() ? 0 : 1) << "the post kept the base path";
  }
}

TEST_F(ModesBrowser, SendShowsTheReplyAndTheSavedPaste) {
  std::string chat = store("A room.", "room");
  bridge.answer(200, R"({"reply":"hi <there>"})");
  for (std::string base : {"", "/pb"}) {
    env.set("BASE_PATH", base);
    int before = prefixed;
    std::string seen = result("/paste/" + chat + "?mode=chat", "send");
    EXPECT_NE(seen.find("hello from the page"), std::string::npos) << seen;
    EXPECT_NE(seen.find("hi &amp;lt;there&amp;gt;"), std::string::npos) << seen;
    EXPECT_NE(seen.find("s \u00B7 saved "), std::string::npos) << seen;
    // The harness types the message with two spaces on either side; the closing quotes in the
    // match show that they were trimmed.
    EXPECT_NE(bridge.request().find(R"("message":"hello from the page")"), std::string::npos);
    EXPECT_EQ(prefixed - before, base.empty() ? 0 : 1) << "the post kept the base path";
  }
}

}  // namespace
