// The registry card: crate names, reports against a registry stand-in, the
// summary slot's timing, the archive-size cache and the card.
#include <gtest/gtest.h>

#include "server/cards_forge/pelmor.hpp"
#include "tests/support/registry_standin.hpp"
#include "tests/support/support.hpp"

namespace {

namespace pm = quillory::plugins::pelmor;
using quillory::plugin::PluginOutput;
using namespace std::chrono_literals;

struct Registry {
  qy::testing::RegistryStandIn reg;
  qy::testing::ScopedEnv env;
  Registry() {
    env.set("PELMOR_URL", reg.base_url());
    pm::forget_archive_sizes();
  }
};

// Makes a new plug-in for each call, so whatever carries over between two calls is held by the
// module and not by the object. A failed execute is recorded and gives an empty output.
PluginOutput run(std::map<std::string, std::string> params, const std::string& content = "") {
  auto plugin = pm::make_plugin();
  quillory::plugin::PluginInput in;
  in.id = "p1";
  in.content = content;
  in.params = std::move(params);
  auto r = plugin->execute(in);
  EXPECT_TRUE(r);
  return r ? *r : PluginOutput{};
}

TEST(Pelmor, CrateNamesAndMarkers) {
  // The first usable name wins: "my crate" has a space, so the search goes on to the next line and
  // finds mine. The closing quote may differ from the opening one, but it has to be there, and
  // name must stand as a whole word before an equals sign.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"name = \"tile_cache\"", "tile_cache"},
      {"  name='tile_cache'  ", "tile_cache"},
      {"name = \"my crate\"\nname = \"mine\"", "mine"},
      {"name = \"x'", "x"},
      {"name = \"\"", std::nullopt},
      {"namespace = \"a\"", std::nullopt},
      {"name \"a\"", std::nullopt},
      {"name = \"unclosed", std::nullopt},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(pm::paste_crate_name(text), name) << text;
  EXPECT_TRUE(pm::mentions_registry("see http://h/cargo/index/ti/le/tiles"));
  EXPECT_TRUE(pm::mentions_registry("a pelmor crate"));
  // The marker is matched with its case, so the capitalised word in ordinary prose doesn't bring
  // up the card.
  EXPECT_FALSE(pm::mentions_registry("a Pelmor crate"));
  EXPECT_EQ(pm::comma(0), "0");
  EXPECT_EQ(pm::comma(999), "999");
  EXPECT_EQ(pm::comma(1000), "1,000");
  EXPECT_EQ(pm::comma(1234567), "1,234,567");
}

TEST(Pelmor, InfoAndVersionReports) {
  Registry r;
  const std::string sum(64, 'f');
  // The newest version comes first and a line that isn't JSON sits in the middle, so the report
  // has to sort the versions and skip the bad line. The numeric cksum must be treated as absent
  // and not fail the report.
  r.reg.set_index("ti/le/tiles", "{\"vers\":\"1.10.0\",\"cksum\":\"" + sum +
                                     "\",\"deps\":[1,2],\"features\":{\"a\":[]},\"yanked\":true}\n"
                                     "{\"vers\":\"1.2.0\"}\nnot json\n{\"vers\":\"1.9.1\",\"cksum\":5}\n");
  r.reg.set_archive("tiles", "1.10.0", std::string(1234567, 'z'));
  // Three versions are counted, in numeric order, so 1.10.0 is newest. Its deps array of two and
  // its features object with one key give the counts, and a yanked version may still be the
  // newest.
  const std::string info = "Crate: tiles\nRegistry: " + r.reg.base_url() +
                           "\nIndex: GET /cargo/index/ti/le/tiles → HTTP 200\nPublished versions: 3 (1.2.0, 1.9.1, "
                           "1.10.0)\nNewest: 1.10.0\n  sha256 " + sum +
                           "\n  deps 2  features 1  yanked YES\nArchive: GET /cargo/api/v1/crates/tiles/1.10.0/download → "
                           "200, 1,234,567 B\nNo shell, no CLI: the index line and the archive are the whole record.\n";
  EXPECT_EQ(run({{"action", "info"}, {"name", " tiles "}}), (PluginOutput{{"output", info}, {"status", "ok"}}));
  // The size of a published archive is fetched once.
  EXPECT_EQ(run({{"action", "info"}}, "name = \"tiles\"")["output"], info);
  // Two info reports were made, yet the archive was asked for once; the second took its crate name
  // from the paste and its size from the cache.
  EXPECT_EQ(r.reg.requests("/cargo/api/v1/crates/"), 1);

  // The sha256 column shows the first 16 of the 64 characters and stays blank where there is no
  // usable checksum.
  EXPECT_EQ(run({{"action", "versions"}, {"name", "tiles"}})["output"],
            "Crate: tiles\nIndex: GET /cargo/index/ti/le/tiles → HTTP 200\n\n"
            "version        sha256             deps features  yanked\n"
            "1.2.0                                0        0  no\n"
            "1.9.1                                0        0  no\n"
            "1.10.0         ffffffffffffffff      2        1  yes\n");
  // A 404 from the index is an ordinary answer here, meaning nothing is published, and not an
  // error.
  EXPECT_EQ(run({{"action", "versions"}, {"name", "free"}})["output"],
            "Crate: free\nIndex: GET /cargo/index/fr/ee/free → HTTP 404\nNo versions published.\n");
  // An index file with only blank lines answers 200 but counts as no versions, so the name is
  // reported as free.
  r.reg.set_index("bl/an/blank", "\n  \n");
  EXPECT_EQ(run({{"action", "info"}, {"name", "blank"}})["output"],
            "Crate: blank\nRegistry: " + r.reg.base_url() +
                "\nIndex: GET /cargo/index/bl/an/blank → HTTP 200\nPublished versions: none — the name is free\n"
                "Publish a paste whose ```toml fence names it, and it appears here.\n");
  EXPECT_EQ(run({{"action", "info"}, {"name", "   "}}, "nothing"),
            (PluginOutput{{"output", "this paste names no crate: use the box, or a `name = \"…\"` line."},
                          {"status", "error"}}));
  EXPECT_EQ(run({{"action", "info"}, {"name", "a.b"}})["output"],
            "'a.b' is not a crate name: letters, digits, '-' and '_' only.");
  // Any other status is reported with the body, trimmed of its outer spaces.
  r.reg.fail_all(500, " oops ");
  EXPECT_EQ(run({{"action", "versions"}, {"name", "tiles"}})["output"],
            "GET /cargo/index/ti/le/tiles answered HTTP 500: oops");
  // Actions are compared exactly, so a leading space makes this one unknown. The message is under
  // "error" here, where the reports use "output".
  EXPECT_EQ(run({{"action", " list"}}), (PluginOutput{{"error", "unknown action:  list"}, {"status", "error"}}));
}

TEST(Pelmor, DashboardReport) {
  Registry r;
  const std::string closing =
      "\nWhy this is activity and not a catalogue: the registry has no collection\n"
      "endpoint (/cargo/api/v1/crates and /api/v1/search are 404, and\n"
      "/api-docs/openapi.json lists none). Per-crate truth is\n"
      "GET /cargo/index/{path}, which Search, Info and Versions use.\n";
  // An empty dashboard leaves out the totals and the activity, but the closing note still appears.
  r.reg.set_dashboard("{}");
  EXPECT_EQ(run({{"action", "list"}})["output"], "Registry: " + r.reg.base_url() + "\n" + closing);
  // Awkward values on purpose: a negative download count has to show as 0, an entry with no fields
  // as "?" with zeros, and an event without a timestamp must still be listed.
  r.reg.set_dashboard(R"({"global_stats":{"artifacts":3,"storage_bytes":12345,"downloads":-1,"cache_hit_percent":87},
    "registry_stats":[{"name":"cargo","artifact_count":2,"size_bytes":1000,"downloads":7},{}],
    "activity":[{"timestamp":"2025-03-01T12:34:56.789Z","action":"publish","artifact":"tiles"},
                {"action":"downloaded-more","artifact":"Foo_Bar-1"}]})");
  // Times are cut to whole seconds, and the action is padded to ten columns but never cut, so
  // downloaded-more simply pushes its artifact to the right.
  EXPECT_EQ(run({{"action", "list"}})["output"],
            "Registry: " + r.reg.base_url() +
                "\nTotals: 3 artifacts, 12,345 B, 0 downloads, 87.0% cached\n"
                "  cargo: 2 artifacts, 1,000 B, 7 downloads\n  ?: 0 artifacts, 0 B, 0 downloads\n\n"
                "Recent activity (2 events the registry reports):\n"
                "  2025-03-01T12:34:56  publish    tiles\n"
                "    downloaded-more Foo_Bar-1\n" + closing);
  // Search: the probe and the activity matches.
  r.reg.set_index("fo/o_/foo_bar", "{\"vers\":\"0.1.0\"}\n");
  // The query is trimmed and shown as typed, but the index path is lowercase. The activity search
  // matches part of an artifact name: Foo_Bar finds Foo_Bar-1.
  EXPECT_EQ(run({{"action", "search"}, {"q", " Foo_Bar "}})["output"],
            "Query: Foo_Bar\nRegistry: " + r.reg.base_url() +
                "\n\nIndex probe: GET /cargo/index/fo/o_/foo_bar → 200, 1 version(s): 0.1.0\n\n"
                "Activity matches: 1 of the last 2 events\n    downloaded-more Foo_Bar-1\n");
  // A query that can't be a crate name skips the probe but is still looked up in the activity.
  EXPECT_EQ(run({{"action", "search"}, {"q", "foo/bar"}})["output"],
            "Query: foo/bar\nRegistry: " + r.reg.base_url() +
                "\n\nIndex probe: skipped — 'foo/bar' is not a crate name\n\nActivity matches: 0 of the last 2 events\n");
  EXPECT_EQ(run({{"action", "search"}})["status"], "error");
  r.reg.set_dashboard("not json");
  auto bad = run({{"action", "list"}});
  EXPECT_EQ(bad["output"].rfind("dashboard is not JSON: ", 0), 0u) << bad["output"];
  // The same broken dashboard that fails the list leaves the search in order, because activity is
  // only an extra there.
  EXPECT_EQ(run({{"action", "search"}, {"q", "x/"}})["status"], "ok");  // activity left out
  r.reg.set_dashboard("gone", 503);
  EXPECT_EQ(run({{"action", "list"}})["output"], "GET /api/ui/dashboard answered HTTP 503: gone");
}

TEST(Pelmor, SummarySlotRefreshesAfterFifteenSeconds) {
  pm::SummarySlot slot;
  int fetches = 0;
  // Numbers each fetch, so the text shows whether the slot asked again or kept its answer.
  auto fetch = [&] { return "text " + std::to_string(++fetches); };
  const auto t0 = pm::SummarySlot::Clock::time_point{} + 100s;
  EXPECT_EQ(slot.get(t0, fetch), "text 1");
  EXPECT_EQ(slot.get(t0 + 10s, fetch), "text 1");
  // Exactly 15 seconds is still fresh; the refresh comes only beyond that.
  EXPECT_EQ(slot.get(t0 + 15s, fetch), "text 1");
  EXPECT_EQ(slot.get(t0 + 16s, fetch), "text 2");
  // The span restarts at the refresh: at t0 + 30 s the text from t0 + 16 s is 14 seconds old and
  // is kept.
  EXPECT_EQ(slot.get(t0 + 30s, fetch), "text 2");
}

TEST(Pelmor, CardReadsAtPageBuild) {
  Registry r;
  r.reg.set_dashboard("{}");
  // A quote in the paste id and in the base path has to be escaped, or it would end the attribute
  // it is put in.
  std::string html = pm::render_pelmor_tile_html("i\"d", "/b\"p", "");
  EXPECT_NE(html.find("id=\"pelmor-tile-i&quot;d\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/b&quot;p/tile/pelmor\""), std::string::npos);
  // Without a crate name there is no crate heading.
  EXPECT_EQ(html.find("<h4"), std::string::npos);
  EXPECT_NE(html.find("href=\"" + r.reg.base_url() + "\">ui/</a>"), std::string::npos);
  // The bad name shows up in the heading and in the error text, and must be escaped in both.
  html = pm::render_pelmor_tile_html("p1", "", "gone<x");
  EXPECT_NE(html.find("<h4 style=\"color:#6fd3ff;margin:12px 0 4px 0\">crate gone&lt;x</h4>"), std::string::npos);
  EXPECT_NE(html.find("crate 'gone&lt;x': 'gone&lt;x' is not a crate name"), std::string::npos) << html;
  auto detect = run({{"action", "detect"}}, "[[pelmor]]\nname = \"tiles\"");
  EXPECT_EQ(detect["is_pelmor"], "true");
  EXPECT_NE(detect["tile_html"].find("crate tiles</h4>"), std::string::npos);
  // Without a marker the output is the flag alone, with no tile_html.
  EXPECT_EQ(run({{"action", "detect"}}, "Pelmor"), (PluginOutput{{"is_pelmor", "false"}}));
}

// A registry that takes the connection and never answers costs one page
// view the card's short deadline; for the next minute the card answers
// "unreachable" without asking, whatever the registry does meanwhile.
TEST(Pelmor, AHangingRegistryIsRememberedAndHoldsNoPageView) {
  qy::testing::ScopedEnv env;
  // The outage memory is shared by the whole process, so one left by an earlier test would keep
  // this card from asking at all.
  pm::registry_outage().clear();
  // Shortened so that the timeout comes quickly; it is also process-wide and is put back at the
  // end.
  pm::set_card_deadline(300ms);
  qy::testing::RawPeer hanging({}, /*hold_open=*/true);
  env.set("PELMOR_URL", hanging.url());
  const auto t0 = std::chrono::steady_clock::now();
  std::string html = pm::render_pelmor_tile_html("p1", "", "tiles");
  // The card shows both a summary and a crate report, so without the memory each could wait in
  // turn. The bound is far above 300 ms to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // not the client's 30 s, let alone twice
  EXPECT_NE(html.find("registry unreachable: "), std::string::npos) << html;
  EXPECT_NE(html.find("crate 'tiles': "), std::string::npos) << html;
  // Kept so that later views can be compared with the very message that was remembered.
  const auto recalled = pm::registry_outage().recalled(pm::OutageMemory::Clock::now());
  ASSERT_TRUE(recalled);

  // A working registry now takes the place of the hanging one, so any view that still says
  // unreachable must be speaking from memory.
  qy::testing::RegistryStandIn reg;
  reg.set_dashboard("{}");
  env.set("PELMOR_URL", reg.base_url());
  for (int view = 0; view < 3; ++view) {
    html = pm::render_pelmor_tile_html("p1", "", "tiles");
    EXPECT_NE(html.find("registry unreachable: " + pm::escape(*recalled)), std::string::npos) << html;
    EXPECT_NE(html.find("crate 'tiles': registry unreachable: "), std::string::npos) << html;
  }
  EXPECT_TRUE(reg.hosts().empty());  // not asked once

  // Once the memory ends the card reads the registry again (the summary
  // keeps its own 15 s).
  pm::registry_outage().clear();
  // Only the crate part is checked, since the summary text may still be the one held in its own
  // slot.
  html = pm::render_pelmor_tile_html("p1", "", "tiles");
  EXPECT_EQ(html.find("crate 'tiles': registry unreachable"), std::string::npos) << html;
  EXPECT_NE(html.find("Crate: tiles\nRegistry: " + pm::escape(reg.base_url())), std::string::npos) << html;
  EXPECT_FALSE(reg.hosts().empty());
  // Puts the normal deadline back for the tests that run after this one in the same process.
  pm::set_card_deadline(pm::kCardDeadline);
}

TEST(Pelmor, OutageMemoryLastsItsSpan) {
  pm::OutageMemory memory(60s);
  const auto t0 = pm::OutageMemory::Clock::time_point{} + 100s;
  EXPECT_FALSE(memory.recalled(t0));
  memory.remember("connect failed", t0);
  EXPECT_EQ(memory.recalled(t0 + 59s), "connect failed");
  // The end is exclusive: at 59 seconds the message is still given, at exactly 60 it is gone.
  EXPECT_FALSE(memory.recalled(t0 + 60s));
  memory.remember("timed out", t0 + 70s);
  // clear() ends the span early. The second message would otherwise hold until t0 + 130 s, yet one
  // second after it was stored nothing is recalled.
  memory.clear();
  EXPECT_FALSE(memory.recalled(t0 + 71s));
}

}  // namespace
