/*
 * Turns a Markdown-like paste into an HTML wiki card. sections escapes the whole text first, then
 * walks it line by line, gathering body lines until a heading, a fence or the end of the text
 * closes the section. render numbers the resulting sections and wraps them in markup. Because
 * escaping happens once, ahead of the split, later steps insert headings and bodies as they are.
 */
#include "tessoran/tiles/wiki.hpp"

#include <optional>

#include "lib/text/text.hpp"
#include "tessoran/ipfs_node/esc.hpp"

namespace tessoran::tiles::wiki {
namespace {

bool heading_line(std::string_view t) {
  return (t.size() >= 2 && t.starts_with("# ")) || (t.size() >= 3 && t.starts_with("## ")) ||
         (t.size() >= 4 && t.starts_with("### "));
}

// The words after the first, joined by single spaces.
std::string heading_words(std::string_view t) {
  std::string out;
  std::size_t pos = 0, word = 0;
  bool in_word = false, first = true;
  // Ends the word running up to `end`, if one is open. The first word is the heading marker and is
  // dropped, so "##  Build   steps" gives "Build steps".
  auto flush = [&](std::size_t end) {
    if (!in_word) return;
    in_word = false;
    if (first) {
      first = false;
      return;
    }
    if (!out.empty()) out += ' ';
    out += t.substr(word, end - word);
  };
  while (pos < t.size()) {
    std::size_t at = pos;
    char32_t cp = qy::text::next_code_point(t, pos);
    if (qy::text::is_unicode_space(cp)) {
      flush(at);
    } else if (!in_word) {
      in_word = true;
      word = at;
    }
  }
  flush(t.size());
  return out;
}

}  // namespace

const Identity kIdentity{
    "wiki",
    "Wiki tile — posts code to wiki pages and evaluates it safely via delegates (pipelight pipeline, provenor, "
    "snix-eval, doredorev, pelmor). No shell-out.",
    "is_wiki", {}};

Section::Section(std::string_view h, std::string_view b)
    : heading(qy::text::trim(h)), body(qy::text::trim(b)) {}

std::string html_escape(std::string_view s) { return ipfs_node::esc(s); }

std::vector<Section> sections(std::string_view raw) {
  // The pending views point into this string, so it has to outlive the last close.
  const std::string text = html_escape(raw);
  std::vector<Section> out;
  std::vector<std::string_view> pending;
  std::optional<std::string> heading;
  bool in_code = false;
  auto close = [&] {
    // With no open heading the gathered lines stay in pending and lead the body of the next
    // section that closes.
    if (!heading || (pending.empty() && heading->empty())) return;
    std::string body;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i) body += '\n';
      body += pending[i];
    }
    out.emplace_back(*heading, body);
    pending.clear();
  };
  for (std::string_view line : qy::text::split_lines(text)) {
    std::string_view t = qy::text::trim(line);
    if (t.starts_with("```")) {
      in_code = !in_code;
      close();
      heading.reset();
    } else if (!in_code && heading_line(t)) {
      close();
      heading = heading_words(t);
    } else {
      pending.push_back(line);
      // The newline is an entry of its own and the join adds one on either side, so lines a and b
      // end up three newlines apart; Section trims the trailing ones.
      pending.push_back("\n");
    }
  }
  close();
  return out;
}

bool WikiTile::detect(std::string_view text) const { return text.find("```") != std::string_view::npos; }

std::optional<std::string> WikiTile::render(const TileInput& input) const {
  const std::vector<Section> list = sections(input.text);
  // A fence without any heading satisfies detect yet leaves no section, hence no fragment.
  if (list.empty()) return std::nullopt;
  std::string out =
      "<div class=\"wiki-tile\" style=\"background:#fff;border:1px solid #ccc;border-radius:6px;padding:15px;"
      "margin:15px 0;font-family:monospace\"><h3 style=\"color:#ffd700;margin:0 0 10px 0\">📖 Wiki Page</h3>\n";
  std::size_t n = 0;
  for (const Section& s : list) {
    out += "<div class=\"section\" style=\"margin-bottom:15px;padding-bottom:10px;border-bottom:1px solid #eee\">"
           "<h4 style=\"color:#333;margin:0 0 6px 0\">" +
           std::to_string(++n) + ". " + s.heading + "</h4>\n";
    out += "<div style=\"background:#f8f8f8;padding:8px;border-radius:4px;white-space:pre-wrap;overflow:auto\">" +
           s.body + "\n</div>\n</div>\n";
  }
  out += "</div>";
  return out;
}

}  // namespace tessoran::tiles::wiki
