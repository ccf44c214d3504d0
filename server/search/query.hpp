// The query-string readers of the search routes. They differ on purpose
// and must not be folded into one:
//  - parse_query_param: first value, name and value trimmed, "+" is a
//    space, invalid UTF-8 replaced (the search API, the document view);
//  - raw_term: the CID and IPFS-name searches' undecoded term, the text
//    after the first "=" up to the next "=";
//  - ipfs_name_params: "name"/"cid", the last piece wins, "+" kept, the
//    undecoded value when decoding does not give UTF-8;
//  - cid_scan_query / cid_scan_filter: the first piece of a set of names
//    decides, even with an empty value; "+" kept.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/core/query_param.hpp"
#include "server/search/catalogue.hpp"

namespace qy::http { class Request; }

namespace quillory::handlers {

// parse_query_param is the shared one of server/core.

struct Sources {
  bool spool_pastes = true;
  bool docs = true;
  bool git = true;
  bool chats = true;
  static Sources parse(std::string_view uri);
  bool operator==(const Sources&) const = default;
};

// The text after the "?" of a request target ("" without one).
std::string_view query_string_of(std::string_view target);

std::string raw_term(std::string_view query_string);

struct IpfsNameParams {
  std::string name;
  std::string cid;
};
IpfsNameParams ipfs_name_params(std::string_view query_string);

// Percent-decoding with "+" kept; the value as it stands when the decoded
// bytes are not UTF-8.
std::string decode_keep_plus(std::string_view value);

std::string cid_scan_query(const qy::http::Request& req);
cid_collection::ScanFilter cid_scan_filter(const qy::http::Request& req);
// The same on a bare query string.
std::string cid_scan_query_of(std::string_view query_string);
cid_collection::ScanFilter cid_scan_filter_of(std::string_view query_string);

}  // namespace quillory::handlers
