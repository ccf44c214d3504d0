// The gallery page's print mode in headless chromium: ticking, the counter,
// the marks put on unticked cards around printing, and the print rules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/http/router.hpp"
#include "server/cards_forge/gallery.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

// Serves the real page route and a script page from one loopback server, then lets chromium run
// the script against the gallery and hand back a JSON record. The environment, spool and routes
// must be ready before the browser starts, because the page is built from them on request. The
// script works the controls in sequence and saves what it sees after each step; the C++ side then
// compares the saved values. Without chromium the test is skipped.
TEST(GalleryPrint, TickedCardsAloneArePrinted) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  env.set("UUCP_SPOOL", (dir.path() / "spool").string());
  env.set("NFT_DIR", (dir.path() / "nft").string());
  env.unset("BASE_PATH");
  std::filesystem::create_directories(dir.path() / "spool");
  for (const char* name : {"a.png", "b.png", "c.png"}) std::ofstream(dir.path() / "spool" / name) << "png";

  qy::http::Router router;
  router.get("/gallery", quillory::gallery_cards::page_route);
  // The page's image requests need some answer, so one stub replies for any id; its body is not a
  // decodable picture.
  router.get("/file/{id}", [](qy::http::Request&) { return qy::http::Response::bytes(200, "png", "image/png"); });
  // Setting checked from script fires no change event, so the script sends one itself. The print
  // stub goes in before the click, because the marks exist only around the print call and must be
  // recorded during it. The afterprint event is sent by hand, since the stub opens no print
  // dialog.
  const std::string script =
      "var out={},btn=d.getElementById('printSelected'),count=d.getElementById('printCount'),"
      "boxes=d.querySelectorAll('.print-check'),cards=d.querySelectorAll('.gallery-card');"
      "out.start=[btn.disabled,btn.textContent,count.textContent];"
      "boxes[1].checked=true;boxes[1].dispatchEvent(new Event('change'));"
      "out.one=[btn.disabled,btn.textContent,count.textContent,cards[1].classList.contains('is-picked'),"
      "cards[0].classList.contains('is-picked')];"
      "out.printed=[];w.print=function(){out.printed.push([].map.call(cards,function(c){"
      "return c.classList.contains('print-unselected');}));};"
      "btn.click();w.dispatchEvent(new Event('afterprint'));"
      "out.after=d.querySelectorAll('.print-unselected').length;"
      "d.getElementById('selectAll').click();out.all=btn.textContent;"
      "d.getElementById('clearSelected').click();out.clear=[btn.disabled,count.textContent];"
      "var rules=[];[].forEach.call(d.styleSheets[0].cssRules,function(r){if(r.media&&r.media.mediaText==='print')"
      "[].forEach.call(r.cssRules,function(s){rules.push(s.selectorText+'='+s.style.display);});});"
      "out.print=rules.filter(function(r){return /print-unselected|gallery-toolbar|video/.test(r);});"
      "return JSON.stringify(out);";
  // The handler holds script by reference; script is declared before the server and so outlives
  // it.
  router.get("/check", [&script](qy::http::Request&) {
    return qy::http::Response::html(200, qy::testing::browser_harness(script));
  });
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};
  ASSERT_TRUE(server.started());

  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server.base_url() + "/check", "/gallery");
  ASSERT_TRUE(run.ok) << run.log;
  EXPECT_TRUE(run.errors.empty()) << (run.errors.empty() ? "" : run.errors.front());
  // Parsing without exceptions turns bad text into a discarded value, which the object check then
  // reports.
  auto j = nlohmann::json::parse(run.result, nullptr, false);
  ASSERT_TRUE(j.is_object()) << run.result;
  EXPECT_EQ(j["start"], nlohmann::json::parse(R"([true,"🖨️ Print selected","3 media items — tick what to print"])"));
  // The j delimiter is needed because the text holds a bracket followed by a quote after the 1,
  // which would end a plain raw string.
  EXPECT_EQ(j["one"], nlohmann::json::parse(R"j([false,"🖨️ Print selected (1)","1 selected",true,false])j"));
  // One inner list means one print call; only the middle card, the ticked one, lacks the mark.
  EXPECT_EQ(j["printed"], nlohmann::json::parse("[[true,false,true]]"));
  EXPECT_EQ(j["after"], 0);
  EXPECT_EQ(j["all"], "🖨️ Print selected (3)");
  EXPECT_EQ(j["clear"], nlohmann::json::parse(R"([true,"3 media items — tick what to print"])"));
  EXPECT_EQ(j["print"], nlohmann::json::parse(
                            R"([".nav, .nft-section, h1, h2, .gallery-filters, .gallery-toolbar, .print-pick, .card-meta=none",
                                ".gallery-card.print-unselected=none", ".gallery-card video=none"])"));
}

}  // namespace
