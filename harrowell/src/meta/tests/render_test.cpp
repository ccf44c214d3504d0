// The README renderer: each row's HTML is written out by hand.
#include "harrowell/src/meta/render.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using harrowell::meta::md_to_html;

// Expected opening of a fence with no language word. The line feed after the code tag is part of
// the output, so rows go straight on with the first code line.
const std::string kPre =
    "<pre data-lang=\"\" style=\"background:#12121f;border:1px solid #26263a;border-radius:4px;padding:8px;"
    "overflow:auto\"><code>\n";
// The same opening with "sh" after the fence; only data-lang differs.
const std::string kPreSh =
    "<pre data-lang=\"sh\" style=\"background:#12121f;border:1px solid #26263a;border-radius:4px;padding:8px;"
    "overflow:auto\"><code>\n";
const std::string kTable = "<table style=\"border-collapse:collapse;font-size:12px;margin:6px 0\">\n";
// Starts with a space and has no closing bracket, so it fits after both "<th" and "<td".
const std::string kCell = " style=\"border:1px solid #26263a;padding:3px 7px;text-align:left\"";
// Starts with the quote that closes href, so a row writes the address and then appends this.
const std::string kA = "\" rel=\"noreferrer noopener\" target=\"_blank\">";
const std::string kCode = "<code style=\"background:#12121f;padding:1px 3px;border-radius:3px\">";

// Each row runs a whole document through md_to_html and compares every byte, including the line
// feed after each block. A change to a style string or to attribute order therefore breaks many
// rows at once; the constants above are the place to follow it.
TEST(HarrowellMetaRender, Table) {
  struct Row {
    const char* name;
    // Some inputs mark limits. A heading takes one to six hashes and then a space, so a tab leaves
    // a paragraph. An ordered item takes up to three digits, so "1234. x" is text. A fence is
    // closed by at least as many marks as opened it, so three do not close four but four close
    // three. A table's first row becomes the header with or without a separator, and a later row
    // may have more cells than it.
    std::string in, want;
  } rows[] = {
      {"heading", "# Title", "<h1>Title</h1>\n"},
      {"level six, inline marks", "###### *a*  ", "<h6><em>a</em></h6>\n"},
      {"no space, seven hashes, lone hash", "#Title\n\n####### seven\n\n#",
       "<p>#Title</p>\n<p>####### seven</p>\n<p>#</p>\n"},
      {"tab after hash", "#\tx", "<p>#\tx</p>\n"},
      {"two paragraphs", "a\nb\n\nc", "<p>a b</p>\n<p>c</p>\n"},
      {"ul then ol", "- a\n- b\n1. c", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ol>\n<li>c</li>\n</ol>\n"},
      {"continuation, then a paragraph", "- a\n  more *x*\nafter",
       "<ul>\n<li>a more <em>x</em></li>\n</ul>\n<p>after</p>\n"},
      {"an indented bullet stays in the list", "- a\n  - b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
      {"ordered forms", "1234. x\n\n1.x\n\n12) x", "<p>1234. x</p>\n<p>1.x</p>\n<ol>\n<li>x</li>\n</ol>\n"},
      {"table with separator", "| a | b |\n|---|:-:|\n| c | d |",
       kTable + "<tr><th" + kCell + ">a</th><th" + kCell + ">b</th></tr>\n<tr><td" + kCell + ">c</td><td" + kCell +
           ">d</td></tr>\n</table>\n"},
      {"table without separator", "| a |\n| c | d |\ntext",
       kTable + "<tr><th" + kCell + ">a</th></tr>\n<tr><td" + kCell + ">c</td><td" + kCell +
           ">d</td></tr>\n</table>\n<p>text</p>\n"},
      {"four backquotes not closed by three", "````\n```\nx\n````", kPre + "```\nx\n</code></pre>\n"},
      {"three closed by four", "```sh\nx\n````\ny", kPreSh + "x\n</code></pre>\n<p>y</p>\n"},
      {"three closed by three and a word", "```\nx\n``` python\ny", kPre + "x\n</code></pre>\n<p>y</p>\n"},
      {"code keeps indentation and is escaped", "~~~\n  <b>&'\"  \n~~~",
       kPre + "  &lt;b&gt;&amp;&#x27;&quot;\n</code></pre>\n"},
      {"literal underscores and stars", "snake_case_word and 2*3*4", "<p>snake_case_word and 2*3*4</p>\n"},
      {"strong and em", "**b** and *e* and __u__", "<p><strong>b</strong> and <em>e</em> and <strong>u</strong></p>\n"},
      {"emphasis needs a closing", "*open and ** spaced **", "<p>*open and ** spaced **</p>\n"},
      {"star bullet", "* x", "<ul>\n<li>x</li>\n</ul>\n"},
      {"links", "[a](https://h/x) [b](/p) [c](#s) [d](javascript:alert(1)) [e] [f](rel/p) [g](ftp://h) [h]()",
       "<p><a href=\"https://h/x" + kA + "a</a> <a href=\"/p" + kA + "b</a> <a href=\"#s" + kA +
           "c</a> d e <a href=\"rel/p" + kA + "f</a> g h</p>\n"},
      {"link address escaped, upper-case scheme", "[**x**](HTTPS://h/?a=\"1\"&b title)",
       "<p><a href=\"HTTPS://h/?a=&quot;1&quot;&amp;b" + kA + "<strong>x</strong></a></p>\n"},
      {"image before text", "![logo](a.png) text", "<p> text</p>\n"},
      {"unclosed image", "before ![alt(x", "<p>before </p>\n"},
      {"br-only line", "a\n<br>\nb", "<p>a b</p>\n"},
      {"tags dropped, lone < kept", "a <span class=x>b</span> 1 < 2", "<p>a b 1 &lt; 2</p>\n"},
      {"inline code", "`a<b` and `` and `open", "<p>" + kCode + "a&lt;b</code> and " + kCode +
                                                     "</code> and `open</p>\n"},
      {"quote and rule", "> q1\n>\n> q2\n---\n___", "<blockquote>q1  q2</blockquote>\n"
                                                    "<hr style=\"border:0;border-top:1px solid #26263a\">\n"
                                                    "<hr style=\"border:0;border-top:1px solid #26263a\">\n"},
      {"longer dashes are text", "----", "<p>----</p>\n"},
      {"unclosed fence at the end", "para\n```\ncode\r\n", "<p>para</p>\n" + kPre + "code\n</code></pre>\n"},
      {"apostrophe", "it's", "<p>it&#x27;s</p>\n"},
      {"emphasis beside letters", "a*b*c é*x*", "<p>a*b*c é*x*</p>\n"},
  };
  // Rejected markup keeps its readable part: a javascript: or ftp: link leaves its label, and an
  // unknown tag leaves the text inside it. Images leave nothing, and an unclosed one takes the
  // rest of the text with it. Emphasis marks stay literal beside a letter, "é" included, or when
  // no closing mark follows.
  for (const auto& r : rows) EXPECT_EQ(md_to_html(r.in), r.want) << r.name;
}

TEST(HarrowellMetaRender, Pieces) {
  using namespace harrowell::meta;
  // The apostrophe becomes a numeric reference; the other four characters get named ones.
  EXPECT_EQ(escape("<&>\"'"), "&lt;&amp;&gt;&quot;&#x27;");
  EXPECT_EQ(ordered_item("1. x"), "x");
  // Three digits are the most an item number may have; the next line adds a fourth and is refused.
  EXPECT_EQ(ordered_item("123) y"), "y");
  EXPECT_EQ(ordered_item("1234. x"), std::nullopt);
  // At least one digit is required.
  EXPECT_EQ(ordered_item(". x"), std::nullopt);
  // The space after the mark is required, so "1.x" at the start of a line stays text.
  EXPECT_EQ(ordered_item("1.x"), std::nullopt);
  // A lone bar becomes one header cell that holds the bar itself, and a table of one row is still
  // closed properly.
  EXPECT_EQ(table_html({{"|"}}), kTable + "<tr><th" + kCell + ">|</th></tr>\n</table>\n");
}

// Unmatched and deeply nested markers: linear work, no deep recursion.
TEST(HarrowellMetaRender, HostileInput) {
  // Each "**" that could close is preceded by a space, so none of the 20,000 openings finds its
  // end and all stay literal. The expected text drops one byte because a paragraph loses its
  // trailing space.
  std::string stars;
  for (int i = 0; i < 20000; ++i) stars += "**x ";
  // Nested brackets without an address vanish and leave their content. With nothing inside, 50,000
  // pairs give an empty document, not an empty paragraph; with an "x" inside they give a paragraph
  // of just that letter.
  struct Row {
    std::string in, want;
  } rows[] = {
      {std::string(100000, '['), "<p>" + std::string(100000, '[') + "</p>\n"},
      {std::string(50000, '[') + std::string(50000, ']'), ""},
      {std::string(50000, '[') + "x" + std::string(50000, ']'), "<p>x</p>\n"},
      {stars, "<p>" + stars.substr(0, stars.size() - 1) + "</p>\n"},
      {std::string(100000, '<') + "a", "<p>" + [] {
         // Every "<" grows to four bytes, so 100,000 of them become 400,000 bytes of output before
         // the "a".
         std::string e;
         for (int i = 0; i < 100000; ++i) e += "&lt;";
         return e;
       }() + "a</p>\n"},
  };
  // The inputs run to 100,001 bytes, so only the first twelve serve as the row's label.
  for (const auto& r : rows) EXPECT_EQ(md_to_html(r.in), r.want) << r.in.substr(0, 12);
}

}  // namespace
