// The lean worker's answer as a small page. Every field may be missing or of
// another type; each has a fallback, so the page cannot fail.
#include <cmath>
#include <optional>

#include "tessoran/tiles/lean.hpp"

namespace tessoran::tiles::lean {
namespace {

// Returns a pointer into obj, valid while obj lives and is unchanged. A value that isn't an object
// gives null, so the helpers built on this can be used on array elements of any type.
const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A non-negative integer, or nothing.
std::optional<std::uint64_t> unsigned_of(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v) return std::nullopt;
  // Must come before the signed test, which is also true for unsigned values; reading those as
  // int64_t would spoil numbers above its maximum.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Accepts whole numbers written as floats: 3.0 gives 3, while 3.5 gives nothing. The bound is
    // 2 to the power 64, beyond which the cast would be undefined, and NaN fails the first
    // comparison.
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// Shows a missing or unusable number as 0; callers that must tell the two apart use unsigned_of.
std::string num(const Json& obj, std::string_view key) { return std::to_string(unsigned_of(obj, key).value_or(0)); }

// The result is already escaped for HTML, so callers insert it as it is and must not escape it
// again.
std::optional<std::string> text_of(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return html_escape(v->get_ref<const std::string&>());
}

std::string text(const Json& obj, std::string_view key) { return text_of(obj, key).value_or(""); }

// Accepts a JSON boolean alone: the number 1 and the string "true" both count as false.
bool is_true(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Returns a reference, so the fallback must outlive the call; a temporary array here would leave
// the caller with a dangling reference.
const Json& array_of(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* v = field(obj, key);
  return v && v->is_array() ? *v : kEmpty;
}

// Continues the paragraph that report_page opened and closes it before starting the table. build
// and the unknown-action branch do the same.
void scan(std::string& out, const Json& a) {
  static const Json kNone = Json::object();
  const Json* counts = field(a, "counts");
  // If counts is present but not an object, field finds nothing in it and the three numbers show
  // as 0.
  const Json& c = counts ? *counts : kNone;
  out += " · " + num(c, "high") + " high / " + num(c, "medium") + " medium / " + num(c, "info") + " info · " +
         num(a, "lines") + " non-empty lines</p>";
  out += "<table style=\"width:100%;border-collapse:collapse\">";
  for (const Json& f : array_of(a, "findings")) {
    const std::string sev = text(f, "severity");
    const std::string_view colour = sev == "high" ? "#f77" : sev == "medium" ? "#fc6" : "#9ab";
    out += "<tr><td style=\"padding:2px 6px;color:#9ab\">" + num(f, "line") +
           "</td><td style=\"padding:2px 6px;color:" + std::string(colour) + "\">" + sev +
           "</td><td style=\"padding:2px 6px\"><code title=\"" + text(f, "detail") + "\">" + text(f, "rule") +
           "</code></td><td style=\"padding:2px 6px;color:#ccd;overflow-wrap:anywhere\">" + text(f, "text") +
           "</td></tr>";
  }
  out += "</table>";
}

// Serves two actions: both get the timing and size line, and disassemble adds the table of
// declarations.
void build(std::string& out, const Json& a, bool disassemble) {
  auto millis = unsigned_of(a, "millis");
  // A missing time is reported as such, because 0 ms would read as a measurement.
  out += " · " + (millis ? std::to_string(*millis) + " ms" : std::string("no time"));
  if (is_true(a, "cached")) out += " (reused a build with the same bytes)";
  out += " · <code>" + num(a, "olean_bytes") + "</code> bytes</p>";
  if (!disassemble) return;
  const Json& decls = array_of(a, "declarations");
  out += "<p style=\"margin:0 0 6px 0;color:#9ab\">module <code>" + text(a, "module") + "</code> · " +
         std::to_string(decls.size()) + " declaration(s) in the olean</p>";
  out += "<table style=\"width:100%;border-collapse:collapse\"><tr>";
  for (std::string_view h : {"kind", "name", "safety", "extern", "type"}) {
    out += "<th style=\"text-align:left;color:#889;font-weight:normal\">";
    out += h;
    out += "</th>";
  }
  out += "</tr>";
  for (const Json& d : decls) {
    auto safety = text_of(d, "safety");
    // Anything but the exact word "safe", including a missing value, gets the warning colour.
    const std::string_view safety_colour = safety && *safety == "safe" ? "#6c9" : "#fc6";
    // The dash stands for no value and also decides the colour below: a named extern is shown in
    // red.
    const std::string ext = text_of(d, "extern_").value_or("-");
    out += "<tr><td style=\"padding:2px 6px;color:#9ab\">" + text(d, "kind") +
           "</td><td style=\"padding:2px 6px\"><code>" + text(d, "name") +
           "</code></td><td style=\"padding:2px 6px;color:" + std::string(safety_colour) + "\">" +
           safety.value_or("-") + "</td><td style=\"padding:2px 6px;color:" + (ext == "-" ? "#ccd" : "#f77") +
           "\">" + ext + "</td><td style=\"padding:2px 6px;color:#99a;overflow-wrap:anywhere\">" + text(d, "type") +
           "</td></tr>";
  }
  out += "</table>";
}

// Writes nothing when the list is empty, so the heading never stands alone.
void diagnostics(std::string& out, const Json& a) {
  const Json& diags = array_of(a, "diagnostics");
  if (diags.empty()) return;
  out += "<p style=\"margin:8px 0 2px 0;color:#889\">diagnostics</p><table style=\"width:100%;"
         "border-collapse:collapse\">";
  for (const Json& d : diags) {
    auto line = unsigned_of(d, "line");
    const std::string pos = line && *line > 0 ? std::to_string(*line) + ":" + num(d, "column") : "-";
    const std::string sev = text(d, "severity");
    const std::string_view colour = sev == "warning" ? "#fc6" : sev == "error" ? "#f77" : "#9ab";
    out += "<tr><td style=\"padding:2px 6px;color:#9ab\">" + pos + "</td><td style=\"padding:2px 6px;color:" +
           std::string(colour) + "\">" + sev +
           "</td><td style=\"padding:2px 6px;color:#ccd;overflow-wrap:anywhere\">" + text(d, "message") +
           "</td></tr>";
  }
  out += "</table>";
}

}  // namespace

// Compares the raw action but prints the escaped copy. The branch chosen must close the open
// paragraph, since diagnostics adds a paragraph of its own.
std::string report_page(std::string_view action, const Json& answer) {
  const std::string act = html_escape(action);
  std::string out;
  out.reserve(2048);
  out += "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>lean " + act +
         "</title><style>body{background:#0d0d1a;color:#eee;font-family:ui-monospace,monospace;margin:0;"
         "padding:10px}table td,table th{font-size:11px}</style></head><body>";
  out += "<div style=\"font-family:monospace;font-size:12px\"><p style=\"margin:0 0 8px 0\">";
  // Failure is the default: an answer without a true "ok" shows as failed.
  out += is_true(answer, "ok") ? "<span style=\"color:#6c9;font-weight:bold\">ok</span>"
                               : "<span style=\"color:#f77;font-weight:bold\">failed</span>";
  out += " · <span style=\"color:#9ab\">" + act + "</span>";
  if (action == "scan") {
    scan(out, answer);
  } else if (action == "build" || action == "disassemble") {
    build(out, answer, action == "disassemble");
  } else {
    out += " · unknown action " + act + "</p>";
  }
  // Runs for every action, so messages also appear under a failed or unknown one.
  diagnostics(out, answer);
  out += "</div></body></html>";
  return out;
}

}  // namespace tessoran::tiles::lean
