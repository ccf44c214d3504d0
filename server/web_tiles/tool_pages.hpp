// The browser tool pages: search (row 133), the IPLD and SPARQL CID query
// pages (199, 198), the runner console (38), and the /approvals redirect
// (154). Each page is one self-contained document whose script calls the
// JSON routes; nothing here reads the request or keeps state.
//
// The base path goes into markup html-escaped and into scripts as a quoted
// literal, so a base path with quotes or markup cannot leave its context.
// Every value a script takes from an answer is set as text.
#pragma once

#include <string>
#include <string_view>

namespace quillory::web_tiles {

std::string search_page(std::string_view base);
std::string ipld_query_page();
std::string sparql_query_page();
// Links keep the base path as given ("/pastebin/" + "/browse"); the script's
// service bases drop one trailing "/".
std::string runner_page(std::string_view base);

}  // namespace quillory::web_tiles
