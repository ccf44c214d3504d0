// The full gallery page (GET "/gallery") and the built-in "gallery" plug-in.
#include <fmt/core.h>

#include "lib/text/text.hpp"
#include "server/cards_forge/family.hpp"
#include "server/cards_forge/gallery.hpp"
#include "server/core/settings.hpp"

namespace quillory::gallery_cards {

namespace {

// Screen and print rules for the whole page. The print rules need !important because the media
// grid sets its columns in a style attribute, which would otherwise win over a stylesheet. On
// paper the navigation, headings, toolbar and NFT section disappear and the cards fall into two
// columns. The classes is-picked and print-unselected are not in the served markup built here:
// kPrintScript adds them, so a rename must be made in both strings.
constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;max-width:1000px;margin:0 auto;padding:20px;background:#111;color:#eee}\n"
    "a{color:#0ff;text-decoration:none}\n"
    ".nav{background:#1a1a1a;padding:10px;margin-bottom:20px;border-radius:8px}\n"
    ".nav a{margin-right:15px}\n"
    "h1,h2{color:#0ff}\n"
    ".gallery-toolbar{display:flex;flex-wrap:wrap;align-items:center;gap:8px;margin-bottom:12px;padding:10px;"
    "background:#1a1a1a;border:1px solid #0ff;border-radius:8px;position:sticky;top:0;z-index:5}\n"
    ".gallery-toolbar button{color:#0ff;background:#112;border:1px solid #0ff;border-radius:6px;padding:6px 10px;"
    "font:inherit}\n"
    ".gallery-toolbar button:disabled{opacity:.4}\n"
    "#printSelected{color:#000;background:#0ff;font-weight:600}\n"
    ".gallery-card.is-picked{outline:2px solid #0ff;outline-offset:2px}\n"
    "@page{margin:10mm}\n"
    "@media print{body{background:#fff;color:#000;max-width:none;margin:0}"
    ".nav,.nft-section,h1,h2,.gallery-filters,.gallery-toolbar,.print-pick,.card-meta{display:none!important}"
    ".gallery-grid{grid-template-columns:1fr 1fr!important;gap:8mm!important}"
    ".gallery-card{background:#fff!important;color:#000!important;border:1px solid #999;border-radius:0!important;"
    "padding:4mm!important;break-inside:avoid;page-break-inside:avoid}"
    ".gallery-card.print-unselected{display:none!important}"
    ".gallery-card.is-picked{outline:none}"
    ".gallery-card img,.gallery-card object{max-width:100%!important;max-height:105mm!important}"
    ".gallery-card video{display:none!important}"
    ".card-title,.gallery-card a{color:#000!important}"
    ".card-title{font-size:10pt!important;margin-top:2mm!important}}";

// Drives the print toolbar. It returns at once when the button or the checkboxes are missing, so
// render_page can append it to a page without media. apply() refreshes the outlines, the button
// and the counter after a change. mark() hides unticked cards and runs both on the click and on
// beforeprint, which is harmless because adding a class twice changes nothing. With nothing ticked
// mark() does nothing, so printing from the browser menu prints all cards. unmark() brings the
// hidden cards back after printing.
constexpr std::string_view kPrintScript =
    "<script>(function(){"
    "var d=document,boxes=[].slice.call(d.querySelectorAll('.print-check')),"
    "cards=[].slice.call(d.querySelectorAll('.gallery-card')),btn=d.getElementById('printSelected');"
    "if(!btn||!boxes.length)return;"
    "var count=d.getElementById('printCount'),all=d.getElementById('selectAll'),"
    "clear=d.getElementById('clearSelected'),total=boxes.length;"
    "function ticked(){return boxes.filter(function(b){return b.checked;}).length;}"
    "function apply(){var n=ticked();"
    "cards.forEach(function(c){var b=c.querySelector('.print-check');c.classList.toggle('is-picked',!!(b&&b.checked));});"
    "btn.disabled=n===0;btn.textContent=n?'\U0001F5A8\uFE0F Print selected ('+n+')':'\U0001F5A8\uFE0F Print selected';"
    "if(count)count.textContent=n?n+' selected':total+' media items \u2014 tick what to print';}"
    "function mark(){if(!ticked())return;"
    "cards.forEach(function(c){var b=c.querySelector('.print-check');if(!b||!b.checked)c.classList.add('print-unselected');});}"
    "function unmark(){cards.forEach(function(c){c.classList.remove('print-unselected');});}"
    "boxes.forEach(function(b){b.addEventListener('change',apply);});"
    "if(all)all.addEventListener('click',function(){boxes.forEach(function(b){b.checked=true;});apply();});"
    "if(clear)clear.addEventListener('click',function(){boxes.forEach(function(b){b.checked=false;});apply();});"
    "btn.addEventListener('click',function(){mark();window.print();});"
    "window.addEventListener('beforeprint',mark);window.addEventListener('afterprint',unmark);"
    "apply();})();</script>";

}  // namespace

// Builds the page from two independent lists, the NFT cards and the media cards. Each list gets
// its own section, and an empty list leaves its section out, heading included. The base path is
// escaped once here, and the card builders receive that escaped form.
std::string render_page(std::string_view base_path, std::string_view time_in, std::string_view cat_in) {
  // The base path is operator configuration, escaped like the other pages do.
  const std::string base = html_escape(base_path);
  // The escaped copies are for the filter links, where the values come straight from the query
  // string and land inside an href attribute. media_cards_inner gets the raw values instead, since
  // escaping could change the text it filters by.
  const std::string time = html_escape(time_in), cat = html_escape(cat_in);
  const auto nft = nft_cards(base);
  const auto media = media_cards_inner(base, time_in, cat_in, true);

  std::string media_section;
  if (!media.empty()) {
    std::string bar = "<div class=\"gallery-filters\" style=\"margin:10px 0\">\n<strong>Time:</strong>\n";
    constexpr std::pair<std::string_view, std::string_view> kTimes[] = {
        {"all", "All"}, {"today", "Today"}, {"week", "This Week"}, {"month", "This Month"}};
    constexpr std::pair<std::string_view, std::string_view> kCats[] = {
        {"all", "All"}, {"svg", "SVG"}, {"image", "Image"}, {"video", "Video"}};
    // Each time link keeps the current type, and the loop below does the reverse. With time=week
    // and cat=svg, the Today link asks for time=today&cat=svg. The bound 4 must match the array
    // length, and i < 3 leaves the last link without a separator.
    for (std::size_t i = 0; i < 4; ++i)
      bar += fmt::format("<a href=\"{}/gallery?time={}&cat={}\" style=\"color:#0ff\">{}</a>{}\n", base,
                         kTimes[i].first, cat, kTimes[i].second, i < 3 ? " |" : "");
    bar += "&nbsp;&nbsp;\n<strong>Type:</strong>\n";
    for (std::size_t i = 0; i < 4; ++i)
      bar += fmt::format("<a href=\"{}/gallery?time={}&cat={}\" style=\"color:#0ff\">{}</a>{}\n", base, time,
                         kCats[i].first, kCats[i].second, i < 3 ? " |" : "");
    bar += "</div>";
    // The element ids here are the ones kPrintScript looks up. The button starts disabled and the
    // counter already shows the total, so the toolbar reads correctly before the script has run.
    // Argument 0, the number of cards, is used twice.
    media_section = fmt::format(
        "<h2>\U0001F4C1 Media Uploads</h2>\n<p style=\"color:#999\">{0} files</p>\n{1}\n<div class=\"gallery-toolbar\">\n"
        "<button type=\"button\" id=\"printSelected\" disabled>\U0001F5A8\uFE0F Print selected</button>\n"
        "<button type=\"button\" id=\"selectAll\">Select all</button>\n"
        "<button type=\"button\" id=\"clearSelected\">Clear</button>\n"
        "<span id=\"printCount\" style=\"color:#999;font-size:12px\">{0} media items \u2014 tick what to print</span>\n"
        "</div>\n<div class=\"gallery-grid\" id=\"media-gallery\" style=\"display:grid;grid-template-columns:"
        "repeat(auto-fill,minmax(220px,1fr));gap:10px\">{2}</div>",
        media.size(), bar, qy::text::join(media, "\n"));
  }
  std::string nft_section;
  // The nft-section class matters beyond styling: the print rules use it to keep these entries off
  // paper.
  if (!nft.empty())
    nft_section = fmt::format(
        "<div class=\"nft-section\"><h2>\U0001F3DB\uFE0F NFT Enrichments</h2><p style=\"color:#999\">{} entities</p>"
        "<div style=\"display:flex;flex-direction:column;gap:10px\">{}</div></div>",
        nft.size(), qy::text::join(nft, "\n"));

  // The stylesheet and the script go in as arguments, not as part of the format string, because
  // their single braces would otherwise be read as replacement fields.
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"><title>Gallery</title>\n<style>\n{0}\n</style></head><body>\n"
      "<div class=\"nav\">\n<a href=\"{1}/\">\U0001F3E0 Home</a>\n<a href=\"{1}/browse\">\U0001F4DA Browse</a>\n"
      "<a href=\"{1}/gallery\">\U0001F5BC\uFE0F Gallery</a>\n<a href=\"{1}/api/version\">\U0001F4CB Version</a>\n"
      "</div>\n<h1>\U0001F5BC\uFE0F Gallery</h1>\n{2}\n{3}\n{4}\n</body></html>",
      kStyle, base, nft_section, media_section, kPrintScript);
}

qy::http::Response page_route(const qy::http::Request& req) {
  // A parameter missing from the query becomes "all", the same value the All links send.
  const std::string time = req.query_value("time").value_or("all");
  const std::string cat = req.query_value("cat").value_or("all");
  return qy::http::Response::html(200, render_page(core::base_path(), time, cat));
}

}  // namespace quillory::gallery_cards

namespace quillory::plugins::gallery {

namespace {

using namespace cards_forge;

constexpr Declaration kDeclaration{
    "gallery", "0.2.0", "Gallery tile — NFT enrichments and media uploads from the spool, filtered by time and type"};

// Answers two actions. "detect" reports whether the text is a gallery paste and which filters it
// names, without building any HTML; "render" builds the tile and reports its counts. Values are
// text throughout, so flags are "true" or "false" and counts are decimal digits.
PluginResult execute(const PluginInput& in) {
  const std::string action = action_of(in);
  const std::string text = text_of(in);
  if (action == "detect") {
    auto f = gallery_cards::filters(text);
    return PluginOutput{{"cat", f.cat}, {"is_gallery", gallery_cards::is_gallery(text) ? "true" : "false"},
                        {"time", f.time}};
  }
  if (action == "render") {
    auto tile = gallery_cards::render_tile(in.id, base_path_of(in), text);
    // The strings are moved out because the tile is not used again after this answer.
    return PluginOutput{{"cat", std::move(tile.filter.cat)},
                        {"entities", std::to_string(tile.nft_count)},
                        {"files", std::to_string(tile.media_count)},
                        {"html", std::move(tile.html)},
                        {"time", std::move(tile.filter.time)}};
  }
  // The action comes from the caller, so it is quoted in the error to make blanks or odd
  // characters in it visible.
  return std::unexpected("gallery plugin: unknown action " + qy::text::debug_quoted(action));
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

}  // namespace quillory::plugins::gallery
