// The gallery: collectible folders under nft_dir() (written by the QID
// enrichment and the mint) and media files uploaded into the spool, shown as
// a card on pastes that hold an "@gallery" line, as the full page GET
// "/gallery", and the collectible picture route. Nothing is cached: every
// call lists the directories and reads their files again. Pure and safe
// from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/tiles/plugin.hpp"

namespace quillory::gallery_cards {

// Markup escaper of the gallery (apostrophe "&#39;").
std::string html_escape(std::string_view s);

// Some line, trimmed, is "@gallery" alone or followed by white space.
bool is_gallery(std::string_view text);

struct Filter {
  std::string time = "all";  // all, today, week, month
  std::string cat = "all";   // all, svg, image, gif, video
};
// The last "time=" and "cat=" words with a known value, anywhere in the text.
Filter filters(std::string_view text);

// Media cards of the spool (spool_dir()), newest first. base is inserted as
// the caller prepared it; print adds the "select for print" checkbox.
std::vector<std::string> media_cards_inner(std::string_view base, std::string_view time, std::string_view cat,
                                           bool print);
// Collectible cards of nft_dir(), in listing order.
std::vector<std::string> nft_cards(std::string_view base);
// A titled grid of the first 8 cards and a "… N more" line; "" for none.
std::string cards_section(std::string_view title, const std::vector<std::string>& cards, std::string_view base);

struct Tile {
  std::string html;
  Filter filter;  // the paste's words the tile was drawn with
  std::size_t nft_count = 0;
  std::size_t media_count = 0;
};
// The gallery card of a paste; its filter comes from the paste's words.
Tile render_tile(std::string_view paste_id, std::string_view base_path, std::string_view text);

// The full page with its filter bar and print mode. time and cat are used
// as given (an unknown cat admits no media).
std::string render_page(std::string_view base, std::string_view time, std::string_view cat);

// GET "/gallery?time&cat".
qy::http::Response page_route(const qy::http::Request& req);

// GET "/gallery/img/{qid}": source.jpg, else source.png, of the collectible
// folder under nft_dir(); 400 "bad image id" for a name that could leave
// the root, 404 "Image not found". The type follows the bytes, and the
// answer may not be sniffed or run as a document.
qy::http::Response image_route(const qy::http::Request& req);

}  // namespace quillory::gallery_cards

namespace quillory::plugins::gallery {
// Built-in "gallery": "detect" and "render"; another action fails.
std::unique_ptr<plugin::Plugin> make_plugin();
}  // namespace quillory::plugins::gallery
