/*
 * Builds the gallery's HTML from two directory listings, the spool's media files and the
 * collectible folders, and reads the filter words out of a paste's text. For a tile, the text is
 * first reduced to a time and a category, then both listings become lists of finished card
 * strings, and these are cut to a short grid under a row of filter links. Only the media list
 * obeys the filter; collectibles are listed regardless. The base path is escaped once at the top
 * and inserted raw below that, so the helpers expect it already prepared. A directory that can't
 * be listed gives an empty list rather than an error.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include <fmt/core.h>

#include "lib/fs/fs.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_forge/family.hpp"
#include "server/cards_forge/gallery.hpp"
#include "server/cards_forge/qid.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"

namespace quillory::gallery_cards {

namespace {

enum class Category { image, gif, svg, video };

// Expects the extension without its dot and already in lower case. An empty result means the file
// is not gallery media, and the caller leaves it out.
std::optional<Category> category_of(std::string_view ext) {
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp") return Category::image;
  if (ext == "gif") return Category::gif;
  if (ext == "svg") return Category::svg;
  if (ext == "mp4" || ext == "webm") return Category::video;
  return std::nullopt;
}

// These words are compared with the filter's category as text, so they have to stay the same as
// those known_cat accepts; a word changed on one side only would make that filter match nothing.
std::string_view category_word(Category c) {
  switch (c) {
    case Category::image: return "image";
    case Category::gif: return "gif";
    case Category::svg: return "svg";
    case Category::video: return "video";
  }
  return "";
}

bool known_time(std::string_view t) { return t == "all" || t == "today" || t == "week" || t == "month"; }
bool known_cat(std::string_view c) { return c == "all" || c == "svg" || c == "image" || c == "gif" || c == "video"; }

// The windows are rolling spans counted back from now, not calendar periods: "today" means the
// last 24 hours. At 1700000000, "week" gives 1699395200. "all" and unrecognised words give 0,
// which leaves files dated from 1970 on unfiltered.
std::int64_t cutoff_of(std::string_view time) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (time == "today") return now - 86400;
  if (time == "week") return now - 604800;
  if (time == "month") return now - 2592000;
  return 0;
}

// ext is in lower case and only chooses the label; filename keeps the listed name, prefix
// included, because the render link is built from it.
struct Render {
  std::string ext;
  std::string filename;
};

// title falls back to the stem when the index has no record for it. size and mtime stay 0 if the
// file can't be examined. render may be set for other categories too, but only the SVG card reads
// it.
struct Media {
  std::string stem, ext, title;
  Category cat;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<Render> render;
};

// Rendered animations by key; a later entry of the listing wins.
std::map<std::string, Render, std::less<>> render_results(const std::string& spool) {
  std::map<std::string, Render, std::less<>> out;
  auto entries = qy::fs::list_dir(spool + "/pellum-results");
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::string name = qy::text::utf8_lossy(e.name);
    auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = qy::text::ascii_lower(std::string_view(name).substr(dot + 1));
    if (ext != "png" && ext != "gif") continue;
    std::string_view key = name;
    // The key is what lies between the first "_" and the last ".": "job_a_b.GIF" gives "a_b",
    // which matches the media file whose stem is "a_b". Cutting at the first underscore only keeps
    // those inside the stem, and a name without one is used whole up to its dot.
    if (auto us = key.find('_'); us != std::string_view::npos) key.remove_prefix(us + 1);
    if (auto d = key.rfind('.'); d != std::string_view::npos) key = key.substr(0, d);
    out.insert_or_assign(std::string(key), Render{ext, name});
  }
  return out;
}

// Decimal units, with the switch strictly above one million: 1000000 bytes shows as "1000.0KB",
// 1500000 as "1.5MB" and 512 as "0.5KB".
std::string size_text(std::uint64_t size) {
  if (size > 1000000) return fmt::format("{:.1f}MB", static_cast<double>(size) / 1000000.0);
  return fmt::format("{:.1f}KB", static_cast<double>(size) / 1000.0);
}

// The time is shown in UTC, whatever the server's zone. gmtime_r fills a local struct, so
// concurrent calls don't share a buffer. A time of 0 prints "1970-01-01 00:00"; one that can't be
// converted gives an empty text.
std::string date_text(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return "";
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// An empty item still takes its own line, so an absent checkbox or link leaves a blank line in the
// markup.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (auto l : lines) {
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

// Joins at most count items; a shorter list is simply joined whole.
std::string join(const std::vector<std::string>& items, std::size_t count, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < count && i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

constexpr std::string_view kThumb = "max-width:200px;max-height:150px;border-radius:4px";

// Stem, title, render name and extension are escaped here, while base goes in as received and must
// already be escaped. The file link uses the stem without its extension. Pictures link to the pad,
// videos play in place, and SVGs get a link to start or repeat an animation.
std::string media_card(const Media& m, std::string_view base, bool print) {
  const std::string stem = html_escape(m.stem);
  const std::string title = html_escape(m.title);
  const std::string file = fmt::format("{}/file/{}", base, stem);
  std::string preview;
  switch (m.cat) {
    case Category::video:
      preview = fmt::format("<video src=\"{}\" style=\"{}\" controls></video>", file, kThumb);
      break;
    case Category::image:
    case Category::gif:
      preview = fmt::format(
          "<a href=\"{0}/pad/?carrier={1}\" title=\"Open in vUNSt Pad\"><img src=\"{1}\" loading=\"lazy\" "
          "decoding=\"async\" style=\"{2}\" alt=\"{3}\"></a>",
          base, file, kThumb, title);
      break;
    case Category::svg: {
      const std::string object = fmt::format(
          "<object data=\"{0}\" type=\"image/svg+xml\" style=\"{1};background:#fff\"><a href=\"{0}\">{2}</a></object>",
          file, kThumb, title);
      // Without a rendered animation the drawing links to its paste and offers to make one. With
      // one, the SVG and its render stand side by side, and the link turns into a re-render.
      if (!m.render) {
        preview = fmt::format(
            "<a href=\"{0}/paste/{1}\">{2}</a><br><a href=\"{0}/pellum/{1}\" style=\"font-size:11px;color:#0f0\" "
            "onclick=\"return confirm('Generate animation from this SVG?')\">\U0001F3AC Render Animation</a>",
            base, stem, object);
      } else {
        const std::string render = fmt::format("{}/render/{}", base, html_escape(m.render->filename));
        const std::string_view label = m.render->ext == "gif" ? "GIF" : "PNG";
        // This opens a div that the format string closes right after the label, so the head and
        // the closing tag have to change together.
        constexpr std::string_view kHead = "<div style=\"font-size:10px;color:#0ff;margin-bottom:2px\">";
        preview = fmt::format(
            "<div style=\"display:flex;gap:5px;align-items:start\">\n"
            "<div style=\"flex:1;text-align:center\">{0}SVG</div>{1}</div>\n"
            "<div style=\"flex:1;text-align:center\">{0}{2}</div><a href=\"{3}\"><img src=\"{3}\" style=\"{4}\" "
            "alt=\"{5}\"></a></div>\n"
            "</div><a href=\"{6}/pellum/{7}\" style=\"font-size:11px;color:#0f0\" "
            "onclick=\"return confirm('Regenerate animation?')\">\U0001F504 Re-render</a>",
            kHead, object, label, render, kThumb, title, base, stem);
      }
      break;
    }
  }
  const std::string check =
      print ? fmt::format(
                  "<label class=\"print-pick\" style=\"display:flex;align-items:center;justify-content:center;gap:5px;"
                  "font-size:11px;color:#0ff;margin-bottom:6px;cursor:pointer\"><input type=\"checkbox\" "
                  "class=\"print-check\" aria-label=\"Select {} for printing\"> <span>select for print</span></label>",
                  title)
            : std::string();
  return join_lines({
      fmt::format("<div class=\"gallery-card\" data-id=\"{}\" style=\"background:#1a1a1a;padding:10px;"
                  "border-radius:8px;text-align:center\">",
                  stem),
      check,
      preview,
      fmt::format("<div class=\"card-title\" style=\"font-size:12px;color:#0ff;margin-top:5px\">{}</div>", title),
      fmt::format("<div class=\"card-meta\" style=\"font-size:10px;color:#666\">{} \u00B7 {} \u00B7 {}</div>",
                  date_text(m.mtime), size_text(m.size), html_escape(m.ext)),
      "</div>",
  });
}

// metadata.rdfa as keys: split at the first "=", later lines win.
std::map<std::string, std::string, std::less<>> metadata_keys(const std::string& file) {
  // An unreadable file gives an empty map, so the callers' fallbacks apply. Lines without "=" are
  // skipped and nothing is trimmed: "a=b=c" stores "b=c" under "a", and spaces around the sign
  // stay part of the key or value.
  std::map<std::string, std::string, std::less<>> keys;
  auto text = qy::fs::read_file(file);
  if (!text) return keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    keys.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return keys;
}

// A key that is present with an empty value returns that empty value, not the fallback.
std::string key_or(const std::map<std::string, std::string, std::less<>>& keys, std::string_view key,
                   std::string_view fallback) {
  auto it = keys.find(key);
  return it == keys.end() ? std::string(fallback) : it->second;
}

// Each pill carries both filter values, so following one changes its own dimension and keeps the
// other. The current choice is shown by swapping the text and background colours.
std::string pill(std::string_view base, std::string_view t, std::string_view c, std::string_view value, bool current) {
  return fmt::format(
      "<a href=\"{}/gallery?time={}&amp;cat={}\" style=\"color:{};background:{};border-radius:4px;padding:2px 7px;"
      "font-size:11px;text-decoration:none\">{}</a> ",
      base, html_escape(t), html_escape(c), current ? "#000" : "#0ff", current ? "#0ff" : "#112", html_escape(value));
}

}  // namespace

std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::dec); }

bool is_gallery(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = qy::text::trim(line);
    if (line.starts_with("@gallery")) {
      if (line.size() == 8) return true;
      // The marker is 8 bytes long, so decoding starts right behind it. "@gallery cat=svg" counts,
      // "@gallery2" does not. The whole code point is decoded because the white space may be a
      // multi-byte character.
      std::size_t pos = 8;
      if (qy::text::is_unicode_space(qy::text::next_code_point(line, pos))) return true;
    }
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

Filter filters(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  std::string word;
  // An unknown value leaves the earlier choice alone: "cat=svg cat=pdf" ends as "svg". The match
  // is exact, so "cat=svg," with its comma is ignored too. The word is cleared either way, ready
  // for the next one.
  auto take = [&] {
    if (word.starts_with("time=") && known_time(std::string_view(word).substr(5))) f.time = word.substr(5);
    if (word.starts_with("cat=") && known_cat(std::string_view(word).substr(4))) f.cat = word.substr(4);
    word.clear();
  };
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = qy::text::next_code_point(text, pos);
    if (qy::text::is_unicode_space(cp)) {
      take();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  // The last word has no white space after it to trigger the check, so it is taken here; without
  // this a closing "time=week" would be lost.
  take();
  return f;
}

std::vector<std::string> media_cards_inner(std::string_view base, std::string_view time, std::string_view cat,
                                           bool print) {
  const std::string spool = handlers::spool_dir();
  const std::int64_t cutoff = cutoff_of(time);
  const auto renders = render_results(spool);
  const auto index = handlers::shared_index(spool);
  auto entries = qy::fs::list_dir(spool);
  if (!entries) return {};
  std::vector<Media> items;
  for (const auto& e : *entries) {
    std::string name = qy::text::utf8_lossy(e.name);
    // Splitting at the last dot keeps earlier ones in the stem: "a.b.png" has stem "a.b" and
    // extension "png". Names without a dot are skipped.
    auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = qy::text::ascii_lower(std::string_view(name).substr(dot + 1));
    auto c = category_of(ext);
    if (!c) continue;
    // Comes before the index lookup and the stat call, so files of other categories cost neither.
    // A category word that names no category drops each file here.
    if (cat != "all" && cat != category_word(*c)) continue;
    Media m;
    m.stem = name.substr(0, dot);
    m.ext = ext;
    m.cat = *c;
    // The index may be absent, in which case the stem serves as the title.
    const model::PasteIndex* rec = index ? index->find(m.stem) : nullptr;
    m.title = rec ? rec->title : m.stem;
    struct stat st{};
    // Uses the raw directory name, because the UTF-8 repaired copy may no longer name the file on
    // disk. If stat fails, the file keeps size 0 and time 0: it stays under "all" but falls before
    // the cutoff of the shorter windows.
    if (::stat((spool + "/" + e.name).c_str(), &st) == 0) {
      m.size = static_cast<std::uint64_t>(st.st_size);
      m.mtime = st.st_mtim.tv_sec;
    }
    if (m.mtime < cutoff) continue;
    if (auto r = renders.find(m.stem); r != renders.end()) m.render = r->second;
    items.push_back(std::move(m));
  }
  // The stable sort keeps files with equal times in listing order.
  std::stable_sort(items.begin(), items.end(), [](const Media& a, const Media& b) { return a.mtime > b.mtime; });
  std::vector<std::string> cards;
  cards.reserve(items.size());
  for (const auto& m : items) cards.push_back(media_card(m, base, print));
  return cards;
}

std::vector<std::string> nft_cards(std::string_view base) {
  const std::string root = handlers::nft_dir();
  auto entries = qy::fs::list_dir(root);
  if (!entries) return {};
  const std::string site = html_escape(handlers::QidSites::from_env().wikidata_site);
  std::vector<std::string> cards;
  for (const auto& e : *entries) {
    const std::string folder = root + "/" + e.name;
    // The error_code overloads report failure as false instead of throwing, so an entry that can't
    // be examined is passed over, or shown with the placeholder picture, and the rest of the
    // listing still appears.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    const std::string qid = html_escape(qy::text::utf8_lossy(e.name));
    const auto keys = metadata_keys(folder + "/metadata.rdfa");
    const std::string name = html_escape(key_or(keys, "name", qy::text::utf8_lossy(e.name)));
    std::string picture;
    if (std::filesystem::exists(folder + "/source.jpg", ec)) {
      picture = fmt::format(
          "<a href=\"{0}/pad/?carrier={0}/gallery/img/{1}\" title=\"Open in vUNSt Pad\"><img src=\"{0}/gallery/img/{1}\" "
          "loading=\"lazy\" decoding=\"async\" style=\"{2}\" alt=\"{3}\"></a>",
          base, qid, kThumb, name);
    } else {
      picture =
          "<div style=\"width:200px;height:150px;background:#222;display:flex;align-items:center;"
          "justify-content:center;border-radius:4px\">\U0001F5BC\uFE0F</div>";
    }
    std::string links;
    // A missing CID and an empty one are treated alike: no link is written. Each link brings its
    // own "|", so the line needs no separator logic.
    if (auto nft = key_or(keys, "ipfs_nft_cid", ""); !nft.empty())
      links += fmt::format("| <a href=\"{}/ipfs/{}\">NFT</a>", base, html_escape(nft));
    if (auto dir = key_or(keys, "ipfs_dir_cid", ""); !dir.empty())
      links += fmt::format("| <a href=\"{}/ipfs/{}\">IPFS Dir</a>", base, html_escape(dir));
    // The writers store hex digits; a hand-made witness is cut at a
    // character start.
    const std::string witness = key_or(keys, "witness", "");
    cards.push_back(join_lines({
        "<div style=\"background:#1a1a1a;padding:15px;border-radius:8px;display:flex;gap:15px;align-items:start\">",
        picture,
        "<div>",
        fmt::format("<h3 style=\"color:#0ff;margin:0\"><a href=\"{}/ipfs/{}\">{}</a></h3>", base,
                    html_escape(key_or(keys, "ipfs_html_cid", "")), name),
        fmt::format("<p style=\"color:#999;margin:5px 0\">{}</p>", html_escape(key_or(keys, "description", ""))),
        "<p style=\"font-size:12px;color:#666\">",
        fmt::format("<a href=\"{}/wiki/{}\">{}</a>", site, qid, qid),
        links,
        "</p>",
        fmt::format("<code style=\"font-size:10px;color:#555\">{}</code>",
                    html_escape(qy::text::cut_bytes(witness, 16))),
        "</div></div>",
    }));
  }
  return cards;
}

// The heading counts the full list while the grid stops at 8: with 11 cards it says 11 and the
// last line says 3 more. title and base are inserted unescaped, so callers pass fixed or prepared
// text.
std::string cards_section(std::string_view title, const std::vector<std::string>& cards, std::string_view base) {
  if (cards.empty()) return "";
  std::string out = fmt::format(
      "<h4 style=\"color:#0ff;margin:12px 0 6px 0\">{} ({})</h4><div style=\"display:grid;grid-template-columns:"
      "repeat(auto-fill,minmax(200px,1fr));gap:10px\">{}</div>",
      title, cards.size(), join(cards, 8, "\n"));
  if (cards.size() > 8)
    out += fmt::format(
        "<div style=\"color:#999;font-size:11px;margin-top:6px\">\u2026 {} more at <a href=\"{}/gallery\" "
        "style=\"color:#0ff\">/gallery</a></div>",
        cards.size() - 8, base);
  return out;
}

Tile render_tile(std::string_view paste_id, std::string_view base_path, std::string_view text) {
  // Slashes go first, then escaping, and this one value is passed to the card, pill and section
  // helpers. Escaping it again further down would turn "&amp;" into "&amp;amp;".
  const std::string base = html_escape(cards_forge::without_trailing_slashes(base_path));
  const std::string id = html_escape(paste_id);
  const Filter f = filters(text);
  const auto nft = nft_cards(base);
  const auto media = media_cards_inner(base, f.time, f.cat, false);

  std::string time_pills, type_pills;
  // Time pills vary the time and keep the paste's category; type pills do the reverse.
  for (std::string_view t : {"all", "today", "week", "month"}) time_pills += pill(base, t, f.cat, t, t == f.time);
  for (std::string_view c : {"all", "svg", "image", "gif", "video"}) type_pills += pill(base, f.time, c, c, c == f.cat);
  const std::string time = html_escape(f.time), cat = html_escape(f.cat);

  std::string body = cards_section("\U0001F3DB\uFE0F NFT enrichments", nft, base) +
                     cards_section("\U0001F4C1 Media uploads", media, base);
  // Since collectibles ignore the filter, this hint shows only when there are none of them and no
  // media passes either.
  if (nft.empty() && media.empty())
    body += fmt::format(
        "<div style=\"color:#999;font-size:12px\">Nothing matches <code>time={} cat={}</code> \u2014 try <a "
        "href=\"{}/gallery\" style=\"color:#0ff\">the unfiltered page</a>.</div>",
        time, cat, base);

  Tile tile;
  tile.filter = f;
  // The counts cover the full lists, not just the 8 cards drawn in each section.
  tile.nft_count = nft.size();
  tile.media_count = media.size();
  tile.html = fmt::format(
      "<div class=\"gallery-tile\" data-paste=\"{0}\" style=\"background:#111;border:1px solid #0ff;border-radius:8px;"
      "padding:15px;margin:15px 0\"><h3 style=\"color:#0ff;margin:0 0 4px 0\">\U0001F5BC\uFE0F Gallery</h3><div "
      "style=\"color:#888;font-size:12px;margin-bottom:8px\">time: <code>{1}</code> \u00B7 type: <code>{2}</code> "
      "\u2014 write <code>@gallery cat=svg time=week</code> in a paste to change this</div><div "
      "style=\"margin-bottom:10px\">{3}</div><div style=\"margin-bottom:10px\">{4}</div>{5}<div "
      "style=\"margin-top:10px\"><a href=\"{6}/gallery?time={1}&amp;cat={2}\" style=\"color:#0ff;font-size:12px\">Open "
      "the full gallery \u2192</a></div></div>",
      id, time, cat, time_pills, type_pills, body, base);
  return tile;
}

}  // namespace quillory::gallery_cards
