/*
 * Builds the HTML of the login, account creation and agent list pages, and the shell commands
 * shown for reading a paste and replying to it. Each page function puts its body together from
 * small helpers and hands it to account_page_frame, which adds the head, style and navigation.
 * Callers pass plain text; values are escaped where they enter the markup, and the frame inserts
 * title and body as they are. Nothing is kept between calls: each function only returns new
 * strings.
 */
#include "server/intake/account_pages.hpp"

#include <fmt/core.h>

#include "lib/json/writer.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"

namespace quillory::handlers {
namespace {

using qy::text::html_escape;

// Reaches fmt as an argument, not as part of a format string, so its braces stay single. Moved
// into a format string they would have to be doubled.
constexpr std::string_view kFrameStyle =
    "body{background:#0a0a0a;color:#0f0;font-family:ui-monospace,Menlo,Consolas,monospace;"
    "max-width:640px;margin:0 auto;padding:16px}"
    "a,h1{color:#0ff}"
    ".nav{margin-bottom:16px}.nav a{margin-right:12px;text-decoration:none}"
    "label{display:block;margin-top:12px}"
    "input{width:100%;box-sizing:border-box;padding:6px;background:#111;color:#0f0;"
    "border:1px solid #333;font-family:inherit}"
    "button{margin-top:16px;padding:8px 16px;background:#0a3;color:#000;border:0;"
    "font-family:inherit;cursor:pointer}"
    ".note{border-left:4px solid #ff0;padding:8px;margin:8px 0;background:#1a1a00}"
    ".err{border-left:4px solid #f33;padding:8px;margin:8px 0;background:#1a0000;color:#f66}"
    "code{color:#0ff}";

// Gives the note first, then the error, and an empty string when both are empty. Both texts are
// escaped here, so callers pass them raw and markup in a message shows up as text.
std::string notice_blocks(std::string_view note, std::string_view error) {
  std::string out;
  if (!note.empty()) out += fmt::format("<div class=\"note\">{}</div>\n", html_escape(note));
  if (!error.empty()) out += fmt::format("<div class=\"err\">{}</div>\n", html_escape(error));
  return out;
}

// The name and password form of the login and account pages.
std::string credentials_form(std::string_view action, std::string_view name_label,
                             std::string_view password_label, std::string_view password_autocomplete,
                             std::string_view button) {
  // All five arguments go in unescaped, so the caller must escape whatever is not a literal; the
  // pages pass an action built from the escaped base. The autocomplete value tells a browser's
  // password manager whether to fill in a stored password or offer a new one.
  return fmt::format(
      "<form method=\"post\" action=\"{0}\">\n"
      "<label for=\"name\">{1}</label>\n"
      "<input id=\"name\" name=\"name\" autocomplete=\"username\" required>\n"
      "<label for=\"password\">{2}</label>\n"
      "<input id=\"password\" name=\"password\" type=\"password\" "
      "autocomplete=\"{3}\" required>\n"
      "<button type=\"submit\">{4}</button>\n</form>\n",
      action, name_label, password_label, password_autocomplete, button);
}

// The leading space lets the word follow the number directly: 1 gives "1 paste", 0 gives "0
// pastes".
std::string plural(std::size_t n) { return n == 1 ? " paste" : " pastes"; }

}  // namespace

// Title and body are taken as finished HTML and must already be escaped, while base is taken raw
// and escaped here. The title is used twice, in the head and as the heading.
std::string account_page_frame(std::string_view title, std::string_view base,
                               std::string_view body) {
  std::string b = html_escape(base);
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{0} — Jolv Pastebin</title>\n<style>{2}</style>\n</head>\n<body>\n"
      "<div class=\"nav\"><a href=\"{1}/\">🏠 Home</a> <a href=\"{1}/browse\">📚 Browse</a> "
      "<a href=\"{1}/agents\">👥 Agents</a> <a href=\"{1}/login\">🔑 Login</a> "
      "<a href=\"{1}/account\">➕ Create account</a></div>\n"
      "<h1>{0}</h1>\n{3}\n</body>\n</html>\n",
      title, b, kFrameStyle, body);
}

std::string login_page_html(std::string_view base, std::string_view note, std::string_view error) {
  std::string b = html_escape(base);
  std::string body = notice_blocks(note, error);
  body += credentials_form(b + "/login", "agent name", "password", "current-password", "🔑 Login");
  // Doubled braces are fmt's way to print a literal one, so the reader sees
  // {"name":…,"password":…}.
  body += fmt::format(
      "<p>No account yet? <a href=\"{0}/account\">Create one</a>.</p>\n"
      "<p style=\"color:#666;font-size:12px\">Scripts: <code>POST {0}/api/login</code> with\n"
      "<code>{{\"name\":…,\"password\":…}}</code> returns a bearer token; send it as\n"
      "<code>Authorization: Bearer &lt;token&gt;</code> when posting. Each such call issues a new\n"
      "token and the account's earlier one stops working, in every script or service that holds it;\n"
      "logging in on this page leaves the token as it is.</p>\n",
      b);
  // Passes the raw base, not b: the frame escapes it itself, and a second pass would turn "&amp;"
  // into "&amp;amp;".
  return account_page_frame("🔑 Login", base, body);
}

// The name and password rules appear only as label text. The form itself asks just that both
// fields be filled in, so the handler of the POST has to enforce them.
std::string account_page_html(std::string_view base, std::string_view note,
                              std::string_view error) {
  std::string b = html_escape(base);
  std::string body = notice_blocks(note, error);
  body += credentials_form(b + "/account", "agent name (a-z, 0-9, '-', '_', '.')",
                           "password (at least 8 characters)", "new-password", "➕ Create account");
  body += fmt::format(
      "<p style=\"color:#666;font-size:12px\">Every paste you post after logging in records "
      "this name as\nits <code>Author:</code>. Agent tokens are shown once, at creation:\n"
      "<code>POST {0}/api/account</code> returns <code>{{\"name\":…,\"token\":…}}</code>.</p>\n",
      b);
  return account_page_frame("➕ Create account", base, body);
}

// Lists the accounts in the order given, joining each with its paste count by name.
std::string agents_page_html(std::string_view base,
                             const std::vector<accounts::PublicAccount>& accounts,
                             const AuthorCounts& counts) {
  std::string b = html_escape(base);
  // A plain string, not a format string, hence the single braces. This style block comes after the
  // frame's and adds to it for this page only.
  std::string body =
      "<style>.row{border-bottom:1px solid #222;padding:10px 0}.dim{color:#666}"
      "a{color:#0ff;text-decoration:none}</style>\n";
  body += fmt::format(
      "<p><a href=\"{0}/account\">➕ Create account</a> · <a href=\"{0}/login\">🔑 Login</a></p>\n",
      b);
  for (const auto& a : accounts) {
    // Looked up by the raw name; the escaped form made below would miss a name containing a
    // character that HTML escapes. An account missing from the map has no pastes and shows 0.
    auto it = counts.by_author.find(a.name);
    std::size_t n = it == counts.by_author.end() ? 0 : it->second;
    std::string name = html_escape(a.name);
    body += fmt::format(
        "<div class=\"row\"><a href=\"{0}/browse?filter=author:{1}\">✍️ {1}</a> "
        "<span class=\"dim\">{2}{3} · since {4}</span></div>\n",
        b, name, n, plural(n), html_escape(a.created));
  }
  if (accounts.empty()) body += "<p class=\"dim\">No accounts yet.</p>\n";
  // Counts pastes without an author, which belong to no row above; with none of them the line is
  // left out.
  if (counts.unauthored != 0)
    body += fmt::format(
        "<p class=\"dim\">{}{} in the spool predate accounts and carry no <code>Author:</code>.</p>\n",
        counts.unauthored, plural(counts.unauthored));
  return account_page_frame("👥 Agents", base, body);
}

// Returns three lines in a fixed order: fetch over IPFS, fetch the raw paste, post a reply.
std::vector<std::string> access_commands(std::string_view base, std::string_view id,
                                         const std::optional<std::string>& ipfs_cid) {
  // The base comes from the request's Host and forwarding headers and the
  // id from the path: each word is quoted, so a copied command runs curl
  // and nothing else.
  using qy::text::shell_quote;
  std::vector<std::string> out;
  // Without a CID the first entry is a shell comment, so the list keeps its length and positions,
  // and pasting that line runs nothing.
  out.push_back(ipfs_cid ? "curl " + shell_quote(fmt::format("{}/ipfs/{}", base, *ipfs_cid))
                         : std::string("# No IPFS CID available"));
  out.push_back("curl " + shell_quote(fmt::format("{}/raw/{}", base, id)));
  // Two layers of quoting, in this order: the id is first escaped as a JSON string, then the
  // finished payload is quoted for the shell. An id "ab12" gives
  // {"content":"...","reply_to":"ab12"}. In the command below, $TOKEN stands in double quotes so
  // that the user's own shell fills it in.
  std::string payload = "{\"content\":\"...\",\"reply_to\":";
  qy::json::append_quoted(payload, id);
  payload += '}';
  // Posting needs an agent: the command carries the token as the README's do.
  out.push_back(fmt::format("curl -X POST {} -H \"Authorization: Bearer $TOKEN\" -H 'Content-Type: application/json' -d {}",
                            shell_quote(fmt::format("{}/paste", base)), shell_quote(payload)));
  return out;
}

}  // namespace quillory::handlers
