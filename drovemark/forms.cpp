/*
 * Turns request bodies and queries into values the routes can test, and builds the answers they
 * send. A body is first checked as UTF-8, then tried as JSON, and only then cut into form pieces,
 * so both kinds of client end up with the same object type. The name checks share one convention:
 * an empty optional lets the name pass, a filled one is the finished 400 answer for the caller to
 * return.
 */
#include "drovemark/forms.hpp"

#include "drovemark/names.hpp"
#include "lib/json/value.hpp"
#include "lib/text/guards.hpp"
#include "lib/text/text.hpp"

namespace drovemark {

namespace {

// A form piece decoded to raw bytes: "+" is a space, %XX a byte.
std::string form_bytes(std::string_view text) {
  // Plus signs are replaced before the escapes are decoded, so an escaped plus survives: "a%2Bb+c"
  // becomes "a+b c". The other order would turn it into a space too.
  std::string spaced(text);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return qy::text::percent_decode(spaced);
}

std::string bad_utf8(std::string_view what, std::string_view bytes) {
  // The length of the valid prefix is also the zero-based offset of the first bad byte: three good
  // bytes and then a bad one give "at byte 3".
  return std::string(what) + " is not valid UTF-8 (at byte " + std::to_string(qy::text::utf8_valid_prefix(bytes)) +
         ")";
}

}  // namespace

std::expected<Json, std::string> parse_body(std::string_view body) {
  if (body.empty()) return Json::object();
  // Bad bytes are no name: refused, never replaced, whatever the body's form.
  if (!qy::text::is_valid_utf8(body)) return std::unexpected(bad_utf8("the request body", body));
  // Only text that fails to parse as JSON goes on to the form reader. A body of 123 or [1] parses,
  // so it ends here as {}.
  if (auto whole = qy::json::parse(body)) return whole->is_object() ? std::move(*whole) : Json::object();
  Json out = Json::object();
  std::string_view rest = body;
  while (true) {
    auto amp = rest.find('&');
    // On the last piece amp is npos and substr takes all that remains; the loop then stops at the
    // test of amp further down.
    std::string_view piece = rest.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string key = form_bytes(piece.substr(0, eq));
      // The check on the whole body cannot cover this: "%FF" is plain ASCII until it is decoded,
      // and then it is an invalid byte.
      if (!qy::text::is_valid_utf8(key)) return std::unexpected(bad_utf8("a form field's name", key));
      std::string value = form_bytes(piece.substr(eq + 1));
      if (!qy::text::is_valid_utf8(value))
        return std::unexpected(bad_utf8("form field " + qy::text::debug_quoted(key), value));
      // Form values are stored as strings, whatever they look like. "name=a+b&x&name=c%21" sets
      // name to "a b", skips x, then overwrites name with "c!".
      out[std::move(key)] = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string pct(std::string_view text) { return qy::text::form_decode(text); }

std::string url_enc(std::string_view text) { return qy::text::percent_encode(text); }

std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view key) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    // The key is compared without decoding and the value is returned the same way. With key "run",
    // "a=1&run=x%20y&run=z" gives "x%20y"; parse_body, by contrast, keeps the last of equal keys.
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key)
      return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

bool truthy(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // A form field arrives here as a string, so dry_run=0 and dry_run=false both count as true; only
  // an empty or absent field is false.
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
  if (it->is_number_float()) return it->get<double>() != 0.0;
  return false;
}

qy::http::Response html_response(int status, std::string text) {
  return qy::http::Response::html(status, std::move(text));
}

qy::http::Response json_response(int status, const Json& value) {
  return qy::http::Response::json(status, ascii_json(value) + "\n");
}

qy::http::Response redirect(std::string location) {
  // A 303 makes the browser fetch the new location with GET, so reloading the page it lands on
  // does not send the form again.
  qy::http::Response r(303);
  r.header("Location", std::move(location));
  return r;
}

std::string_view not_found_page() {
  return "<!doctype html>\n<html lang=en>\n<title>404 Not Found</title>\n<h1>Not Found</h1>\n"
         "<p>The requested URL was not found on the server. If you entered the URL manually please check "
         "your spelling and try again.</p>\n";
}

std::string_view method_not_allowed_page() {
  return "<!doctype html>\n<html lang=en>\n<title>405 Method Not Allowed</title>\n<h1>Method Not Allowed</h1>\n"
         "<p>The method is not allowed for the requested URL.</p>\n";
}

std::string_view server_error_page() {
  return "<!doctype html>\n<html lang=en>\n<title>500 Internal Server Error</title>\n"
         "<h1>Internal Server Error</h1>\n"
         "<p>The server encountered an internal error and was unable to complete your request. Either the "
         "server is overloaded or there is an error in the application.</p>\n";
}

qy::http::Response not_found() { return html_response(404, std::string(not_found_page())); }
qy::http::Response method_not_allowed() { return html_response(405, std::string(method_not_allowed_page())); }
qy::http::Response server_error() { return html_response(500, std::string(server_error_page())); }

std::optional<qy::http::Response> bad_task_name(const std::string& name) {
  // An empty name passes, so a caller that needs a name has to test for that itself.
  if (name.empty() || qy::text::is_file_name(name)) return std::nullopt;
  return json_response(400, Json{{"error", "invalid task name: " + qy::text::debug_quoted(name)}});
}

std::optional<qy::http::Response> bad_session_task(const std::string& name) {
  auto why = session_fault(name);
  if (!why) return std::nullopt;
  return json_response(400, Json{{"error", "invalid task name: " + qy::text::debug_quoted(name) + ": " + std::string(*why)}});
}

}  // namespace drovemark
