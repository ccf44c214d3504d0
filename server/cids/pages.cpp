/*
 * Builds the HTML box that lists the CIDs a paste mentions, from a finished Resolution and without
 * any look-up of its own. Each reference becomes one table row, gathered in a string that the
 * closing format call sets into the style block, heading and table. Text from the resolution is
 * escaped just before it enters the markup.
 */
#include "server/cids/pages.hpp"

#include <fmt/format.h>

#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace quillory::cid_collection {

// render_refs cuts the raw CID and escapes the result; the other order could split an entity.
std::string short_cid(std::string_view cid) { return std::string(qy::text::cut_chars(cid, 16)); }

std::string render_refs(const Resolution& r, std::string_view base) {
  if (r.refs.empty()) return {};
  using qy::text::html_escape;
  const std::string b = html_escape(base);
  std::string rows;
  for (const auto& ref : r.refs) {
    const std::string cid = html_escape(ref.cid);
    // An absent title and one of white space alone both end up empty here and show as
    // "(untitled)".
    std::string title(ref.title ? qy::text::trim(*ref.title) : std::string_view());
    if (title.empty()) title = "(untitled)";
    // Only the paste link carries the base prefix; the /ipfs/ links start at the host's root.
    const std::string paste =
        ref.paste_id ? fmt::format("<a href=\"{}/paste/{}\">{}</a>", b, html_escape(*ref.paste_id), html_escape(title))
                     : fmt::format("<span class=\"missing\">no paste yet</span> <a href=\"/ipfs/{}\">block</a>", cid);
    const std::string block =
        ref.available ? "<span class=\"ok\">✓ local</span>" : "<span class=\"miss\">✗ missing</span>";
    rows += fmt::format("<tr><td class=\"cid\"><a href=\"/ipfs/{0}\" title=\"{0}\">{1}…</a></td><td>{2}</td><td>{3}</td></tr>",
                        cid, html_escape(short_cid(ref.cid)), paste, block);
  }
  // Doubled braces are literal braces to fmt; a single one in the CSS would be read as a
  // placeholder.
  return fmt::format(
      "<style>\n"
      ".cid-refs{{margin:15px 0;border:1px solid #0f0;background:#101010}}\n"
      ".cid-refs table{{width:100%;border-collapse:collapse;font-size:12px}}\n"
      ".cid-refs td{{padding:4px 8px;border-bottom:1px solid #123}}\n"
      ".cid-refs .cid a{{color:#0ff}}\n"
      ".cid-refs .ok{{color:#0f0}}\n"
      ".cid-refs .miss{{color:#f55}}\n"
      "</style>\n"
      "<div class=\"cid-refs\">\n"
      "<h3>🔗 Referenced pastes ({} CIDs, {} linked, {} local)</h3>\n"
      "<table>{}</table>\n{}"
      "</div>",
      r.refs.size(), r.linked, r.available, rows,
      r.truncated ? fmt::format("<p class=\"truncated\">only the first {} CIDs the paste names are listed</p>\n",
                                r.refs.size())
                  : std::string());
}

}  // namespace quillory::cid_collection
