// The "onboard action" page: one action's result document, its verdict
// line on top and the whole document below.
#include "harrowell/src/main/web.hpp"
#include "lib/json/writer.hpp"

namespace harrowell {

namespace {

// A member as text: a string unchanged, any other value as its JSON text;
// "" when absent.
std::string member_text(const nlohmann::json& doc, const char* name) {
  // A document that is an array or a plain value has no members and is treated as if the member
  // were absent.
  if (!doc.is_object()) return {};
  auto it = doc.find(name);
  if (it == doc.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return qy::json::dump(*it);
}

}  // namespace

// Builds the verdict from the members that are present. For ok true, action "add", repo "a/b",
// elapsed_ms 12 and exit 0 the line reads: check mark, "add a/b", "12 ms", "exit 0", with middle
// dots between the parts. The HTTP status is 200 whatever the verdict is.
qy::http::Response html_response(const nlohmann::json& result) {
  const std::string pretty = qy::json::dump(result, qy::json::Style::pretty);
  const nlohmann::json* ok = nullptr;
  if (result.is_object())
    if (auto it = result.find("ok"); it != result.end()) ok = &*it;
  const char* icon = "\xE2\x9A\xA0\xEF\xB8\x8F";  // warning sign
  const char* colour = "#ffcc00";
  // Only a real boolean decides between green and red. A missing "ok", or one of another type,
  // keeps the warning sign and its yellow.
  if (ok && ok->is_boolean()) {
    icon = ok->get<bool>() ? "\xE2\x9C\x85" : "\xE2\x9D\x8C";
    colour = ok->get<bool>() ? "#2e7d32" : "#c62828";
  }
  std::string label = member_text(result, "action");
  if (label.empty()) label = "answer";
  std::string verdict = std::string(icon) + " " + label + " " + member_text(result, "repo");
  if (auto ms = member_text(result, "elapsed_ms"); !ms.empty()) verdict += " \xC2\xB7 " + ms + " ms";
  // Shown only for integers that fit a signed 64-bit value. A fraction, a string or a larger
  // unsigned number is left out of the verdict but still appears in the document below.
  if (result.is_object())
    if (auto it = result.find("exit"); it != result.end() && (it->is_number_integer()))
      if (it->is_number_unsigned() ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true)
        verdict += " \xC2\xB7 exit " + qy::json::dump(*it);
  if (auto err = member_text(result, "error"); !err.empty()) verdict += " \xC2\xB7 " + err;
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>onboard action</title><style>"
      "body{background:#0d0d1a;color:#eee;font-family:ui-monospace,monospace;margin:0;padding:8px}"
      "pre{white-space:pre-wrap;margin:0;font-size:11px;color:#bbb}"
      ".verdict{margin:0 0 6px;font-size:12px;font-weight:bold}</style></head><body>"
      "<div class=\"verdict\" style=\"color:";
  page += colour;
  page += "\">";
  // Escaped once, after assembly, so text from the result cannot open a tag. The colour needs no
  // escaping, as it is one of three literals above.
  page += html_escape(verdict);
  page += "</div><pre>";
  page += html_escape(pretty);
  page += "</pre></body></html>";
  return qy::http::Response::bytes(200, std::move(page), "text/html; charset=utf-8");
}

}  // namespace harrowell
