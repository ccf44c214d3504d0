// The gallery: detector and filter words, media cards from a small spool,
// collectible cards from a small collectible root, the card section, the
// gallery card, the plug-in and the full page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/gallery.hpp"
#include "server/tiles/plugin_fragment.hpp"
#include "tests/support/support.hpp"

namespace gc = quillory::gallery_cards;
namespace fs = std::filesystem;

namespace {

// Drives the gallery code directly, with no server: most tests fill a temporary spool and
// collectible root, call a renderer and compare its HTML. The fixture class points the environment
// at those two folders, and each test then adds the files it needs. File times are set relative to
// the present because cards are filtered by age and sorted by time. The later tests climb from
// single cards to the section, the tile, the dispatcher, the plug-in and the whole page, so a
// change in card markup can show up in several of them.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes a file and, if asked, stamps its access and modification times. The stream is a
// temporary, closed at the end of its statement, so no late write can move the time after the
// stamp. The ASSERT needs a void function, and on failure it leaves only this helper, not the
// calling test.
void put(const fs::path& file, const std::string& bytes, std::optional<std::int64_t> mtime = {}) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  if (!mtime) return;
  timespec t[2] = {{static_cast<time_t>(*mtime), 0}, {static_cast<time_t>(*mtime), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
}

// Takes the text between data-id=" (9 characters) and the next quote. A card without the attribute
// yields "?", so the list keeps its length and the comparison shows which card was wrong.
std::vector<std::string> ids_of(const std::vector<std::string>& cards) {
  std::vector<std::string> ids;
  for (const auto& c : cards) {
    auto at = c.find("data-id=\"");
    ids.push_back(at == std::string::npos ? "?" : c.substr(at + 9, c.find('"', at + 9) - at - 9));
  }
  return ids;
}

TEST(GalleryWords, DetectorAndFilters) {
  struct Case {
    std::string text;
    bool gallery;
    std::string time, cat;
  };
  // The marker must open its line, with white space allowed before it, and must be a whole word:
  // @gallery2 does not count. Unknown values such as cat=pdf or time=year fall back to all. With
  // two time words, week and then all, the expected answer is all.
  const Case cases[] = {
      {"@gallery", true, "all", "all"},
      {"intro\n   @gallery  \r\nmore time=week", true, "week", "all"},
      {"@gallery cat=svg", true, "all", "svg"},
      {"@gallery\tcat=gif time=today", true, "today", "gif"},
      {"@gallery2 cat=video", false, "all", "video"},
      {"x @gallery", false, "all", "all"},
      {"@gallery cat=pdf time=year", true, "all", "all"},
      {"@gallery time=week then time=all cat=image", true, "all", "image"},
      {"@gallery\u00A0time=month", true, "month", "all"},  // no-break space is white space
      {"", false, "all", "all"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gc::is_gallery(c.text), c.gallery) << c.text;
    // Filters are read whether or not the marker is there: the @gallery2 row is no gallery and
    // still gives video.
    auto f = gc::filters(c.text);
    EXPECT_EQ(f.time, c.time) << c.text;
    EXPECT_EQ(f.cat, c.cat) << c.text;
  }
}

// Gives each test its own empty spool and collectible root. The env member is declared after dir
// and so is destroyed before the folder goes.
class GalleryFiles : public ::testing::Test {
 protected:
  // Both roots exist but are empty, which the empty tile and empty page tests rely on. The site
  // address is fixed so that expected links do not depend on the machine, and BASE_PATH is cleared
  // for the same reason.
  void SetUp() override {
    env.set("UUCP_SPOOL", spool().string());
    env.set("NFT_DIR", nft().string());
    env.set("QUILLORY_WIKIDATA_SITE", "https://wd.example");
    env.unset("BASE_PATH");
    fs::create_directories(spool());
    fs::create_directories(nft());
  }
  fs::path spool() const { return dir.path() / "spool"; }
  fs::path nft() const { return dir.path() / "nft"; }

  // Seven files that become cards, with falling ages that fix their order, plus others that must
  // not. The ids are the file names without extension, and X.PNG checks that an upper-case
  // extension counts.
  void media_fixture() {
    const auto now = now_secs();
    put(spool() / "X.PNG", std::string(500, 'p'), now - 60);
    put(spool() / "b.gif", "GIF89a", now - 120);
    put(spool() / "D.svg", "<svg/>", now - 180);
    put(spool() / "E.svg", "<svg/>", now - 200);
    put(spool() / "c.webp", "RIFF", now - 240);
    // Ten days old: outside today and week, inside month.
    put(spool() / "v.mp4", "mp4", now - 10 * 86400);
    put(spool() / "old.jpg", "", 1700000000);
    // Changing the size moves the modification time to now, so the stamp is set again afterwards.
    // Without that, old would sort among the newest files and show today's date.
    fs::resize_file(spool() / "old.jpg", 2500000);
    ::timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, (spool() / "old.jpg").c_str(), t, 0);
    // These three carry the newest stamp, so if one were taken for media it would appear at the
    // front of the list.
    put(spool() / "a.tar.gz", "tar", now);
    put(spool() / "README", "r", now);
    put(spool() / "notes.txt", "n", now);
    put(spool() / "pellum-results" / "anim_D.gif", "GIF89a");
    put(spool() / "pellum-results" / "anim_v2_E.gif", "GIF89a");  // key v2_E: not E's
    // X has two records with different titles and a line that is not JSON between them. The angle
    // brackets in the first title test escaping.
    put(spool() / "index.jsonl",
        "{\"id\":\"X\",\"title\":\"First <X>\"}\nnot json\n{\"id\":\"X\",\"title\":\"Second X\"}\n");
  }

  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
};

TEST_F(GalleryFiles, MediaCardsFilterAndSortNewestFirst) {
  media_fixture();
  struct Case {
    std::string time, cat;
    std::vector<std::string> ids;
  };
  // The image type leaves out gif and svg, which have types of their own. An unknown type admits
  // nothing while an unknown time admits everything; the fallback to all seen in filters() is not
  // applied here. The today row uses only the ten-day-old video, so its result does not depend on
  // the hour of the run.
  const Case cases[] = {
      {"all", "all", {"X", "b", "D", "E", "c", "v", "old"}},
      {"all", "image", {"X", "c", "old"}},
      {"all", "gif", {"b"}},
      {"all", "svg", {"D", "E"}},
      {"all", "video", {"v"}},
      {"week", "all", {"X", "b", "D", "E", "c"}},
      {"month", "video", {"v"}},
      {"today", "video", {}},
      {"year", "video", {"v"}},  // an unknown time admits all
      {"all", "pdf", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids_of(gc::media_cards_inner("/b", c.time, c.cat, false)), c.ids) << c.time << " " << c.cat;

  auto cards = gc::media_cards_inner("/b", "all", "all", false);
  // The checks below index into the list, so a wrong count must stop the test here. The order is
  // X, b, D, E, c, v, old.
  ASSERT_EQ(cards.size(), 7u);
  // Pins the whole card. The blank line after the opening tag is the place of the print label,
  // empty when printing is off. The stamp 1700000000 is 22:13:20 UTC, shown without seconds, and
  // 2500000 bytes give 2.5MB because sizes count in thousands, not in 1024s.
  EXPECT_EQ(cards[6],
            "<div class=\"gallery-card\" data-id=\"old\" style=\"background:#1a1a1a;padding:10px;border-radius:8px;"
            "text-align:center\">\n\n"
            "<a href=\"/b/pad/?carrier=/b/file/old\" title=\"Open in vUNSt Pad\"><img src=\"/b/file/old\" "
            "loading=\"lazy\" decoding=\"async\" style=\"max-width:200px;max-height:150px;border-radius:4px\" "
            "alt=\"old\"></a>\n"
            "<div class=\"card-title\" style=\"font-size:12px;color:#0ff;margin-top:5px\">old</div>\n"
            "<div class=\"card-meta\" style=\"font-size:10px;color:#666\">2023-11-14 22:13 \u00B7 2.5MB \u00B7 jpg</div>\n"
            "</div>");
  // The first catalogue record names X; 500 bytes read as 0.5KB.
  EXPECT_NE(cards[0].find("card-title\" style=\"font-size:12px;color:#0ff;margin-top:5px\">First &lt;X&gt;</div>"),
            std::string::npos);
  // The type is shown in lower case although the file is X.PNG.
  EXPECT_NE(cards[0].find("\u00B7 0.5KB \u00B7 png</div>"), std::string::npos);
  EXPECT_NE(cards[5].find("<video src=\"/b/file/v\""), std::string::npos);
  // D has its animation; E only the offer to make one.
  EXPECT_NE(cards[2].find("margin-bottom:2px\">GIF</div><a href=\"/b/render/anim_D.gif\"><img src=\"/b/render/anim_D.gif\""),
            std::string::npos);
  EXPECT_NE(cards[2].find("\U0001F504 Re-render</a>"), std::string::npos);
  // An SVG links to its paste page and is embedded as an object, where the JPEG above links to the
  // pad and uses an img.
  EXPECT_NE(cards[3].find("<a href=\"/b/paste/E\"><object data=\"/b/file/E\" type=\"image/svg+xml\""), std::string::npos);
  EXPECT_NE(cards[3].find("\U0001F3AC Render Animation</a>"), std::string::npos);
  // The spool does hold anim_v2_E.gif, so matching on the end of the name alone would wrongly give
  // E an animation.
  EXPECT_EQ(cards[3].find("render/"), std::string::npos);

  // With the last argument true the label fills the blank slot before the picture link. The empty
  // base leaves paths starting at the root. No catalogue record names b, so its id serves in the
  // label.
  auto printed = gc::media_cards_inner("", "all", "gif", true);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_NE(printed[0].find("<input type=\"checkbox\" class=\"print-check\" aria-label=\"Select b for printing\"> "
                            "<span>select for print</span></label>\n<a href=\"/pad/?carrier=/file/b\""),
            std::string::npos);
}

TEST_F(GalleryFiles, CollectibleCardsReadTheirMetadata) {
  // Lines are key=value, and one without an equals sign is skipped. The name key comes twice and
  // the later value is used, unlike the catalogue, where the first record names the file. The
  // witness has 20 characters, of which the card shows 16.
  put(nft() / "Q42" / "metadata.rdfa",
      "name=Douglas <Adams>\ndescription=writer & more\nwitness=0123456789abcdef0123\nipfs_html_cid=bafyhtml\n"
      "ipfs_nft_cid=bafynft\nnoequals\nname=Douglas Adams\n");
  put(nft() / "Q42" / "source.jpg", "jpeg");
  put(nft() / "mint_x" / "source.png", "png");
  // Only folders become cards, so the count below stays at two.
  put(nft() / "stray.txt", "not a folder");

  auto cards = gc::nft_cards("/b");
  ASSERT_EQ(cards.size(), 2u);
  // A folder without metadata still gets a card: its own name stands in for the title, the
  // description and witness stay empty, the title links to the bare ipfs path, and the line for
  // the NFT link is blank.
  EXPECT_EQ(cards[1],
            "<div style=\"background:#1a1a1a;padding:15px;border-radius:8px;display:flex;gap:15px;align-items:start\">\n"
            "<div style=\"width:200px;height:150px;background:#222;display:flex;align-items:center;justify-content:center;"
            "border-radius:4px\">\U0001F5BC\uFE0F</div>\n"
            "<div>\n"
            "<h3 style=\"color:#0ff;margin:0\"><a href=\"/b/ipfs/\">mint_x</a></h3>\n"
            "<p style=\"color:#999;margin:5px 0\"></p>\n"
            "<p style=\"font-size:12px;color:#666\">\n"
            "<a href=\"https://wd.example/wiki/mint_x\">mint_x</a>\n"
            "\n"
            "</p>\n"
            "<code style=\"font-size:10px;color:#555\"></code>\n"
            "</div></div>");
  // Each piece is searched alone, so a failure names the part that changed. The bar before the NFT
  // link comes with that link; the mint_x card has neither.
  for (const char* piece :
       {"<a href=\"/b/pad/?carrier=/b/gallery/img/Q42\" title=\"Open in vUNSt Pad\"><img src=\"/b/gallery/img/Q42\"",
        "alt=\"Douglas Adams\"></a>", "<a href=\"/b/ipfs/bafyhtml\">Douglas Adams</a>",
        "<p style=\"color:#999;margin:5px 0\">writer &amp; more</p>",
        "<a href=\"https://wd.example/wiki/Q42\">Q42</a>\n| <a href=\"/b/ipfs/bafynft\">NFT</a>\n</p>",
        "<code style=\"font-size:10px;color:#555\">0123456789abcdef</code>"})
    EXPECT_NE(cards[0].find(piece), std::string::npos) << piece;
}

// A plain cut at 16 bytes would keep the first half of the two-byte letter and leave broken UTF-8.
// The cut moves back to byte 15, so the whole letter is dropped.
TEST_F(GalleryFiles, WitnessCutStopsAtACharacterStart) {
  put(nft() / "Q1" / "metadata.rdfa", "witness=0123456789abcde\u00E9z\n");  // é at bytes 15-16
  auto cards = gc::nft_cards("");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_NE(cards[0].find("color:#555\">0123456789abcde</code>"), std::string::npos) << cards[0];
}

TEST(GallerySection, ShowsEightAndCountsTheRest) {
  std::vector<std::string> cards;
  for (int i = 0; i < 9; ++i) cards.push_back("c" + std::to_string(i));
  // The heading counts all nine cards, the grid holds c0 to c7, and the tail says 9 - 8 = 1 more.
  EXPECT_EQ(gc::cards_section("T", cards, "/b"),
            "<h4 style=\"color:#0ff;margin:12px 0 6px 0\">T (9)</h4><div style=\"display:grid;grid-template-columns:"
            "repeat(auto-fill,minmax(200px,1fr));gap:10px\">c0\nc1\nc2\nc3\nc4\nc5\nc6\nc7</div>"
            "<div style=\"color:#999;font-size:11px;margin-top:6px\">\u2026 1 more at <a href=\"/b/gallery\" "
            "style=\"color:#0ff\">/gallery</a></div>");
  // Exactly eight cards is the edge: they all fit, so no tail is drawn.
  cards.pop_back();
  EXPECT_EQ(gc::cards_section("T", cards, "/b").find("more at"), std::string::npos);
  // No cards means no heading either, so a caller can append the result without checking.
  EXPECT_EQ(gc::cards_section("T", {}, "/b"), "");
}

TEST_F(GalleryFiles, TileWhenNothingMatches) {
  auto tile = gc::render_tile("p<1>", "/base/", "@gallery cat=video");
  EXPECT_EQ(tile.nft_count, 0u);
  EXPECT_EQ(tile.media_count, 0u);
  // The base loses its trailing slash and the paste id is escaped. Each time link keeps the
  // current type and each type link keeps the current time, so one choice does not reset the
  // other. The current choices, all and video, have their colours swapped. The text about nothing
  // matching takes the place of the card sections.
  EXPECT_EQ(
      tile.html,
      "<div class=\"gallery-tile\" data-paste=\"p&lt;1&gt;\" style=\"background:#111;border:1px solid #0ff;"
      "border-radius:8px;padding:15px;margin:15px 0\"><h3 style=\"color:#0ff;margin:0 0 4px 0\">\U0001F5BC\uFE0F Gallery"
      "</h3><div style=\"color:#888;font-size:12px;margin-bottom:8px\">time: <code>all</code> \u00B7 type: "
      "<code>video</code> \u2014 write <code>@gallery cat=svg time=week</code> in a paste to change this</div>"
      "<div style=\"margin-bottom:10px\">"
      "<a href=\"/base/gallery?time=all&amp;cat=video\" style=\"color:#000;background:#0ff;border-radius:4px;padding:2px "
      "7px;font-size:11px;text-decoration:none\">all</a> "
      "<a href=\"/base/gallery?time=today&amp;cat=video\" style=\"color:#0ff;background:#112;border-radius:4px;"
      "padding:2px 7px;font-size:11px;text-decoration:none\">today</a> "
      "<a href=\"/base/gallery?time=week&amp;cat=video\" style=\"color:#0ff;background:#112;border-radius:4px;"
      "padding:2px 7px;font-size:11px;text-decoration:none\">week</a> "
      "<a href=\"/base/gallery?time=month&amp;cat=video\" style=\"color:#0ff;background:#112;border-radius:4px;"
      "padding:2px 7px;font-size:11px;text-decoration:none\">month</a> </div>"
      "<div style=\"margin-bottom:10px\">"
      "<a href=\"/base/gallery?time=all&amp;cat=all\" style=\"color:#0ff;background:#112;border-radius:4px;padding:2px "
      "7px;font-size:11px;text-decoration:none\">all</a> "
      "<a href=\"/base/gallery?time=all&amp;cat=svg\" style=\"color:#0ff;background:#112;border-radius:4px;padding:2px "
      "7px;font-size:11px;text-decoration:none\">svg</a> "
      "<a href=\"/base/gallery?time=all&amp;cat=image\" style=\"color:#0ff;background:#112;border-radius:4px;padding:2px "
      "7px;font-size:11px;text-decoration:none\">image</a> "
      "<a href=\"/base/gallery?time=all&amp;cat=gif\" style=\"color:#0ff;background:#112;border-radius:4px;padding:2px "
      "7px;font-size:11px;text-decoration:none\">gif</a> "
      "<a href=\"/base/gallery?time=all&amp;cat=video\" style=\"color:#000;background:#0ff;border-radius:4px;padding:2px "
      "7px;font-size:11px;text-decoration:none\">video</a> </div>"
      "<div style=\"color:#999;font-size:12px\">Nothing matches <code>time=all cat=video</code> \u2014 try <a "
      "href=\"/base/gallery\" style=\"color:#0ff\">the unfiltered page</a>.</div>"
      "<div style=\"margin-top:10px\"><a href=\"/base/gallery?time=all&amp;cat=video\" style=\"color:#0ff;"
      "font-size:12px\">Open the full gallery \u2192</a></div></div>");
}

TEST_F(GalleryFiles, TileCountsEveryCardAndEscapesTheBaseOnce) {
  const auto now = now_secs();
  // Falling times make m0 the newest and m8 the oldest, so m0 is sure to be among the eight shown.
  for (int i = 0; i < 9; ++i) put(spool() / ("m" + std::to_string(i) + ".png"), "png", now - i);
  put(nft() / "Q7" / "metadata.rdfa", "name=Seven\n");
  auto tile = gc::render_tile("id", "/a&b//", "@gallery");
  EXPECT_EQ(tile.nft_count, 1u);
  // The count covers every match, not only the eight cards drawn.
  EXPECT_EQ(tile.media_count, 9u);
  EXPECT_NE(tile.html.find("\U0001F4C1 Media uploads (9)</h4>"), std::string::npos);
  // Both trailing slashes are gone and the ampersand is escaped. The base passes through the
  // cards, the section and the tile, so escaping it at more than one of these levels would give
  // the doubled form ruled out below.
  EXPECT_NE(tile.html.find("\u2026 1 more at <a href=\"/a&amp;b/gallery\""), std::string::npos);
  EXPECT_NE(tile.html.find("\U0001F3DB\uFE0F NFT enrichments (1)</h4>"), std::string::npos);
  EXPECT_NE(tile.html.find("<img src=\"/a&amp;b/file/m0\""), std::string::npos);
  EXPECT_EQ(tile.html.find("&amp;amp;"), std::string::npos);
  EXPECT_EQ(tile.html.find("Nothing matches"), std::string::npos);
}

TEST_F(GalleryFiles, DispatcherDrawsTheCardOnGalleryPastesOnly) {
  // Installing comes first, as the dispatcher is then asked for the card by name.
  quillory::cards_forge::install_cards();
  auto card = quillory::plugin_fragment::card("gallery", "p1", "/b/", "notes\n@gallery cat=svg\n");
  ASSERT_TRUE(card);
  // The dispatcher must add nothing of its own: same arguments, same HTML as a direct call.
  EXPECT_EQ(*card, gc::render_tile("p1", "/b/", "notes\n@gallery cat=svg\n").html);
  EXPECT_NE(card->find("type: <code>svg</code>"), std::string::npos);
  // A marker in the middle of a line draws no card, shown by an empty result rather than an empty
  // string.
  EXPECT_FALSE(quillory::plugin_fragment::card("gallery", "p1", "", "a @gallery b"));
}

TEST_F(GalleryFiles, PluginDetectRenderAndUnknownAction) {
  put(nft() / "Q7" / "metadata.rdfa", "name=Seven\n");
  auto plugin = quillory::plugins::gallery::make_plugin();
  EXPECT_EQ(plugin->name(), "gallery");
  EXPECT_EQ(plugin->version(), "0.2.0");
  EXPECT_EQ(plugin->description(),
            "Gallery tile \u2014 NFT enrichments and media uploads from the spool, filtered by time and type");
  quillory::plugin::PluginInput in;
  in.id = "p1";
  // No marker here, and no action is given, so the plug-in detects by default. It reports the time
  // filter even though is_gallery is false.
  in.content = "just text time=week";
  auto detect = plugin->execute(in);
  ASSERT_TRUE(detect);
  EXPECT_EQ(*detect, (quillory::plugin::PluginOutput{{"cat", "all"}, {"is_gallery", "false"}, {"time", "week"}}));

  // Render does not ask for the marker: the same plain text still gives a tile. Counts come back
  // as strings, like the other outputs, and files is 0 because the spool is empty.
  in.params = {{"action", "render"}, {"base_path", "/bp"}};
  auto render = plugin->execute(in);
  ASSERT_TRUE(render);
  EXPECT_EQ(render->size(), 5u);
  EXPECT_EQ(render->at("entities"), "1");
  EXPECT_EQ(render->at("files"), "0");
  EXPECT_EQ(render->at("time"), "week");
  EXPECT_TRUE(render->at("html").starts_with("<div class=\"gallery-tile\" data-paste=\"p1\"")) << render->at("html");

  // Action names are case-sensitive, so Detect is unknown. The message quotes the name with quote,
  // backslash, newline and tab escaped, which keeps it on one line.
  for (auto [action, text] : {std::pair{"Detect", "gallery plugin: unknown action \"Detect\""},
                              std::pair{"a\"b\\\n\t", "gallery plugin: unknown action \"a\\\"b\\\\\\n\\t\""}}) {
    in.params = {{"action", action}};
    auto r = plugin->execute(in);
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error(), text);
  }
}

TEST_F(GalleryFiles, PageSectionsFilterBarAndEscaping) {
  // Empty: only the frame.
  std::string empty = gc::render_page("", "all", "all");
  // The style sheet names these classes in its print rules even on an empty page, so the search is
  // for the class attribute, not the bare name.
  EXPECT_EQ(empty.find("class=\"gallery-filters\""), std::string::npos);
  EXPECT_EQ(empty.find("class=\"nft-section\""), std::string::npos);
  EXPECT_TRUE(empty.starts_with("<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"><title>Gallery</title>\n<style>"));
  EXPECT_NE(empty.find("<a href=\"/\">\U0001F3E0 Home</a>\n<a href=\"/browse\">"), std::string::npos);
  EXPECT_TRUE(empty.ends_with("</script>\n</body></html>"));

  media_fixture();
  put(nft() / "Q7" / "metadata.rdfa", "name=Seven\n");
  std::string all = gc::render_page("", "all", "all");
  // The seven files match the card list tested above. Links on this page join their parameters
  // with a bare ampersand, while the tile writes the escaped form, so the two expected texts are
  // not interchangeable.
  EXPECT_NE(all.find("<h2>\U0001F4C1 Media Uploads</h2>\n<p style=\"color:#999\">7 files</p>\n"
                     "<div class=\"gallery-filters\" style=\"margin:10px 0\">\n<strong>Time:</strong>\n"
                     "<a href=\"/gallery?time=all&cat=all\" style=\"color:#0ff\">All</a> |\n"),
            std::string::npos);
  EXPECT_NE(all.find("<a href=\"/gallery?time=all&cat=video\" style=\"color:#0ff\">Video</a>\n</div>"),
            std::string::npos);
  EXPECT_NE(all.find("<span id=\"printCount\" style=\"color:#999;font-size:12px\">7 media items \u2014 tick what to "
                     "print</span>"),
            std::string::npos);
  EXPECT_NE(all.find("<p style=\"color:#999\">1 entities</p>"), std::string::npos);
  EXPECT_NE(all.find("class=\"print-check\""), std::string::npos);
  EXPECT_EQ(all.find("cat=gif"), std::string::npos);  // the page offers no gif link

  // A gif filter given directly still works though no link leads to it. The wording stays plural
  // for one file.
  std::string gifs = gc::render_page("", "all", "gif");
  EXPECT_NE(gifs.find("<p style=\"color:#999\">1 files</p>"), std::string::npos);

  // An unknown type matches no file, so the media section goes and the filter bar with it.
  // Collectibles are not filtered by type and remain.
  std::string unknown = gc::render_page("", "all", "pdf");
  EXPECT_EQ(unknown.find("Media Uploads"), std::string::npos);
  EXPECT_EQ(unknown.find("class=\"gallery-filters\""), std::string::npos);
  EXPECT_NE(unknown.find("NFT Enrichments"), std::string::npos);

  // The bad value is put in time because an unknown time admits all files, so the filter links
  // that repeat it are drawn. An unknown type would remove the bar and leave nothing to check.
  std::string hostile = gc::render_page("/p\"q", "<t\"", "all");
  EXPECT_NE(hostile.find("<a href=\"/p&quot;q/gallery?time=&lt;t&quot;&cat=svg\""), std::string::npos);
  EXPECT_EQ(hostile.find("<t\""), std::string::npos);
}

}  // namespace
