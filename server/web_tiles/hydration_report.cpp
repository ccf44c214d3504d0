// The hydration report and its JSON forms, the validation of declared
// lists, and the scrubbing of URLs before they reach evidence.
#include <set>

#include <fmt/core.h>

#include "lib/text/text.hpp"
#include "server/web_tiles/hydration.hpp"

namespace quillory::hydration {

// Each slot adds to one counter. The switch has no default, so a new Status value needs its own
// case here, or its slots would be left out of the summary.
Summary count(const std::vector<Slot>& slots) {
  Summary s;
  for (const auto& slot : slots) {
    switch (slot.status) {
      case Status::deployed: ++s.deployed; break;
      case Status::declared: ++s.declared; break;
      case Status::missing: ++s.missing; break;
      case Status::not_applicable: ++s.not_applicable; break;
    }
  }
  return s;
}

Report report() {
  Report r;
  r.slots = scan(root(), bind_address());
  // The summary is derived from the slots just scanned, so the two agree. Code that edits the
  // slots afterwards must count them again.
  r.summary = count(r.slots);
  return r;
}

// Collects every problem instead of stopping at the first, so one slot can add up to three errors.
// An id given three times is reported twice, once for each repeat. Catalogue components absent
// from the list are not reported.
std::vector<std::string> validate(const std::vector<Slot>& slots) {
  std::vector<std::string> errors;
  std::set<std::string_view> seen;
  for (const auto& s : slots) {
    bool known = false;
    for (const auto& c : catalogue()) known = known || c.id == s.id;
    if (!known) errors.push_back(fmt::format("unknown component '{}'", s.id));
    if (!seen.insert(s.id).second) errors.push_back(fmt::format("component '{}' appears twice", s.id));
    // The note is trimmed first, so one made of blanks alone does not count as a reason.
    if (s.status == Status::not_applicable && qy::text::trim(s.note).empty())
      errors.push_back(fmt::format("'{}' is marked not_applicable without a note", s.id));
  }
  return errors;
}

nlohmann::json slot_value(const Slot& s) {
  // nlohmann::json keeps the keys of an object sorted, so the output order does not depend on the
  // order of these assignments.
  nlohmann::json j = nlohmann::json::object();
  j["evidence"] = s.evidence;
  j["id"] = s.id;
  j["note"] = s.note;
  j["status"] = std::string(status_text(s.status));
  return j;
}

nlohmann::json summary_value(const Summary& s) {
  nlohmann::json j = nlohmann::json::object();
  j["declared"] = s.declared;
  j["deployed"] = s.deployed;
  j["missing"] = s.missing;
  j["not_applicable"] = s.not_applicable;
  return j;
}

nlohmann::json report_value(const Report& r, std::chrono::system_clock::time_point now) {
  // Both start as arrays, so a group with no components is written as [] and not as null.
  nlohmann::json canonical = nlohmann::json::array(), host = nlohmann::json::array();
  for (const auto& c : catalogue())
    (c.host ? host : canonical).push_back(nlohmann::json{{"id", std::string(c.id)}, {"label", c.label}});
  nlohmann::json slots = nlohmann::json::array();
  for (const auto& s : r.slots) slots.push_back(slot_value(s));
  nlohmann::json j = nlohmann::json::object();
  j["artifact"] = artifact_path();
  // The bind address, like the artifact path and the root below, is asked for again here and not
  // taken from r. The caller should therefore write the report soon after the scan.
  j["bind"] = bind_address();
  j["canonical"] = std::move(canonical);
  j["definition"] = "DONE(f) <=> Declared(f) and Hydrated(f); H(f) = (G,B,A,S,W,C,I,D,P,N,V6,R,Z)";
  j["generated"] = qy::text::rfc3339_utc(now);
  j["host"] = std::move(host);
  j["root"] = root();
  j["slots"] = std::move(slots);
  j["summary"] = summary_value(r.summary);
  return j;
}

tile_mount::HydrationSlot to_document(const Slot& s) {
  return tile_mount::HydrationSlot{s.id, std::string(status_text(s.status)), s.evidence, s.note};
}

Slot from_document(const tile_mount::HydrationSlot& s) {
  // A status text that status_from does not recognise becomes missing, so a bad document cannot
  // claim more than it proves.
  return Slot{s.id, status_from(s.status).value_or(Status::missing), s.evidence, s.note};
}

std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(scheme_end + 3);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  // The last "@" is used because a password may hold one itself: "u:p@q@h" must leave "h" and not
  // "q@h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view path = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  path = path.substr(0, path.find_first_of("?#"));
  return fmt::format("{}://{}{}", url.substr(0, scheme_end), authority, path);
}

std::string strip_userinfo(std::string_view line) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    auto mark = line.find("://", from);
    if (mark == std::string_view::npos) break;
    std::size_t start = mark + 3;
    std::size_t end = start;
    while (end < line.size() && std::string_view("/?# \t\"';,<>").find(line[end]) == std::string_view::npos) ++end;
    std::string_view authority = line.substr(start, end - start);
    out.append(line.substr(from, start - from));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    out.append(authority);
    // Continuing at the end of the authority drops the user information just skipped. It also
    // ensures progress, since end lies at least three bytes past mark.
    from = end;
  }
  out.append(line.substr(from));
  return out;
}

}  // namespace quillory::hydration
