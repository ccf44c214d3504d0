/*
 * Checks QR symbols from the capacity limit to the finished SVG. `render` is given text, a level
 * from 0 to 3 and two optional lines of print, and returns either the symbol with its drawing or a
 * message; `draw` is also tested alone on a hand-made grid. The last test closes the loop: it
 * turns the SVG path back into pixels and has a separate decoder read the chunk texts from them,
 * which the string comparisons cannot prove.
 */
#include "catenox/qr.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "catenox/chain.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"

namespace {

using catenox::qr::render;

TEST(QrSymbol, FitCheckAtCapacityAndOneMore) {
  for (int level = 0; level < 4; ++level) {
    const auto& l = catenox::qr::kLevels[static_cast<std::size_t>(level)];
    // Lower-case letters have no denser mode than bytes, so the byte capacity is the real limit. A
    // full text takes version 40, with 17 + 4 * 40 = 177 modules a side.
    auto at = render(std::string(l.capacity, 'a'), level, "", "");
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(at->version, 40u);
    EXPECT_EQ(at->modules, 177u);
    EXPECT_EQ(at->bytes, l.capacity);
    EXPECT_EQ(at->ec, l.name);
  }
  // Digits one past the byte capacity would fit in numeric mode: the fit
  // message shows the encoder never saw them.
  auto over = render(std::string(2332, '7'), 1, "", "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "2332 bytes does not fit a QR symbol at EC M (capacity 2331); use a smaller chunk");
  EXPECT_EQ(render(std::string(1274, '7'), 3, "", "").error(),
            "1274 bytes does not fit a QR symbol at EC H (capacity 1273); use a smaller chunk");
}

TEST(QrSymbol, VersionOneGeometryAndLines) {
  auto both = render("LC1", 0, "t", "c");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->version, 1u);
  EXPECT_EQ(both->modules, 21u);
  const std::string& svg = both->svg;
  // 21 modules and a quiet zone of 4 on both sides make 29 units, drawn at 5 pixels each: 145.
  // Title and caption add 14 units below, so 43 * 5 = 215. The path opens at 4,4 with the seven
  // dark modules of the corner pattern.
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"145\" height=\"215\" viewBox=\"0 0 29 "
                              "43\" shape-rendering=\"crispEdges\" role=\"img\"><rect width=\"100%\" height=\"100%\" "
                              "fill=\"#fff\"/><path d=\"M4 4h7v1h-7"))
      << svg;
  EXPECT_TRUE(svg.ends_with(
      "\" fill=\"#000\"/><text x=\"14\" y=\"31\" text-anchor=\"middle\" font-family=\"ui-monospace,monospace\" "
      "font-size=\"3\" fill=\"#111\">t</text><text x=\"14\" y=\"35\" text-anchor=\"middle\" "
      "font-family=\"ui-monospace,monospace\" font-size=\"2.6\" fill=\"#111\">c</text></svg>"))
      << svg;
  // One line alone adds 10 units instead of 14, so 39 * 5 = 195, and sits at y 32.
  auto caption = render("LC1", 0, "", "c");
  EXPECT_NE(caption->svg.find("height=\"195\" viewBox=\"0 0 29 39\""), std::string::npos);
  EXPECT_NE(caption->svg.find("<text x=\"14\" y=\"32\" "), std::string::npos);
  auto none = render("LC1", 0, "", "");
  EXPECT_NE(none->svg.find("width=\"145\" height=\"145\" viewBox=\"0 0 29 29\""), std::string::npos);
  EXPECT_EQ(none->svg.find("<text"), std::string::npos);
  EXPECT_EQ(render("LC1", 0, "t", "c")->svg, svg);
}

TEST(QrSymbol, TitleIsEscaped) {
  auto q = render("x", 1, "a<b>&\"c'", "");
  ASSERT_TRUE(q);
  EXPECT_NE(q->svg.find(">a&lt;b&gt;&amp;&quot;c'</text>"), std::string::npos) << q->svg;
}

TEST(QrSymbol, RunsOfARowAreOnePathCommandEach) {
  qy::qr::Symbol s;
  s.version = 1;
  s.width = 3;
  // Row by row: the first has two separate dark modules and gives two commands, the second is
  // blank and gives none, the third is one run of 3. Coordinates are shifted by the quiet zone, so
  // column 2 of row 0 is `M6 4`.
  s.modules = {true, false, true, false, false, false, true, true, true};
  EXPECT_EQ(catenox::qr::draw(s, "", ""),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"55\" height=\"55\" viewBox=\"0 0 11 11\" "
            "shape-rendering=\"crispEdges\" role=\"img\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path "
            "d=\"M4 4h1v1h-1M6 4h1v1h-1M4 6h3v1h-3\" fill=\"#000\"/></svg>");
}

// The path data turned back into modules and written as a PBM image, four
// pixels a module, the quiet zone included.
std::string pbm_of_svg(const catenox::qr::Qr& q) {
  const int b = static_cast<int>(q.modules), w = b + 8;
  std::vector<bool> grid(static_cast<std::size_t>(w * w));
  std::string svg = q.svg;
  std::size_t d = svg.find(" d=\"") + 4;
  std::string path = svg.substr(d, svg.find('"', d) - d);
  std::regex cmd(R"(M(\d+) (\d+)h(\d+)v1h-(\d+))");
  std::size_t covered = 0;
  for (auto it = std::sregex_iterator(path.begin(), path.end(), cmd); it != std::sregex_iterator(); ++it) {
    int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
    EXPECT_EQ((*it)[3], (*it)[4]);
    for (int k = 0; k < n; ++k) grid[static_cast<std::size_t>(y * w + x + k)] = true;
    covered += static_cast<std::size_t>(it->length());
  }
  // The iterator steps over text that does not match, so the matched lengths must add up to the
  // whole path; otherwise an unknown command would go unnoticed.
  EXPECT_EQ(covered, path.size());
  const int scale = 4, side = w * scale;
  std::string out = "P1\n" + std::to_string(side) + " " + std::to_string(side) + "\n";
  for (int y = 0; y < side; ++y) {
    // Dividing by the scale maps a pixel to its module: pixel 17 falls in module 4. In this format
    // 1 is black.
    for (int x = 0; x < side; ++x) out += grid[static_cast<std::size_t>((y / scale) * w + x / scale)] ? "1 " : "0 ";
    out += "\n";
  }
  return out;
}

TEST(QrSymbol, AnOutsideDecoderReadsTheChunkTextAtEveryLevel) {
  const char* path_env = std::getenv("PATH");
  auto zbar = qy::proc::find_in_path("zbarimg", path_env ? path_env : "");
  if (!zbar) GTEST_SKIP() << "zbarimg (Debian zbar-tools) is not installed";
  qy::testing::TempDir dir;
  auto s = catenox::chain::split("Chunk chain: caf\u00e9 \u2713 | 12345 & more text to fill a few chunks of it.", 32,
                                 "lab|el");
  for (int level = 0; level < 4; ++level) {
    std::vector<std::string> args = {"--quiet", "--raw", "-Sbinary"};
    std::string expected;
    for (const auto& c : s.chunks) {
      auto q = render(c.text, level, "title", "caption");
      ASSERT_TRUE(q) << q.error();
      auto path = dir.path() / (std::to_string(level) + "-" + std::to_string(c.index) + ".pbm");
      // The temporary stream closes the file at the end of the statement, before the decoder opens
      // it.
      std::ofstream(path) << pbm_of_svg(*q);
      args.push_back(path.string());
      // Joined without separators in the order of the file arguments, so the decoder's output must
      // match in order and add nothing between symbols.
      expected += c.text;
    }
    qy::proc::RunOptions opts;
    opts.timeout = std::chrono::milliseconds(20000);
    auto out = qy::proc::run(qy::proc::Command(*zbar, args), opts);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_TRUE(out->success()) << out->err.bytes;
    EXPECT_EQ(out->out.bytes, expected) << level;
  }
}

}  // namespace
