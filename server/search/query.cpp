/*
 * Turns the query strings of search requests into typed parameters, under rules that differ from
 * search to search. A shared walker cuts the string at "&" and hands over name, value and whether
 * an "=" was there; the callback's return value decides whether the walk goes on, which is how one
 * reader lets the last piece win and the others the first. Those readers compare names undecoded,
 * while the source switches go through parse_query_param. Nothing is kept between calls.
 */
#include "server/search/query.hpp"

#include <vector>

#include "lib/http/request.hpp"
#include "lib/text/text.hpp"

namespace quillory::handlers {

namespace {

// Pieces between "&"; when skip_empty, empty pieces are dropped.
template <class F>
void for_pieces(std::string_view qs, bool skip_empty, F&& f) {
  std::size_t pos = 0;
  // The "<=" lets a trailing "&" yield a last empty piece: "a=1&" gives "a=1" and then "", unless
  // skip_empty drops it.
  while (pos <= qs.size()) {
    const std::size_t amp = qs.find('&', pos);
    std::string_view piece = qs.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!(skip_empty && piece.empty())) {
      const std::size_t eq = piece.find('=');
      const bool has_eq = eq != std::string_view::npos;
      if (!f(piece.substr(0, eq), has_eq ? piece.substr(eq + 1) : std::string_view(), has_eq)) return;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
}

std::string_view after_question(std::string_view uri) {
  const std::size_t q = uri.find('?');
  return q == std::string_view::npos ? uri : uri.substr(q + 1);
}

}  // namespace

Sources Sources::parse(std::string_view uri) {
  Sources s;
  const auto sources = parse_query_param(uri, "sources");
  if (sources) {
    // Naming sources replaces the all-on default, so "sources=git, docs" leaves pastes and chats
    // off; unknown names are passed over.
    s = Sources{false, false, false, false};
    std::string_view list = *sources;
    std::size_t pos = 0;
    while (pos <= list.size()) {
      const std::size_t c = list.find(',', pos);
      const std::string_view n = qy::text::trim(list.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
      if (n == "paste" || n == "pastes" || n == "post" || n == "posts") s.spool_pastes = true;
      else if (n == "doc" || n == "docs") s.docs = true;
      else if (n == "chat" || n == "chats" || n == "logs") s.chats = true;
      else if (n == "git" || n == "repos") s.git = true;
      if (c == std::string_view::npos) break;
      pos = c + 1;
    }
  }
  if (const auto dirs = parse_query_param(uri, "dirs")) {
    s.docs = *dirs != "0";
    // Without "sources", "dirs" also narrows the search: "dirs=0" leaves only pastes on, "dirs=1"
    // pastes and docs. With it, only docs is overridden.
    if (!sources) {
      s.git = false;
      s.chats = false;
    }
  }
  return s;
}

std::string_view query_string_of(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string raw_term(std::string_view qs) {
  const std::size_t eq = qs.find('=');
  if (eq == std::string_view::npos) return {};
  // "&" does not end the term: "q=ab&x=1" gives "ab&x", and "q=a=b" gives "a".
  const std::string_view rest = qs.substr(eq + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

std::string decode_keep_plus(std::string_view value) {
  std::string d = qy::text::percent_decode(value);
  if (!qy::text::is_valid_utf8(d)) return std::string(value);
  return d;
}

IpfsNameParams ipfs_name_params(std::string_view qs) {
  IpfsNameParams p;
  for_pieces(qs, false, [&](std::string_view n, std::string_view v, bool has_eq) {
    // A bare "name" without "=" is ignored, so it cannot clear a value set by an earlier piece.
    if (!has_eq) return true;
    if (n == "name") p.name = decode_keep_plus(v);
    else if (n == "cid") p.cid = decode_keep_plus(v);
    return true;
  });
  return p;
}

std::string cid_scan_query_of(std::string_view qs) {
  std::string out;
  for_pieces(qs, true, [&](std::string_view n, std::string_view v, bool) {
    // A bare "q" does count here: "q&name=x" stops at the first piece and gives an empty query.
    if (n != "q" && n != "name" && n != "cid") return true;
    out = decode_keep_plus(v);
    return false;
  });
  return out;
}

cid_collection::ScanFilter cid_scan_filter_of(std::string_view qs) {
  cid_collection::ScanFilter f;
  for_pieces(qs, true, [&](std::string_view n, std::string_view v, bool) {
    if (n != "filter" && n != "f") return true;
    f = cid_collection::ScanFilter::parse(decode_keep_plus(v));
    return false;
  });
  return f;
}

std::string cid_scan_query(const qy::http::Request& req) { return cid_scan_query_of(req.query); }
cid_collection::ScanFilter cid_scan_filter(const qy::http::Request& req) { return cid_scan_filter_of(req.query); }

}  // namespace quillory::handlers
