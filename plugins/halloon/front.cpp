/*
 * Runs the plugin's mDNS commands and returns their results as JSON, with failures as a text on
 * the error side. run() splits the arguments into words and picks the command: listing the
 * announcement table, browsing the network for one service type, or checking which table entries
 * are answered there. The table is read again on each call that needs it, so an edit shows without
 * a new Config. Browsing holds the call for its whole window, which is why the seconds are bounded
 * before any listening starts.
 */
#include "plugins/halloon/front.hpp"

#include <set>
#include <vector>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "plugins/beaconet/mdns.hpp"
#include "plugins/beaconet/records.hpp"

namespace halloon {
namespace {

// The longest window in seconds, itself allowed: 30 passes and 31 is refused. The error texts
// spell out 30s on their own and have to change with it.
constexpr std::uint64_t kCap = 30;

// Splits on runs of whitespace and knows no quoting, so "  a   3 " gives "a" and "3".
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    // False only after trailing whitespace, where an empty word would otherwise be added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Json txt_json(const beaconet::Txt& t) {
  // Made an object at once, so an empty TXT set is written as {} and not as null.
  Json o = Json::object();
  for (const auto& [k, v] : t) o[k] = v;
  return o;
}

Json record_json(const beaconet::TableRecord& r) {
  const beaconet::Announcement& a = r.announcement;
  return Json{{"allocation", r.allocation}, {"fullname", a.fullname()}, {"host", a.host()},
              {"instance", a.instance()},   {"port", a.port()},         {"txt", txt_json(a.txt())},
              {"type", a.service_type()}};
}

Json found_json(const beaconet::Found& f) {
  return Json{{"addresses", f.addresses}, {"fullname", f.fullname}, {"port", f.port}, {"txt", txt_json(f.txt)}};
}

std::expected<Json, std::string> records(const Config& c) {
  auto recs = beaconet::read_table(c.table);
  if (!recs) return std::unexpected(recs.error());
  Json list = Json::array();
  for (const auto& r : *recs) list.push_back(record_json(r));
  return list;
}

std::expected<Json, std::string> browse(const std::vector<std::string>& w) {
  if (w.empty()) return std::unexpected("mdns_browse needs a service type, e.g. `mdns_browse _ipfs-gw._tcp 3`");
  std::uint64_t seconds = 3;
  // The window is optional and defaults to 3 seconds; words after the second are ignored.
  if (w.size() > 1) {
    auto s = read_seconds(w[1]);
    if (!s) return std::unexpected(s.error());
    seconds = *s;
  }
  if (seconds > kCap)
    return std::unexpected("seconds " + std::to_string(seconds) +
                           " is over the 30s cap: a YEB command is one call, not a watch");
  auto found = beaconet::browse(w[0], std::chrono::seconds(seconds));
  if (!found) return std::unexpected("browse " + w[0] + ": " + found.error());
  Json list = Json::array();
  for (const auto& f : *found) list.push_back(found_json(f));
  return Json{{"count", found->size()}, {"found", list}, {"ok", true}, {"seconds", seconds}, {"type", w[0]}};
}

// Compares the table with what the network answers. The first word is the window here, not a
// service type, because the types come from the table.
std::expected<Json, std::string> check(const Config& c, const std::vector<std::string>& w) {
  std::uint64_t seconds = 2;
  if (!w.empty()) {
    auto s = read_seconds(w[0]);
    if (!s) return std::unexpected(s.error());
    seconds = *s;
  }
  if (seconds > kCap) return std::unexpected("seconds " + std::to_string(seconds) + " is over the 30s cap");
  auto recs = beaconet::read_table(c.table);
  if (!recs) return std::unexpected(recs.error());
  // Each type once, in the order of first appearance. The results are read by the same index, so
  // this order must not change between the browse and the loop over them.
  std::vector<std::string> types;
  for (const auto& r : *recs)
    if (std::find(types.begin(), types.end(), r.announcement.service_type()) == types.end())
      types.push_back(r.announcement.service_type());
  // All types in one window of SECONDS, one responder.
  auto results = beaconet::browse_many(types, std::chrono::seconds(seconds));
  std::map<std::string, std::vector<std::string>> seen;
  Json errors = Json::array();
  for (std::size_t i = 0; i < types.size(); ++i) {
    // A type that fails is noted and the others go on. Its records then count as unanswered with
    // an empty seen list, so errors has to be read together with answered.
    if (!results[i]) {
      errors.push_back(types[i] + ": " + results[i].error());
      continue;
    }
    auto& names = seen[types[i]];
    for (const auto& f : *results[i]) names.push_back(f.fullname);
  }
  Json list = Json::array();
  std::size_t answered = 0;
  for (const auto& r : *recs) {
    const std::string full = r.announcement.fullname();
    std::vector<std::string> s;
    if (auto it = seen.find(r.announcement.service_type()); it != seen.end()) s = it->second;
    // Only an exactly equal full name counts. With two records of one type and a reply from one of
    // them, answered is 1 and checked is 2, and both records list the name that was seen.
    bool yes = std::find(s.begin(), s.end(), full) != s.end();
    answered += yes;
    list.push_back(Json{{"allocation", r.allocation}, {"answered", yes}, {"fullname", full}, {"seen", s}});
  }
  // ok says that the check ran, not that everything answered; it stays true with errors or
  // unanswered records.
  return Json{{"answered", answered}, {"checked", recs->size()}, {"errors", errors},
              {"ok", true},         {"records", list},          {"seconds", seconds}};
}

}  // namespace

// Refuses 0 and anything that is not an unsigned number, but does not apply the upper limit. A
// caller that listens must compare with kCap itself, as browse and check do.
std::expected<std::uint64_t, std::string> read_seconds(std::string_view word) {
  auto v = qy::text::parse_unsigned<std::uint64_t>(word);
  if (!v) return std::unexpected("seconds " + qy::text::debug_quoted(word) + " is not a number");
  if (*v == 0) return std::unexpected("seconds 0 would listen for nothing");
  return *v;
}

// Blank text gives the default table. Text that is not JSON is an error, yet valid JSON without a
// string "table" keeps the default silently.
std::expected<std::unique_ptr<Config>, std::string> read_config(std::string_view text) {
  std::string_view t = text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  auto c = std::make_unique<Config>();
  c->table = kDefaultTable;
  if (t.empty()) return c;
  auto v = qy::plugin::front_a::parse_json(t);
  if (!v) return std::unexpected("config is not JSON: " + v.error());
  if (v->is_object())
    if (auto it = v->find("table"); it != v->end() && it->is_string()) c->table = it->get<std::string>();
  return c;
}

std::expected<Json, std::string> run(const Config& c, std::string_view method, std::string_view args) {
  const std::vector<std::string> w = words(args);
  if (method == "mdns_status" || method == "mdns_records") {
    auto recs = records(c);
    if (!recs) return std::unexpected(recs.error());
    Json out{{"count", recs->size()}, {"ok", true}, {"records", *recs}, {"table", c.table}};
    // mdns_status is the mdns_records answer with the host's own addresses and the plugin's name
    // and version added.
    if (method == "mdns_status") {
      Json addrs = Json::array();
      for (const auto& a : beaconet::lan_ipv4()) addrs.push_back(beaconet::dotted(a));
      out["addresses"] = addrs;
      out["plugin"] = kName;
      out["version"] = kVersion;
    }
    return out;
  }
  if (method == "mdns_browse") return browse(w);
  if (method == "mdns_check") return check(c, w);
  return std::unexpected("unknown command: " + std::string(method) +
                         " (known: mdns_status, mdns_records, mdns_browse, mdns_check)");
}

}  // namespace halloon
