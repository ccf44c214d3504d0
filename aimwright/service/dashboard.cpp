/*
 * Builds the whole dashboard as one HTML string from the planner report and two optional narrative
 * documents. The small lookup helpers turn a missing member or one of the wrong type into null, an
 * empty value or 0, so an incomplete document gives empty cells instead of an exception. Texts
 * from the documents are escaped as they are added to the page, while the counts and costs worked
 * out here go in as plain numbers.
 */
#include "aimwright/service/dashboard.hpp"

#include "lib/json/writer.hpp"
#include "lib/text/escape.hpp"

namespace aimwright {

namespace {

using nlohmann::json;

// Returns a reference into v, or to a shared null that lives as long as the program, so v must
// outlive the result. As a null has no members either, lookups can be nested without checks:
// member(member(report, "state"), "done") works on a report with only an error.
const json& member(const json& v, const char* name) {
  static const json none;
  if (!v.is_object()) return none;
  auto it = v.find(name);
  return it == v.end() ? none : *it;
}

// Only a JSON string counts; a number stored under the name gives an empty text.
std::string text_of(const json& v, const char* name) {
  const json& m = member(v, name);
  return m.is_string() ? m.get<std::string>() : std::string();
}

const json& array_or_empty(const json& v) {
  static const json empty = json::array();
  return v.is_array() ? v : empty;
}

// The type test matters because the JSON library gives a size of 1 for a plain string or number,
// which would show as one section.
std::size_t size_of(const json& v) { return v.is_object() || v.is_array() ? v.size() : 0; }

std::int64_t cost_of(const json& task) {
  const json& c = member(task, "cost");
  // Unsigned is asked first because is_number_integer is true for unsigned values too. One above
  // INT64_MAX gives 0 instead of turning negative, and a fraction such as 2.5 also gives 0.
  if (c.is_number_unsigned()) return c.get<std::uint64_t>() <= INT64_MAX ? static_cast<std::int64_t>(c.get<std::uint64_t>()) : 0;
  if (c.is_number_integer()) return c.get<std::int64_t>();
  return 0;
}

}  // namespace

// Apostrophes stay as they are, so the result suits element text, where this page uses it, but not
// an attribute in single quotes.
std::string esc(std::string_view text) { return qy::text::html_escape(text, qy::text::Apostrophe::keep); }

// An entry that is not a string still gets its comma: ["a", 1, "b"] gives "a,,b". The result is
// not escaped; the caller does that.
std::string agents_of(const json& task) {
  const json& a = member(task, "agents");
  if (!a.is_array()) return {};
  std::string out;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (k) out += ',';
    if (a[k].is_string()) out += a[k].get<std::string>();
  }
  return out;
}

std::string dashboard_page(const json& report, const std::optional<json>& n1, const std::optional<json>& n2) {
  const json& s = member(report, "state");
  const json& done = array_or_empty(member(s, "done"));
  const json& pending = array_or_empty(member(s, "pending"));
  const json& plan = array_or_empty(member(report, "plan"));
  const json& tiles = array_or_empty(member(report, "tile_tasks"));
  auto item = [](const json& v) { return esc(v.is_string() ? v.get<std::string>() : std::string()); };

  std::string out;
  out.reserve(8192);
  out += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"15\">"
         "<title>GOAP Planner</title><style>";
  out += "body{font-family:monospace;background:#0a0a0a;color:#ccc;margin:20px}h1{color:#0f0} h2{color:#0af}"
         ".box{border:1px solid #333;border-radius:6px;padding:12px;margin:10px 0;background:#111}.done{color:#0f0}"
         ".pending{color:#f80}.task{margin:4px 0}.agents{color:#aaf}table{border-collapse:collapse;width:100%}"
         "td,th{padding:4px 8px;text-align:left;border-bottom:1px solid #222}th{color:#0af}a{color:#0af}";
  out += "</style></head><body><h1>\U0001F3AF GOAP Planner</h1>";
  // The second number is the sum of both lists, so 3 done and 2 pending show as 3/5, and a report
  // without a state shows 0/0.
  out += "<div class=\"box\"><b>Done: " + std::to_string(done.size()) + "/" + std::to_string(done.size() + pending.size()) +
         "</b><br>";
  for (const auto& d : done) out += "<span class=\"done\">\u2713 " + item(d) + "</span><br>";
  for (const auto& p : pending) out += "<span class=\"pending\">\u25CC " + item(p) + "</span><br>";
  out += "</div>";
  out += "<div class=\"box\"><h2>Plan</h2>";
  // No plan because the planner gave none: say why, not an empty table.
  if (const json& why = member(report, "error"); why.is_string() && plan.empty())
    out += "<p class=\"pending\">" + esc(why.get<std::string>()) + "</p>";
  out += "<table>";
  for (const auto& step : plan)
    out += "<tr><td>" + esc(text_of(step, "num")) + "</td><td>" + esc(text_of(step, "action")) + "</td><td>cost=" +
           esc(text_of(step, "cost")) + "</td></tr>";
  out += "</table></div>";
  std::int64_t total = 0;
  // Summed ahead of the table because the total is printed above the rows. A task without a usable
  // cost adds 0 but is still counted as a task.
  for (const auto& t : tiles) total += cost_of(t);
  out += "<div class=\"box\"><h2>Tile System Tasks</h2>";
  out += "<b>" + std::to_string(tiles.size()) + " tile tasks (" + std::to_string(total) + " total cost)</b><table>";
  for (const auto& t : tiles)
    out += "<tr><td>" + esc(text_of(t, "num")) + "</td><td class=\"pending\">\u25CB</td><td>" + esc(text_of(t, "dir_name")) +
           "</td><td>cost=" + std::to_string(cost_of(t)) + "</td><td>" + esc(text_of(t, "atom")) + "</td></tr>";
  out += "</table></div>";
  out += "<div class=\"box\"><h2>Narrative</h2>";
  // n1 and n2 are tested separately, so one narrative part can be shown while the other is
  // reported as not generated.
  if (!n1) {
    out += "narrative not generated. Run: tarquel-planner narrate";
  } else {
    const json& chats = member(*n1, "total_chats");
    // The chats value is written as JSON, so it may be of any type. Sections and overlaps appear
    // only as counts and may be arrays or objects.
    out += esc(qy::json::dump(chats)) + " chats, " + std::to_string(size_of(member(*n1, "sections"))) + " sections, " +
           std::to_string(size_of(member(*n1, "overlaps"))) + " overlaps";
  }
  out += "</div>";
  out += "<div class=\"box\"><h2>Unregistered Tasks</h2>";
  if (!n2) {
    out += "narrative not generated";
  } else {
    out += "<table>";
    const json& tasks = array_or_empty(member(*n2, "unregistered_tasks"));
    // Shows the first 15 tasks at most and gives no hint of the rest.
    for (std::size_t k = 0; k < tasks.size() && k < 15; ++k) {
      const json& t = tasks[k];
      const json& m = member(t, "mentioned_in_chats");
      // Markup in it would reach the page: escaped like every other text.
      const std::string mentions = m.is_null() && !(t.is_object() && t.contains("mentioned_in_chats")) ? "0" : esc(qy::json::dump(m));
      out += "<tr><td>" + esc(text_of(t, "suggested_name")) + "</td><td>" + mentions + " mentions</td><td>[" +
             esc(agents_of(t)) + "]</td></tr>";
    }
    out += "</table>";
  }
  out += "</div>";
  out += "<p class=\"agents\">refreshes every 15s \u00B7 <a href=\"/dashboard\">refresh now</a></p>";
  out += "</body></html>";
  return out;
}

}  // namespace aimwright
