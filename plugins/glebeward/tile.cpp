/*
 * Builds the declarer's state page and answers a tile request with it, wrapped in JSON with a
 * status and a content type. A request that is not a POST gets the plain page. For a POST the body
 * is reduced to a subcommand name, which is run if it is classed as read-only and otherwise
 * refused with a 403 and a command to copy. Either text goes into the same page, which is rendered
 * after the run and measures the files afresh. The row helpers return finished HTML with their
 * values escaped, while run and refusal texts stay plain until page() escapes them.
 */
#include "lib/text/escape.hpp"
#include "lib/text/template.hpp"
#include "lib/text/text.hpp"
#include "plugins/glebeward/glebeward.hpp"

namespace glebeward {

namespace assets {
std::string_view page();
}  // namespace assets

namespace {

using kit::Json;

// A JSON string as its text, any other value in the kit's compact writing.
std::string shown(const Json& v) { return v.kind() == Json::Kind::Str ? v.text() : v.json(); }

// Gives an empty cell when there is no path, as when the summary is an error value, where shown()
// would print "null".
std::string path_of(const Json& file) {
  auto p = file.get_str("path");
  return p ? *p : std::string();
}

std::string claim_rows(const Json& declaration, const Json& stack) {
  const std::pair<std::string_view, std::string> rows[] = {
      {"declaration", path_of(declaration)},
      {"generatedAt", shown(declaration.get("generatedAt"))},
      {"complete", shown(declaration.get("complete"))},
      {"machines", shown(declaration.get("machines"))},
      {"units", shown(declaration.get("units"))},
      {"berths", shown(declaration.get("berths"))},
      {"allocations", shown(declaration.get("allocations"))},
      {"cloudflare live (as read)", shown(declaration.get("cloudflareLive"))},
      {"stack", path_of(stack)},
      {"stack bytes", shown(stack.get("bytes"))},
      {"resources", shown(stack.get("resources"))},
      {"sources", shown(declaration.get("sources"))},
  };
  std::string out;
  for (const auto& [label, value] : rows) out += "<tr><th>" + html(label) + "</th><td>" + html(value) + "</td></tr>";
  return out;
}

// A types value that is null, not an object or empty gives the one fallback row, so the table
// never stands without a body.
std::string type_rows(const Json& stack) {
  Json types = stack.get("types");
  if (types.kind() != Json::Kind::Object || types.pairs().empty())
    return R"(<tr><td colspan="2">no resource types — the stack file is absent or unreadable</td></tr>)";
  std::string out;
  for (const auto& [kind, count] : types.pairs())
    out += "<tr><td><code>" + html(kind) + R"(</code></td><td class="n">)" + html(shown(count)) + "</td></tr>";
  return out;
}

std::string roster_rows(const Json& declaration) {
  Json roster = declaration.get("roster");
  if (roster.kind() != Json::Kind::Array || roster.items().empty())
    return R"(<tr><td colspan="3">no cloudflareDeclared roster in the last declaration</td></tr>)";
  std::string out;
  for (const auto& worker : roster.items()) {
    // A null name or family becomes an empty cell, while a null account goes through shown() and
    // reads "null".
    std::string name = worker.get_str("name").value_or("");
    std::string family = worker.get_str("family").value_or("");
    out += "<tr><td><code>" + html(name) + "</code></td><td>" + html(family) + R"(</td><td class="n">)" +
           html(shown(worker.get("account"))) + "</td></tr>";
  }
  return out;
}

// A non-zero exit is not an error here: it is shown in the headline above both streams. Only a run
// that yields no result returns the bare error text. With "ok\n" on stdout and nothing on stderr
// the text after the headline is "ok\n".
std::string run_output(std::string_view name, const kit::Result<kit::Ran>& ran) {
  if (!ran) return ran.error();
  return "kestro " + std::string(name) + " — exit " + std::to_string(ran->exit) + ", " + kit::decimal(ran->ms) +
         " ms\n\n" + std::string(qy::text::trim_end(ran->out)) + "\n" + std::string(qy::text::trim_end(ran->err));
}

}  // namespace

// Apostrophes are kept, so the result suits element text and double-quoted attributes but not
// single-quoted ones.
std::string html(std::string_view text) { return qy::text::html_escape(text, qy::text::Apostrophe::keep); }

std::string answer(std::uint16_t status, std::string_view page) {
  return R"({"status":)" + std::to_string(status) + R"(,"content_type":"text/html; charset=utf-8","body":)" +
         kit::q(page) + "}";
}

std::string page(std::string_view config, const std::optional<std::string>& output) {
  std::string bin = binary(config);
  bool built = examinable(bin);
  // Summarised once, so both halves come from the same script run. If that run failed, both read
  // as null and the rows fall back.
  Json summary = summarize(config);
  Json declaration = summary.get("declaration"), stack = summary.get("stack");
  std::string_view tpl = assets::page();
  if (!tpl.empty() && tpl.back() == '\n') tpl.remove_suffix(1);
  // Values are matched to the template by position, so a new one belongs at the end or the
  // template has to be renumbered.
  return qy::text::fill_template(
      tpl, {
               html(bin),                                 // {{0}} path
               built ? "" : "bad",                        // {{1}} state class
               built ? "built" : "not built",             // {{2}} state
               html(modified(bin)),                       // {{3}}
               std::to_string(size(bin)),                 // {{4}}
               claim_rows(declaration, stack),            // {{5}}
               type_rows(stack),                          // {{6}}
               roster_rows(declaration),                  // {{7}}
               output ? R"(<h2>output</h2><pre class="out">)" + html(*output) + "</pre>" : std::string(),  // {{8}}
           });
}

// Accepts a JSON object, a form or a bare name, in that order. "subcommand=emit" gives emit, "
// verify\n" gives verify, and "x=1" has no such field and is returned whole, to be refused later.
std::string chosen_subcommand(std::string_view body) {
  Json parsed = Json::parse(body);
  if (parsed.kind() == Json::Kind::Object) {
    // Taken exactly as sent, without trimming and even when empty, so {"subcommand":""} does not
    // fall back to plan.
    if (auto s = parsed.get_str("subcommand")) return *s;
  } else {
    // The page's own buttons post a form.
    for (const auto& [key, value] : qy::text::parse_form(body))
      if (key == "subcommand") return value;
  }
  std::string_view name = qy::text::trim(body);
  // An opening brace marks a body meant as JSON that named no subcommand, or that could not be
  // parsed.
  if (name.empty() || name.find('{') != std::string_view::npos) return "plan";
  return std::string(name);
}

std::string refusal_text(std::string_view name) {
  // Quoted twice: as a JSON string inside the argument, and the argument
  // as one shell word, so a posted name cannot change the copied command.
  std::string argument = R"({"subcommand":)" + kit::q(name) + R"(,"write":true})";
  return "'" + std::string(name) + "' writes the declaration, so the page will not run it.\n\n"
         "  yeb invoke dolmark dolmark_run " + qy::text::shell_quote(argument);
}

std::string dolmark_tile(std::string_view args, std::string_view config) {
  Json request = Json::parse(args);
  auto m = request.get_str("method");
  if (!m || qy::text::ascii_lower(*m) != "post") return answer(200, page(config, std::nullopt));
  // A body that is absent or not a string counts as empty and so asks for plan.
  std::string name = chosen_subcommand(request.get_str("body").value_or(""));
  // The posted name reaches run_declarer only through this check, which is what keeps the page
  // from starting a subcommand that writes.
  if (subcommand_class(name) == Class::read_only) return answer(200, page(config, run_output(name, run_declarer(config, name, {}))));
  return answer(403, page(config, refusal_text(name)));
}

}  // namespace glebeward
