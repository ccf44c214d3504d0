/*
 * Turns one line of paste text into HTML and supplies the block pieces that the Markdown and org
 * renderers share. inline_markup escapes the text first, sets code spans aside behind
 * placeholders, makes links, adds emphasis outside the tags, and puts the code spans back. That
 * order matters, since each step relies on what the one before it left in the string. The table,
 * list and paragraph helpers work on buffers owned by the renderer and clear them once written.
 */
#include <fmt/format.h>

#include "lib/text/text.hpp"
#include "server/modes/views/modes.hpp"

namespace quillory::modes {

namespace {

// The index stands between two \x01 bytes, so that span 1 cannot be mistaken for the start of span
// 12.
std::string placeholder(std::size_t k) { return "\x01" + std::to_string(k) + "\x01"; }

// inner comes from text that is already escaped, so the label goes into the markup as it stands.
// With "][" the target is on the left and the label on the right; without it, the same text serves
// as both.
std::string page_link(std::string_view inner, const TitleMap& titles, std::string_view base) {
  std::string_view target = inner, label = inner;
  if (std::size_t sep = inner.find("]["); sep != std::string_view::npos) {
    target = inner.substr(0, sep);
    label = inner.substr(sep + 2);
  }
  if (target.starts_with("http://") || target.starts_with("https://"))
    return fmt::format("<a href=\"{}\">{}</a>", target, label);
  std::string_view key = qy::text::trim(target);
  // The target is reduced to a bare title: "file:Notes.org" becomes "Notes" and is looked up as
  // "notes".
  if (key.starts_with("file:")) key.remove_prefix(5);
  if (key.ends_with(".org")) key.remove_suffix(4);
  if (key.ends_with(".md")) key.remove_suffix(3);
  auto hit = titles.find(qy::text::ascii_lower(key));
  if (hit != titles.end())
    return fmt::format("<a class=\"wikilink\" href=\"{}/paste/{}?mode=wiki\">{}</a>", e(base), e(hit->second), label);
  return fmt::format("<span class=\"m-missing\" title=\"no paste titled {}\">{}</span>", e(target), label);
}

// Replaces every "[[…]]". A replacement resumes after its own markup (the
// text before it holds no "[["), unless the markup itself carries "[[": one
// long line of links then costs one pass, not one pass per link. Markup is
// read again only a few times and while the line stays within a few times
// its size: nested brackets ("[[[[…]]]]") double the text at each level.
std::string page_links(std::string s, const TitleMap& titles, std::string_view base) {
  constexpr int kMostRereads = 4;
  // For a line of 100 bytes the limit is 2 * 100 + 4096 = 4296 bytes, counting the output so far,
  // the new markup and the unread rest.
  const std::size_t most = 2 * s.size() + 4096;
  int rereads = 0;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t open = s.find("[[", pos);
    if (open == std::string::npos) break;
    std::size_t close = s.find("]]", open + 2);
    if (close == std::string::npos) break;
    std::string markup = page_link(std::string_view(s).substr(open + 2, close - open - 2), titles, base);
    out.append(s, pos, open - pos);
    // In "[[[[a]]]]" the first "]]" closes the outer "[[", so the inner text is "[[a" and the
    // markup still holds an opening. It is put in front of the rest and read again; once a limit
    // is hit, it is written out as it is.
    if (markup.find("[[") != std::string::npos && rereads < kMostRereads &&
        out.size() + markup.size() + (s.size() - close - 2) <= most) {
      ++rereads;
      s = markup + s.substr(close + 2);
      pos = 0;
      continue;
    }
    out += markup;
    pos = close + 2;
  }
  out.append(s, pos);
  return out;
}

// Wraps the text between two markers in the element. A marker with no partner, or directly
// followed by another, is kept as text, so no empty element is made.
std::string emphasis_pass(std::string_view text, std::string_view marker, std::string_view element) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(marker, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    std::size_t next = text.find(marker, at + marker.size());
    if (next == std::string_view::npos || next == at + marker.size()) {
      out.append(marker);
      pos = at + marker.size();
      continue;
    }
    out += fmt::format("<{}>{}</{}>", element, text.substr(at + marker.size(), next - at - marker.size()), element);
    pos = next + marker.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string emphasise_text(std::string_view text) {
  // The double marker has to go first; otherwise the single-star pass would use up the stars of
  // "**a**".
  return emphasis_pass(emphasis_pass(text, "**", "strong"), "*", "em");
}

std::string inline_markup(std::string_view text, const TitleMap& titles, std::string_view base) {
  std::string esc = e(text);
  // A \x01 from the paste could pair up with one of ours and hand std::stoul something that is not
  // a number, which throws. The flag selects the slower restore for that case.
  bool had_placeholder_byte = esc.find('\x01') != std::string::npos;

  // Code spans leave the text while links and emphasis are made.
  std::vector<std::string> spans;
  std::string s;
  std::size_t pos = 0;
  while (true) {
    std::size_t tick = esc.find('`', pos);
    if (tick == std::string::npos) break;
    std::size_t end = esc.find('`', tick + 1);
    // A backtick without a partner stays in the text as a plain character.
    if (end == std::string::npos) break;
    s.append(esc, pos, tick - pos);
    s += placeholder(spans.size());
    spans.push_back("<code>" + esc.substr(tick + 1, end - tick - 1) + "</code>");
    pos = end + 1;
  }
  s.append(esc, pos);

  s = page_links(std::move(s), titles, base);

  // Emphasis only outside the tags made above.
  std::string out, run;
  bool in_tag = false;
  // The text is escaped, so a '<' here starts a tag made by page_links, and attributes such as an
  // href with '*' pass through untouched. Each run between tags is handled alone: stars round a
  // link stay stars, while stars round a code span work, as its placeholder is plain text.
  for (char c : s) {
    if (c == '<') {
      out += emphasise_text(run);
      run.clear();
      out += '<';
      in_tag = true;
    } else if (c == '>') {
      out += '>';
      in_tag = false;
    } else if (in_tag) {
      out += c;
    } else {
      run += c;
    }
  }
  out += emphasise_text(run);

  if (spans.empty()) return out;
  if (!had_placeholder_byte) {
    // One pass: every "\x01digits\x01" is a placeholder made above.
    std::string restored;
    std::size_t p = 0;
    while (true) {
      std::size_t a = out.find('\x01', p);
      if (a == std::string::npos) break;
      std::size_t b = out.find('\x01', a + 1);
      if (b == std::string::npos) break;
      std::size_t k = std::stoul(out.substr(a + 1, b - a - 1));
      restored.append(out, p, a - p);
      restored += spans[k];
      p = b + 1;
    }
    restored.append(out, p);
    return restored;
  }
  // The paste held the placeholder byte itself: replace in order, k by k,
  // as text that looks like a placeholder is replaced as well.
  for (std::size_t k = 0; k < spans.size(); ++k) {
    std::string ph = placeholder(k);
    std::string next;
    std::size_t p = 0;
    while (true) {
      std::size_t a = out.find(ph, p);
      if (a == std::string::npos) break;
      next.append(out, p, a - p);
      next += spans[k];
      p = a + ph.size();
    }
    next.append(out, p);
    out = std::move(next);
  }
  return out;
}

// The first row that is not a separator becomes the header, with th cells; the rows after it use
// td. Separator rows print nothing and do not count as the header.
std::string table_html(const std::vector<std::string>& rows, const TitleMap& titles, std::string_view base) {
  std::string out = "<table class=\"tbl\">";
  std::string_view cell = "th";
  for (const std::string& row : rows) {
    std::string_view t = qy::text::trim(row);
    while (!t.empty() && t.front() == '|') t.remove_prefix(1);
    while (!t.empty() && t.back() == '|') t.remove_suffix(1);
    // Bars at both ends are gone by now, so "| a | b |" gives the two cells "a" and "b". A row of
    // bars only gives one empty cell.
    std::vector<std::string_view> cells;
    std::size_t pos = 0;
    while (true) {
      std::size_t bar = t.find('|', pos);
      cells.push_back(qy::text::trim(t.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos)));
      if (bar == std::string_view::npos) break;
      pos = bar + 1;
    }
    // A separator has only '-' and ':' in its cells, and none of them empty: "|---|:-:|" is one,
    // "|---||---|" is not.
    bool separator = true;
    for (auto c : cells)
      if (c.empty() || c.find_first_not_of("-:") != std::string_view::npos) separator = false;
    if (separator) continue;
    out += "<tr>";
    for (auto c : cells) out += fmt::format("<{}>{}</{}>", cell, inline_markup(c, titles, base), cell);
    out += "</tr>";
    cell = "td";
  }
  out += "</table>";
  return out;
}

// Accepts digits, then '.' or ')', then a space: "12. milk" gives "milk". The number is dropped,
// so the browser numbers the list from 1.
std::optional<std::string> ordered_item(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // Makes sure that line[i + 1] exists before it is read; "12." alone is no item.
  if (i == 0 || i + 1 >= line.size()) return std::nullopt;
  if ((line[i] != '.' && line[i] != ')') || line[i + 1] != ' ') return std::nullopt;
  return std::string(qy::text::trim_start(line.substr(i + 2)));
}

// The collected lines are finished HTML, so they are joined without further escaping. Calling this
// with nothing collected writes nothing, which lets renderers call it before every block.
void flush_paragraph(std::string& out, std::vector<std::string>& paragraph) {
  if (paragraph.empty()) return;
  out += "<p>" + qy::text::join(paragraph, "<br>") + "</p>";
  paragraph.clear();
}

void flush_table(std::string& out, std::vector<std::string>& table, const TitleMap& titles, std::string_view base) {
  if (table.empty()) return;
  out += table_html(table, titles, base);
  table.clear();
}

// open_list is empty, "ol" or "ul", and names the list element still open in the output.
void close_list(std::string& out, std::string& open_list) {
  if (open_list.empty()) return;
  out += open_list == "ol" ? "</ol>" : "</ul>";
  open_list.clear();
}

}  // namespace quillory::modes
