/*
 * Turns values and messages into responses and holds the text helpers the handlers share. JSON is
 * printed by compact or pretty, while refusals go out through plain, with text fixing the status
 * at 400. render is the common path of the tile page and the posted fragment: it finds a kind by
 * name and reports a miss or a declined text as a status with a message. No function keeps state
 * between calls.
 */
#include "tessoran/shell/respond.hpp"

#include "lib/http/forwarded.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/guards.hpp"
#include "lib/text/text.hpp"

namespace tessoran {

namespace {

constexpr std::string_view kActionHead =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>tile action</title><style>"
    "body{background:#0d0d1a;color:#eee;font-family:ui-monospace,monospace;margin:0;padding:10px}"
    "pre{white-space:pre-wrap;margin:0;font-size:12px}</style></head><body><pre>";
constexpr std::string_view kActionTail = "</pre></body></html>";

std::string joined(const std::vector<std::string>& names) { return qy::text::join(names, ", "); }

}  // namespace

Response plain(int status, std::string message) { return Response::text(status, std::move(message)); }

Response text(std::string message) { return plain(400, std::move(message)); }

// The indent of -1 puts everything on one line, and false leaves non-ASCII characters unescaped.
// The replace handler is needed because dump throws on invalid UTF-8 by default.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string pretty(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    return compact(value);
  }
}

Response json_response(int status, const Json& value) { return Response::json(status, compact(value)); }

Response html_response(const Json& value) {
  std::string page(kActionHead);
  // The whole printed text is escaped, so markup inside a JSON string shows as text in the pre
  // block.
  page += html_escape(pretty(value));
  page += kActionTail;
  return Response::html(200, std::move(page));
}

std::vector<std::string> names_of(const std::vector<tiles::TilePtr>& kinds) {
  std::vector<std::string> out;
  out.reserve(kinds.size());
  for (const auto& k : kinds) out.emplace_back(k->name());
  return out;
}

std::vector<std::string> tile_names() { return names_of(tiles::all()); }

std::expected<std::string, RenderError> render(const Catalogue& catalogue, std::string_view name,
                                               std::string_view paste_id, std::string_view base_path,
                                               std::string_view text) {
  // Called once, so the search and the known names in the 404 message use the same list.
  auto kinds = catalogue();
  for (const auto& k : kinds) {
    if (k->name() != name) continue;
    tiles::TileInput input{std::string(paste_id), std::string(base_path), std::string(text)};
    // The first kind with the name decides: if it declines, the answer is 422 and no later kind is
    // tried.
    if (auto html = k->render(input)) return std::move(*html);
    const std::string n(name);
    return std::unexpected(RenderError{422, n + ": this paste is not a " + n + " tile"});
  }
  return std::unexpected(
      RenderError{404, "no tile named " + std::string(name) + " (known: " + joined(names_of(kinds)) + ")"});
}

std::string forwarded_prefix(const qy::http::Headers& headers) {
  return qy::http::forwarded_prefix(headers).value_or("");
}

std::string url_decode(std::string_view s) { return qy::text::form_decode(s); }

std::map<std::string, std::string> form_map(std::string_view body) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // The test is <= so that an empty last piece is still visited; it has no "=" and adds nothing.
  // For "a=1&b&a=2" the pieces are "a=1", "b", which is skipped, and "a=2", so a ends as "2". The
  // last piece sets start to size + 1, which ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view piece = body.substr(start, end - start);
    // Splitting comes before decoding, so an encoded "&" or "=" stays inside its name or value.
    // The first "=" splits: "q=a=b" gives q the value "a=b".
    if (auto eq = piece.find('='); eq != std::string_view::npos)
      out.insert_or_assign(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }

std::string safe_id(std::string_view id) {
  // Other characters are dropped, not replaced, so "a/b" and "ab" both give "ab", and the result
  // can be empty.
  std::string out;
  for (char c : id) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

bool acceptable_base_path(std::string_view base_path) {
  return base_path.empty() || qy::text::is_base_path(base_path);
}

Response base_path_refused(std::string_view base_path) {
  const auto why = qy::text::base_path_fault(base_path);
  return text("base_path must be empty or a path of this host: " + std::string(why.value_or("it is refused")));
}

}  // namespace tessoran
