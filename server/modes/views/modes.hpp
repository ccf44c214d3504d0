// The paste view modes: which of "org", "wiki", "notebook" and "chat" a
// paste opens in, the mode bar, the framed view and its renderers (inline
// markup, markdown, org, notebook cells, chat thread), and the small services
// the paste page and the notebook and chat routes share.
// Everything here is pure or reads files per call (BASE_PATH, UUCP_SPOOL and
// the spool are read at each call); safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/model/records.hpp"

namespace quillory::accounts {
class Sessions;
}

namespace quillory::modes {

// Trimmed, ASCII-lower-cased title → paste id; the last line of a title wins.
using TitleMap = std::unordered_map<std::string, std::string>;
using Index = std::vector<const model::PasteIndex*>;

// ---- frame (selection, bar, view, shared services) ------------------------

std::optional<std::string> resolve(std::optional<std::string_view> mode_query, const std::vector<std::string>& keywords,
                                   std::string_view content);
// The id and base are HTML-escaped here (the same bytes for slug ids and
// ordinary base paths).
std::string switch_bar(std::string_view id, std::string_view base, const std::optional<std::string>& mode);
// The framed view; the content is the paste text after strip_page_markers.
// It also sets window.__pastebinBase for the notebook and chat scripts.
std::string view(std::string_view mode, std::string_view id, std::string_view title, std::string_view content,
                 const Index& index, bool signed_in, const std::optional<std::string>& agent);
std::string strip_page_markers(std::string_view content);
std::vector<std::string> action_items(std::string_view content);
// The acting agent, or the 401 {"error":"login required","login":"{base}/login"}.
qy::http::Response login_refusal();
std::expected<std::string, qy::http::Response> gate(const qy::http::Request& req, accounts::Sessions& sessions);
// The server's one spool rule (handlers::spool_dir).
std::string spool();
std::optional<std::string> find_id_by_title(const std::string& spool, std::string_view title);
// HTML escaping with "&#39;".
std::string e(std::string_view s);
// The text without the sheaf section the intake appends to every paste.
std::string_view without_sheaf(std::string_view text);
// BASE_PATH, empty when unset or not UTF-8.
std::string base_path();
TitleMap title_map(const Index& index);

// ---- inline markup and block steps ----------------------------------------

std::string inline_markup(std::string_view text, const TitleMap& titles, std::string_view base);
std::string emphasise_text(std::string_view text);
std::string table_html(const std::vector<std::string>& rows, const TitleMap& titles, std::string_view base);
std::optional<std::string> ordered_item(std::string_view line);
void flush_paragraph(std::string& out, std::vector<std::string>& paragraph);
void flush_table(std::string& out, std::vector<std::string>& table, const TitleMap& titles, std::string_view base);
void close_list(std::string& out, std::string& open_list);
// Lines at "\n", a trailing "\r" removed.
std::vector<std::string_view> lines_of(std::string_view text);

// ---- renderers ------------------------------------------------------------

std::string markdown(std::string_view text, const TitleMap& titles, std::string_view base);
std::string wiki_body(std::string_view text, const TitleMap& titles, std::string_view base);
std::string org_body(std::string_view text, const TitleMap& titles, std::string_view base);
std::string org_inline(std::string_view text, const TitleMap& titles, std::string_view base);

struct Cell {
  std::string language;
  std::string source;
  bool operator==(const Cell&) const = default;
};
bool is_cell_marker(std::string_view line);
std::vector<Cell> cells(std::string_view text);
std::string notebook_body(std::string_view id, std::string_view content, const TitleMap& titles, std::string_view base,
                          bool signed_in);
std::string chat_body(std::string_view id, std::string_view title, std::string_view content, const Index& index,
                      std::string_view base, bool signed_in, const std::optional<std::string>& agent);

}  // namespace quillory::modes
