/*
 * Renders whole pastes as HTML, from Markdown for the wiki view and from org text for the org
 * view. Both renderers walk the lines once and keep the same state: the list still open, the rows
 * of a table, the lines of a paragraph, and whether a code block is running. A line that starts a
 * new block first writes out what is pending, so the output keeps the order of the text. Text
 * inside a line goes through inline_markup, while lines of code are only escaped.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "lib/text/text.hpp"
#include "server/modes/views/modes.hpp"

namespace quillory::modes {

namespace {

// Counts matches that do not overlap. The needle must not be empty: the search would then never
// move forward.
std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// Leaves both elements open; the caller has to write "</code></pre>" when the block ends.
std::string code_open(std::string_view language) {
  if (language.empty()) return "<pre class=\"code\"><code>";
  return fmt::format("<pre class=\"code\"><code class=\"lang-{}\">", e(language));
}

}  // namespace

// The tests run from the strongest to the weakest: code fences, table rows, blank lines, headings,
// rules, quotes, list items. Whatever matches none of them is paragraph text.
std::string markdown(std::string_view text, const TitleMap& titles, std::string_view base) {
  std::string out = "<div class=\"md\">";
  std::string open_list;
  std::vector<std::string> table, paragraph;
  bool fence = false;
  for (std::string_view line : lines_of(text)) {
    std::string_view t = qy::text::trim(line);
    std::size_t n = t.size();
    // Tested before the fence state, as the same marker opens and closes. Inside a block, any line
    // starting with "```" ends it, whatever follows.
    if (n >= 3 && t.starts_with("```")) {
      if (fence) {
        out += "</code></pre>";
        fence = false;
      } else {
        flush_paragraph(out, paragraph);
        close_list(out, open_list);
        out += code_open(qy::text::trim(t.substr(3)));
        fence = true;
      }
      continue;
    }
    if (fence) {
      // The untrimmed line is written, so the indentation of the code survives.
      out += e(line) + "\n";
      continue;
    }
    if (t.starts_with("|")) {
      flush_paragraph(out, paragraph);
      close_list(out, open_list);
      // Rows are held back until the run of "|" lines ends, since table_html needs them together
      // to choose the header.
      table.emplace_back(t);
      continue;
    }
    // The line at hand is no table row, so a pending table ends here and must be written before
    // anything this line produces.
    flush_table(out, table, titles, base);
    if (n == 0) {
      flush_paragraph(out, paragraph);
      close_list(out, open_list);
      continue;
    }
    std::size_t k = 0;
    while (k < n && t[k] == '#') ++k;
    // No space is needed after the marks: "#Title" is a heading of level 1. Seven or more marks,
    // or marks with nothing after them, are left to the tests below.
    if (k >= 1 && k <= 6 && !qy::text::trim_start(t.substr(k)).empty()) {
      flush_paragraph(out, paragraph);
      close_list(out, open_list);
      out += fmt::format("<h{}>{}</h{}>", k, inline_markup(qy::text::trim_start(t.substr(k)), titles, base), k);
      continue;
    }
    if (n != 1) {
      if (t == "---" || t == "***") {
        flush_paragraph(out, paragraph);
        close_list(out, open_list);
        out += "<hr>";
        continue;
      }
      if (t.starts_with("> ")) {
        flush_paragraph(out, paragraph);
        close_list(out, open_list);
        out += "<blockquote>" + inline_markup(t.substr(2), titles, base) + "</blockquote>";
        continue;
      }
      if (t.starts_with("- ") || t.starts_with("* ")) {
        flush_paragraph(out, paragraph);
        // Neighbouring items of one kind share a list; a change from numbers to bullets closes the
        // old list and opens a new one.
        if (open_list != "ul") {
          close_list(out, open_list);
          out += "<ul>";
          open_list = "ul";
        }
        std::string_view item = t.substr(2);
        std::string content;
        // Six characters go when a box is present, two for "- " and four for "[ ] ": "- [ ] buy
        // milk" shows the empty box and "buy milk". As the line is trimmed, "- [ ]" without text
        // keeps its brackets.
        if (item.size() >= 4 && item.starts_with("[ ] "))
          content = "\u2610 " + inline_markup(t.substr(6), titles, base);
        else if (item.size() >= 4 && (item.starts_with("[x] ") || item.starts_with("[X] ")))
          content = "\u2611 " + inline_markup(t.substr(6), titles, base);
        else
          content = inline_markup(item, titles, base);
        out += "<li>" + content + "</li>";
        continue;
      }
    }
    if (auto rest = ordered_item(t)) {
      flush_paragraph(out, paragraph);
      if (open_list != "ol") {
        close_list(out, open_list);
        out += "<ol>";
        open_list = "ol";
      }
      out += "<li>" + inline_markup(*rest, titles, base) + "</li>";
      continue;
    }
    // Neighbouring text lines gather here and later form one paragraph, with a line break between
    // them.
    paragraph.push_back(inline_markup(t, titles, base));
  }
  // A fence that is still open at the end of the text is closed here, so the code elements do not
  // swallow the rest of the page.
  if (fence) out += "</code></pre>";
  flush_table(out, table, titles, base);
  flush_paragraph(out, paragraph);
  close_list(out, open_list);
  out += "</div>";
  return out;
}

// The figures are taken by counting class attributes in the finished HTML. They count links, not
// pages: two links to one page add two. The class strings must match those page_link writes.
std::string wiki_body(std::string_view text, const TitleMap& titles, std::string_view base) {
  std::string html = markdown(text, titles, base);
  std::size_t linked = count_of(html, "class=\"wikilink\"");
  std::size_t missing = count_of(html, "class=\"m-missing\"");
  return html + fmt::format("<div class=\"wiki-stat\">{} linked page(s) \u00B7 {} missing. Incoming links are not computed; "
                            "<a href=\"{}/browse?q=\">browse</a> searches every paste for a mention.</div>",
                            linked, missing, e(base));
}

std::string org_inline(std::string_view text, const TitleMap& titles, std::string_view base) {
  std::string_view t = qy::text::trim(text);
  std::string out;
  struct Badge {
    std::string_view keyword, cls;
  };
  for (const Badge& b : {Badge{"TODO ", "org-todo"}, Badge{"DONE ", "org-done"}, Badge{"WAITING ", "org-todo"},
                         Badge{"CANCELLED ", "org-done"}}) {
    if (t.starts_with(b.keyword)) {
      out += fmt::format("<span class=\"{}\">{}</span> ", b.cls, b.keyword.substr(0, b.keyword.size() - 1));
      t = qy::text::trim_start(t.substr(b.keyword.size()));
      break;
    }
  }
  // The size test covers both the reads of t[2] and t[3] and the substr(5) below. The cast is
  // needed because std::isalpha is undefined for negative char values.
  if (t.size() > 4 && t.starts_with("[#") && std::isalpha(static_cast<unsigned char>(t[2])) && t[3] == ']') {
    out += fmt::format("<span class=\"org-prio\">#{}</span> ", t[2]);
    t = qy::text::trim_start(t.substr(5));
  }
  out += inline_markup(t, titles, base);
  return out;
}

// Works like markdown, with org's own markers. Keywords are matched on a lower-cased copy of the
// line, while the output is taken from the original.
std::string org_body(std::string_view text, const TitleMap& titles, std::string_view base) {
  std::string out = "<div class=\"org\">";
  std::string open_list;
  std::vector<std::string> table, paragraph;
  bool src = false, drawer = false;
  for (std::string_view line : lines_of(text)) {
    std::string_view t = qy::text::trim(line);
    std::string lower = qy::text::ascii_lower(t);
    std::size_t n = t.size();
    if ((n >= 11 && lower.starts_with("#+begin_src")) || (n >= 15 && lower.starts_with("#+begin_example"))) {
      flush_paragraph(out, paragraph);
      close_list(out, open_list);
      // The second word, split at white space.
      std::string_view rest = t;
      // Skips the directive, then takes the next word: "#+begin_src cpp :results none" gives
      // "cpp". An example block without a second word gives an empty language and so no class.
      std::size_t ws = 0;
      while (ws < rest.size() && !qy::text::is_ascii_space(rest[ws])) ++ws;
      std::string_view lang = qy::text::trim_start(rest.substr(ws));
      std::size_t end = 0;
      while (end < lang.size() && !qy::text::is_ascii_space(lang[end])) ++end;
      lang = qy::text::trim(lang.substr(0, end));
      out += code_open(lang);
      src = true;
      continue;
    }
    // Has to come before the src test, which would otherwise print the end marker as code and
    // never leave the block.
    if ((n >= 9 && lower.starts_with("#+end_src")) || (n >= 13 && lower.starts_with("#+end_example"))) {
      out += "</code></pre>";
      src = false;
      continue;
    }
    if (src) {
      out += e(line) + "\n";
      continue;
    }
    if (t.starts_with("|")) {
      flush_paragraph(out, paragraph);
      close_list(out, open_list);
      table.emplace_back(t);
      continue;
    }
    flush_table(out, table, titles, base);
    // A property drawer prints nothing: the opening line, the entries and the closing ":END:" are
    // all skipped.
    if (n >= 12 && lower.starts_with(":properties:")) {
      drawer = true;
      continue;
    }
    if (drawer) {
      if (lower == ":end:") drawer = false;
      continue;
    }
    if (n == 0) {
      flush_paragraph(out, paragraph);
      close_list(out, open_list);
      continue;
    }
    if (n >= 2 && t.starts_with("#+")) {
      // The paragraph is flushed before each quote tag, so text before the quote stays outside it
      // and quoted text stays inside. Other "#+" lines, such as "#+TITLE:", print nothing.
      if (lower.starts_with("#+begin_quote")) {
        flush_paragraph(out, paragraph);
        out += "<blockquote>";
      } else if (lower.starts_with("#+end_quote")) {
        flush_paragraph(out, paragraph);
        out += "</blockquote>";
      }
      continue;
    }
    std::size_t k = 0;
    while (k < n && t[k] == '*') ++k;
    if (k >= 1 && !qy::text::trim_start(t.substr(k)).empty()) {
      flush_paragraph(out, paragraph);
      close_list(out, open_list);
      // Headings start one level down and stop at 6: "*" gives h2, "**" gives h3, and five or more
      // stars give h6.
      std::size_t level = std::min<std::size_t>(k + 1, 6);
      out += fmt::format("<h{}>{}</h{}>", level, org_inline(qy::text::trim_start(t.substr(k)), titles, base), level);
      continue;
    }
    // "* " is no bullet here, unlike in Markdown; the heading test above has already taken it.
    if (n >= 2 && (t.starts_with("- ") || t.starts_with("+ "))) {
      flush_paragraph(out, paragraph);
      if (open_list != "ul") {
        close_list(out, open_list);
        out += "<ul>";
        open_list = "ul";
      }
      std::string_view item = t.substr(2);
      std::string_view lead = qy::text::trim_start(item);
      std::string content;
      struct Box {
        std::string_view box, glyph;
      };
      bool boxed = false;
      // The box is looked for after leading blanks, and its three characters are replaced by the
      // glyph: "- [X] paid" gives the ticked box and "paid". An item without a box keeps its text
      // as it is.
      for (const Box& b : {Box{"[/]", "\u25D0"}, Box{"[X]", "\u2611"}, Box{"[-]", "\u2611"}, Box{"[ ]", "\u2610"}}) {
        if (lead.starts_with(b.box)) {
          content = std::string(b.glyph) + " " + inline_markup(qy::text::trim_start(lead.substr(3)), titles, base);
          boxed = true;
          break;
        }
      }
      if (!boxed) content = inline_markup(item, titles, base);
      out += "<li>" + content + "</li>";
      continue;
    }
    if (auto rest = ordered_item(t)) {
      flush_paragraph(out, paragraph);
      if (open_list != "ol") {
        close_list(out, open_list);
        out += "<ol>";
        open_list = "ol";
      }
      out += "<li>" + org_inline(*rest, titles, base) + "</li>";
      continue;
    }
    if (n >= 5 && t.starts_with("-----")) {
      flush_paragraph(out, paragraph);
      close_list(out, open_list);
      out += "<hr>";
      continue;
    }
    paragraph.push_back(org_inline(t, titles, base));
  }
  // Closes a source block that the text left open, before the pending table, paragraph and list
  // are written.
  if (src) out += "</code></pre>";
  flush_table(out, table, titles, base);
  flush_paragraph(out, paragraph);
  close_list(out, open_list);
  out += "</div>";
  return out;
}

}  // namespace quillory::modes
