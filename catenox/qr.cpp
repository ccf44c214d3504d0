/*
 * Turns one text into a QR symbol drawn as SVG. The render function is the whole path: it checks
 * the length against the level's capacity, has the library encode the text, and passes the symbol
 * to draw, which writes the modules and the text lines. Coordinates are in modules, and the outer
 * size is 5 pixels to the module.
 */
#include "catenox/qr.hpp"

#include "lib/json/record.hpp"
#include "lib/text/escape.hpp"

namespace catenox::qr {

const qy::json::Record<Qr>& qr_record() {
  static const qy::json::Record<Qr> r{"Qr",
                                      {
                                          qy::json::required("version", &Qr::version),
                                          qy::json::required("modules", &Qr::modules),
                                          qy::json::required("ec", &Qr::ec),
                                          qy::json::required("bytes", &Qr::bytes),
                                          qy::json::required("svg", &Qr::svg),
                                      }};
  return r;
}

// Apostrophes are kept, so an attribute value escaped with this has to stand in double quotes.
std::string esc(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::keep); }

// The level indexes the table unchecked, so it must be 0 to 3. A text of exactly the capacity
// fits: at M, 2331 bytes pass and 2332 give the message.
std::optional<std::string> fit_error(std::string_view text, int level) {
  const Level& l = kLevels[static_cast<std::size_t>(level)];
  if (text.size() <= l.capacity) return std::nullopt;
  return std::to_string(text.size()) + " bytes does not fit a QR symbol at EC " + std::string(l.name) + " (capacity " +
         std::to_string(l.capacity) + "); use a smaller chunk";
}

namespace {

void text_line(std::string& out, int x, int y, std::string_view size, std::string_view text) {
  out += "<text x=\"";
  out += std::to_string(x);
  out += "\" y=\"";
  out += std::to_string(y);
  out += "\" text-anchor=\"middle\" font-family=\"ui-monospace,monospace\" font-size=\"";
  out += size;
  out += "\" fill=\"#111\">";
  out += esc(text);
  out += "</text>";
}

}  // namespace

std::string draw(const qy::qr::Symbol& symbol, std::string_view title, std::string_view caption) {
  const int b = symbol.width;
  const int w = b + 8;
  const int k = (title.empty() ? 0 : 1) + (caption.empty() ? 0 : 1);
  // Each text line adds 4 units, and 6 more are added once if there is any text. A symbol 21 wide
  // with both lines gives w = 29 and h = 21 + 8 + 8 + 6 = 43.
  const int h = k == 0 ? b + 8 : b + 8 + 4 * k + 6;
  std::string out;
  out.reserve(static_cast<std::size_t>(b) * static_cast<std::size_t>(b) * 2 + 512);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"";
  out += std::to_string(5 * w);
  out += "\" height=\"";
  out += std::to_string(5 * h);
  out += "\" viewBox=\"0 0 ";
  out += std::to_string(w);
  out += ' ';
  out += std::to_string(h);
  out += "\" shape-rendering=\"crispEdges\" role=\"img\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path d=\"";
  for (int r = 0; r < b; ++r) {
    const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(b);
    int c = 0;
    while (c < b) {
      if (!symbol.modules[row + static_cast<std::size_t>(c)]) {
        ++c;
        continue;
      }
      // A run of dark modules becomes one strip a unit high, shifted by the quiet zone: columns 0
      // to 6 of row 0 give "M4 4h7v1h-7". Filling closes each strip by itself, so no closing
      // command is written.
      int start = c;
      while (c < b && symbol.modules[row + static_cast<std::size_t>(c)]) ++c;
      const std::string run = std::to_string(c - start);
      out += 'M';
      out += std::to_string(start + 4);
      out += ' ';
      out += std::to_string(r + 4);
      out += 'h';
      out += run;
      out += "v1h-";
      out += run;
    }
  }
  out += "\" fill=\"#000\"/>";
  const int x = w / 2;
  if (!title.empty()) text_line(out, x, b + 10, "3", title);
  // A caption under a title sits 4 units below it; alone, it moves up to b + 11.
  if (!caption.empty()) text_line(out, x, title.empty() ? b + 11 : b + 14, "2.6", caption);
  out += "</svg>";
  return out;
}

std::expected<Qr, std::string> render(std::string_view text, int level, std::string_view title,
                                      std::string_view caption) {
  // Comes before encoding, so a text that is too long gets the message naming the limit and not
  // the encoder's reason.
  if (auto e = fit_error(text, level)) return std::unexpected(std::move(*e));
  const Level& l = kLevels[static_cast<std::size_t>(level)];
  auto symbol = qy::qr::encode_symbol(text, l.name);
  if (!symbol) return std::unexpected("qrcode: " + symbol.error());
  Qr q;
  q.version = static_cast<std::uint64_t>(symbol->version);
  q.modules = static_cast<std::uint64_t>(symbol->width);
  q.ec = std::string(l.name);
  q.bytes = text.size();
  q.svg = draw(*symbol, title, caption);
  return q;
}

}  // namespace catenox::qr
