// A crafted paste id or base path, with quotes, "<" and an apostrophe,
// cannot leave its attribute or script string in any card.
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/cards_data/cards.hpp"
#include "server/cards_data/ipfs_card.hpp"

namespace {

namespace p = quillory::plugins;

// Each special character sits between letters, so the test can search for pairs such as b"c or <q
// that ordinary card markup is unlikely to contain. The base starts with a slash, as a real one
// does.
const std::string kId = "a'b\"c<q>&e\\f";
const std::string kBase = "/p'q\"r<z>";

// Adapts one card to a common signature. The name is used only in failure messages.
struct Renderer {
  std::string name;
  std::function<std::string(const std::string& id, const std::string& base)> render;
};

// To cover another card, add a row here; the test loops over this list. Cards that take no id or
// base ignore that argument. The list is built once, on first use.
const std::vector<Renderer>& renderers() {
  static const std::vector<Renderer> v = {
      {"screenshot", [](auto& i, auto& b) { return p::screenshot::render_screenshot_tile_html(i, b); }},
      {"textdex", [](auto& i, auto& b) { return p::textdex::render_textdex_tile_html(i, b); }},
      {"doredorev", [](auto& i, auto& b) { return p::doredorev::render_doredorev_tile_html(i, b); }},
      {"lirrow", [](auto& i, auto& b) { return p::lirrow::render_tile_html(i, b); }},
      {"goap", [](auto& i, auto& b) { return p::goap::render_tile_html(i, b); }},
      {"p2p", [](auto& i, auto& b) { return p::p2p::render_p2p_tile_html(i, b); }},
      {"ipfs",
       [](auto& i, auto& b) {
         // This card also needs paste text. It gets ordinary text, so the id and the base are the
         // only awkward input.
         return p::ipfs::render_ipfs_tile_html(i, b, "[[ipfs]] QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG");
       }},
      {"github",
       [](auto& i, auto& b) {
         return quillory::github_refs::render_tile_html(i, b, quillory::github_refs::parse_refs("github.com/o/r/pull/2"));
       }},
      {"task-enricher",
       [](auto&, auto& b) {
         // No id goes in here, so the awkward characters come from the document itself. After JSON
         // decoding the plugin name is n'"<x, which the searches for <x and n'"< would find if it
         // came out raw.
         return p::task_enricher::render_tile_html(
             R"({"tile":"task-enricher","plugin":{"name":"n'\"<x","version":"1"},"ops":[{"name":"d'\"<x","args":"'\"<"}]})", b);
       }},
      {"repo-onboard",
       [](auto&, auto& b) {
         // The next command decodes to c"<x, the source of the c"< pair in the test's list.
         return p::repo_onboard::render_tile_html(
             R"({"tile":"repo-onboard","ops":[{"name":"o'\"<x","input":"'\"<"}],"next":[{"cmd":"c\"<x"}]})", b);
       }},
      {"qr forge", [](auto&, auto& b) { return p::qr::render_forge_html(b); }},
      {"qr telemetry", [](auto&, auto& b) { return p::qr::render_telemetry_html(b); }},
      {"task", [](auto& i, auto& b) {
         // This card and the two after it are reached through execute(), with the id in the input
         // and the base in the base_path parameter.
         quillory::plugin::PluginInput in{i, "todo", "text/plain", "", {{"base_path", b}}};
         return p::task::make_plugin()->execute(in)->at("tile_html");
       }},
      {"planner", [](auto& i, auto& b) {
         quillory::plugin::PluginInput in{i, "plan", "text/plain", "", {{"base_path", b}}};
         return p::planner::make_plugin()->execute(in)->at("tile_html");
       }},
      {"provenor", [](auto& i, auto& b) {
         quillory::plugin::PluginInput in{i, "task", "text/plain", "", {{"base_path", b}}};
         return p::provenor::make_plugin()->execute(in)->at("tile_html");
       }},
  };
  return v;
}

// Every inline handler is one call whose arguments are all single-quoted
// literals with nothing unescaped inside.
const std::regex kHandler(R"(^\w+\((|'([^'"\\<>&]|\\.)*'(,'([^'"\\<>&]|\\.)*')*)\)$)");

// Works by searching the rendered text, not by parsing HTML. Each card goes through four checks:
// raw pairs, raw apostrophes, onclick handlers and script tags.
TEST(CardEscaping, CraftedIdAndBaseStayInsideTheirContext) {
  for (const auto& r : renderers()) {
    const std::string html = r.render(kId, kBase);
    ASSERT_FALSE(html.empty()) << r.name;
    // "<" from the id or base never opens markup; a quote never ends an
    // attribute early.
    for (std::string raw : {"<q", "<z", "<x", "c\"<", "q\"r", "b\"c", "n'\"<"})
      EXPECT_EQ(html.find(raw), std::string::npos) << r.name << ": " << raw;
    // The apostrophe appears raw only inside a double-quoted script literal.
    for (std::string raw : {"a'b", "p'q"})
      for (std::size_t at = html.find(raw); at != std::string::npos; at = html.find(raw, at + 1)) {
        // Requiring a double quote somewhere before the match also proves that the match is not at
        // position 0, so html[at - 1] below stays in range.
        std::size_t quote = html.rfind('"', at);
        ASSERT_NE(quote, std::string::npos) << r.name;
        // The id may directly follow the opening quote or a slash. The base begins with its own
        // slash, so p'q is preceded by one.
        EXPECT_EQ(html[at - 1] == '"' || html[at - 1] == '/', true) << r.name << " at " << at << ": "
                                                                       << html.substr(at - 20, 40);
      }
    std::smatch m;
    // A copy is consumed by the loop, because the script count below still needs the whole html.
    std::string rest = html;
    // The pattern contains )" itself, which would end a plain raw string, hence the re delimiter.
    // The capture stops at the first double quote, so an unescaped one would leave a cut-off
    // handler that fails the match.
    const std::regex onclick(R"re(onclick="([^"]*)")re");
    int handlers = 0;
    while (std::regex_search(rest, m, onclick)) {
      ++handlers;
      // A call such as runScreenshot('x1','png') matches. Inside a literal, a quote must be
      // escaped with a backslash; an HTML entity fails too, because a raw & is not allowed there.
      EXPECT_TRUE(std::regex_match(m[1].str(), kHandler)) << r.name << ": " << m[1].str();
      // The match holds iterators into rest, so m[1] has to be read before this assignment
      // replaces the string.
      rest = m.suffix();
    }
    // No text can close a script element early: openings and closings pair.
    auto count = [&](std::string_view needle) {
      int n = 0;
      for (std::size_t at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1)) ++n;
      return n;
    };
    // Only equality is checked, so a card without any script passes with 0 and 0.
    EXPECT_EQ(count("<script"), count("</script>")) << r.name;
    (void)handlers;
  }
}

TEST(CardEscaping, OrdinaryIdsComeOutUnchanged) {
  // The base is given as "/pb/" and expected as '/pb': the trailing slash is dropped, so joined
  // paths do not get a double slash.
  const std::string html = p::lirrow::render_tile_html("20260101_note-1.x", "/pb/");
  EXPECT_NE(html.find("onclick=\"lirrowTile('20260101_note-1.x','/api/health','/pb')\""), std::string::npos);
  EXPECT_NE(html.find("id=\"lirrow-out-20260101_note-1.x\""), std::string::npos);
  const std::string shot = p::screenshot::render_screenshot_tile_html("x1", "");
  EXPECT_NE(shot.find("onclick=\"runScreenshot('x1','png')\""), std::string::npos);
  // An empty base leaves an empty prefix, and the path then starts at the site root.
  EXPECT_NE(shot.find("fetch(\"\"+'/plugin/screenshot/'"), std::string::npos);
  EXPECT_EQ(p::screenshot::html_escape("&<>\"'"), "&amp;&lt;&gt;&quot;&#x27;");
  EXPECT_EQ(p::doredorev::html_escape("'"), "&#x27;");
}

}  // namespace
