/*
 * Keeps the table that assigns tasks and posts to named addresses, held in memory and mirrored to
 * a JSON file. Local entries come in through add; entries from peers pass take_remote, which
 * parses, checks and tags them, before record_remote applies the quotas. AssignmentStore guards
 * the list with one mutex, loads the file on first use and writes the whole list back after a
 * change. A file that cannot be read is remembered and moved aside before the first write, so its
 * content is not lost.
 */
#include "server/mesh/assignments.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"

namespace quillory::ports {

namespace j = qy::json;

namespace {

// 64 MiB, that is 64 * 1048576 = 67108864 bytes, passed as the limit when the stored file is read.
constexpr std::size_t kMaxFileBytes = 64u << 20;

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::ports"};
  return log;
}

// One description serves both reading and writing, so a field changed here alters the stored file
// and what peers may send. assignment_json lists its fields separately and has to be kept in step
// by hand.
const j::Record<Assignment>& assignment_record() {
  static const j::Record<Assignment> r{"Assignment",
                                       {
                                           j::required("port", &Assignment::port),
                                           j::with_default("addr_kind", &Assignment::addr_kind),
                                           j::required("kind", &Assignment::kind),
                                           j::required("id", &Assignment::id),
                                           j::optional("note", &Assignment::note),
                                           j::required("created_at", &Assignment::created_at),
                                           j::optional("source", &Assignment::source),
                                       }};
  return r;
}

// Assignments are objects; the record's array form is not accepted.
bool read_object(j::Reader& r, Assignment& out) {
  if (r.peek() != j::Kind::object) return r.fail_invalid_type("struct Assignment");
  return assignment_record().read(r, out);
}

// The "remote:" prefix is what take_remote puts before the sender. Quota counting and the choice
// of entries to drop both depend on it, so the two spellings must match.
bool is_remote(const Assignment& a) { return a.source && a.source->starts_with("remote:"); }

// Identity is port, kind and id. Two entries that differ just in note, time or source are
// duplicates, and the one already held stays.
bool same(const Assignment& a, const Assignment& b) { return a.port == b.port && a.kind == b.kind && a.id == b.id; }

bool holds(const std::vector<Assignment>& list, const Assignment& a) {
  for (const auto& e : list)
    if (same(e, a)) return true;
  return false;
}

nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// The element texts of an "assignments" array member, or none when the
// payload is not an object with such a member (a repeated member counts
// by its last value, as a generic reading would).
std::optional<std::vector<std::string_view>> assignment_items(std::string_view payload) {
  j::Reader r(payload);
  if (r.peek() != j::Kind::object) return std::nullopt;
  std::optional<std::vector<std::string_view>> found;
  r.begin_object();
  std::string_view key;
  while (r.next_key(key)) {
    const bool is_items = key == "assignments";
    if (!r.colon()) break;
    if (is_items && r.peek() == j::Kind::array) {
      std::vector<std::string_view> items;
      r.begin_array();
      while (r.next_element()) {
        const std::size_t at = r.offset();
        if (!r.skip_value()) break;
        items.push_back(payload.substr(at, r.offset() - at));
      }
      r.end_array();
      found = std::move(items);
    } else {
      // A later "assignments" that is not an array cancels an earlier one, in keeping with the
      // last value counting.
      if (is_items) found.reset();
      if (!r.skip_value()) break;
    }
  }
  r.end_object();
  if (r.failed()) return std::nullopt;
  return found;
}

// Builds a name beside the original, such as "x.json.bad-STAMP". If that is taken, it tries "-1",
// "-2" and so on up to "-999".
std::string aside_name(const std::filesystem::path& path) {
  const std::string base = path.string() + ".bad-" + qy::text::utc_stamp_now();
  std::string name = base;
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(name, ec) && n < 1000; ++n) name = base + "-" + std::to_string(n);
  return name;
}

}  // namespace

std::string_view default_addr_kind() { return "port"; }

// The environment is read on each call, so the result can change while the process runs. An unset
// variable or one that is not valid UTF-8 gives the default path.
std::filesystem::path assignments_path() {
  const char* v = std::getenv("HARBORD_ASSIGNMENTS");
  if (!v || !qy::text::is_valid_utf8(v)) return std::string(kDefaultAssignments);
  return std::string(v);
}

std::string assignments_source() { return assignments_path().string(); }

std::expected<Assignment, std::string> read_assignment(std::string_view text) {
  j::Reader r(text);
  Assignment a;
  // finish makes sure that nothing but the one object is in the text; a valid object followed by
  // more input is refused.
  if (!read_object(r, a) || !r.finish()) return std::unexpected(r.error());
  return a;
}

std::expected<std::vector<Assignment>, std::string> read_assignments(std::string_view text) {
  j::Reader r(text);
  std::vector<Assignment> list;
  if (r.peek() != j::Kind::array) {
    r.fail_invalid_type("a sequence");
    return std::unexpected(r.error());
  }
  r.begin_array();
  while (r.next_element()) {
    // Each element is read straight into its new slot. A failure leaves a half-filled entry at the
    // end, which does no harm because the list is dropped when the error is returned below.
    if (!read_object(r, list.emplace_back())) break;
  }
  if (!r.end_array() || !r.finish()) return std::unexpected(r.error());
  return list;
}

std::string write_assignments(const std::vector<Assignment>& list) {
  return assignment_record().write_list(list, j::Style::pretty);
}

// An absent note or source appears as null instead of being left out, so the keys are the same for
// each assignment.
nlohmann::json assignment_json(const Assignment& a) {
  return {{"port", a.port},   {"addr_kind", a.addr_kind},   {"kind", a.kind},    {"id", a.id},
          {"note", opt(a.note)}, {"created_at", a.created_at}, {"source", opt(a.source)}};
}

nlohmann::json assignments_json(const std::vector<Assignment>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : list) out.push_back(assignment_json(a));
  return out;
}

namespace {

// Reads n digits starting at at and checks the value against least and most, both included.
// Running past the end of s is a plain false, so callers need no length check of their own. For
// "2025-01-02", at 5 and n 2 give 1, which passes as a month from 1 to 12.
bool digits(std::string_view s, std::size_t at, std::size_t n, int least, int most) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return v >= least && v <= most;
}

// 2025-01-02T03:04:05[.fff[fff[fff]]]+00:00, as rfc3339_utc writes it.
bool utc_stamp_form(std::string_view s) {
  // 25 is the shortest form: 19 characters up to the seconds plus six for "+00:00". Second 60 is
  // let through for leap seconds.
  if (s.size() < 25 || !digits(s, 0, 4, 0, 9999) || s[4] != '-' || !digits(s, 5, 2, 1, 12) || s[7] != '-' ||
      !digits(s, 8, 2, 1, 31) || s[10] != 'T' || !digits(s, 11, 2, 0, 23) || s[13] != ':' ||
      !digits(s, 14, 2, 0, 59) || s[16] != ':' || !digits(s, 17, 2, 0, 60))
    return false;
  std::string_view rest = s.substr(19);
  if (rest.starts_with('.')) {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // n counts the dot as well, so 4, 7 and 10 stand for three, six or nine digits. ".123+00:00"
    // stops at n = 4 and leaves the offset to be compared; a "Z" ending is not accepted.
    if (n != 4 && n != 7 && n != 10) return false;
    rest.remove_prefix(n);
  }
  return rest == "+00:00";
}

mesh::Refusal bad_payload(std::string reason) { return mesh::Refusal{400, std::move(reason)}; }

}  // namespace

// Returns the reason to refuse a received entry, or nothing if it may be kept. The reason goes
// into the reply to the sender, so values taken from the entry are quoted for display.
std::optional<std::string> remote_problem(const Registry& registry, const Assignment& a) {
  if (a.kind != "task" && a.kind != "post") return "kind must be 'task' or 'post', not " + qy::text::debug_quoted(a.kind);
  if (qy::text::trim(a.id).empty()) return std::string("id must not be empty");
  if (mesh::has_control_or_bidi(a.id))
    return "id holds control or bidirectional formatting characters: " + qy::text::debug_quoted(a.id);
  // add stores whatever name and kind resolve gives back, but a received entry must already carry
  // exactly those. Otherwise it would be stored under a name that assignment_tags, which compares
  // exactly, could not match.
  auto address = resolve(registry, a.port);
  if (!address || address->name != a.port || address->kind != a.addr_kind)
    return "no " + qy::text::debug_quoted(a.addr_kind) + " address named " + qy::text::debug_quoted(a.port) + " here";
  if (!utc_stamp_form(a.created_at))
    return "created_at is not a UTC time stamp: " + qy::text::debug_quoted(a.created_at);
  return std::nullopt;
}

// An estimate for quotas, not the size in the file: a flat 128 plus the text lengths. For port
// "web", addr_kind "port", kind "task", id "a1", a 25-character time and source "remote:p" it is
// 128 + 3 + 4 + 4 + 2 + 25 + 8 = 174. Held and incoming entries are measured alike, so the
// comparison stays consistent.
std::uint64_t stored_bytes(const Assignment& a) {
  return 128 + a.port.size() + a.addr_kind.size() + a.kind.size() + a.id.size() + (a.note ? a.note->size() : 0) +
         a.created_at.size() + (a.source ? a.source->size() : 0);
}

// Turns a payload into the entries that are new here, without storing them. The payload is either
// an object with an "assignments" array or a single assignment. One bad item refuses the whole
// payload, while duplicates are passed over silently, so an empty result is a success.
std::expected<std::vector<Assignment>, mesh::Refusal> take_remote(std::string_view payload, std::string_view sender,
                                                                  const Registry& registry,
                                                                  const std::vector<Assignment>& held) {
  {
    // Checks that the whole text is one JSON value first. After this, no result from
    // assignment_items can only mean a different shape, not broken JSON, and treating the payload
    // as a single assignment is justified.
    j::Reader r(payload);
    if (!r.skip_value() || !r.finish()) return std::unexpected(bad_payload("payload: " + r.error()));
  }
  std::vector<std::string_view> items;
  if (auto found = assignment_items(payload))
    items = std::move(*found);
  else
    items.push_back(payload);
  if (items.size() > kMaxRemoteItems) {
    logger().warn("ports: payload from {} holds {} assignments; only the first {} are read", mesh::log_cut(sender),
                  items.size(), kMaxRemoteItems);
    // Items past the limit are cut off and logged, not refused, so the sender still gets the first
    // ones recorded.
    items.resize(kMaxRemoteItems);
  }
  std::vector<Assignment> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string at = "assignment " + std::to_string(i) + ": ";
    if (items[i].size() > kMaxRemoteItemBytes)
      return std::unexpected(
          mesh::Refusal{413, at + "larger than " + std::to_string(kMaxRemoteItemBytes) + " bytes"});
    auto a = read_assignment(items[i]);
    if (!a) return std::unexpected(bad_payload(at + a.error()));
    if (auto problem = remote_problem(registry, *a)) return std::unexpected(bad_payload(at + *problem));
    // Checks the entries taken so far as well as those held, so a payload that repeats an item
    // adds it once.
    if (holds(held, *a) || holds(out, *a)) continue;
    // Overwrites any source the payload claimed. Usage per sender is counted by this value, so it
    // must come from the sender's name as given by the caller.
    a->source = "remote:" + std::string(sender);
    out.push_back(std::move(*a));
  }
  return out;
}

// Failures are logged and not returned, so a caller cannot tell from here whether the file was
// written.
void persist(const std::vector<Assignment>& list, const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent path, and then there is no directory to create.
  if (!dir.empty()) {
    if (auto made = qy::fs::make_dirs(dir); !made) {
      logger().warn("ports: cannot create {}: {}", dir.string(), made.error());
      return;
    }
  }
  // The record writer cannot fail (bad UTF-8 becomes U+FFFD), so the
  // "cannot serialize" warning has no cause here.
  const std::string text = write_assignments(list);
  if (auto w = qy::fs::write_atomic(path, text); !w)
    logger().warn("ports: cannot write {}: {}", path.string(), w.error());
}

void persist(const std::vector<Assignment>& list) { persist(list, assignments_path()); }

// Gives one tag per assignment of this address, separated by spaces, or a muted dash when there
// are none. Kind and id are escaped because they go straight into the page.
std::string assignment_tags(const std::vector<Assignment>& list, std::string_view name) {
  std::string out;
  for (const auto& a : list) {
    if (a.port != name) continue;
    if (!out.empty()) out += ' ';
    out += "<span class=\"tag\">" + html_escape(a.kind) + ":" + html_escape(a.id) + "</span>";
  }
  return out.empty() ? "<span class=\"muted\">-</span>" : out;
}

AssignmentStore::AssignmentStore(std::optional<std::filesystem::path> path, std::function<Clock::time_point()> now)
    : path_(std::move(path)), now_(std::move(now)) {}

// Without a fixed path the location is looked up anew each time and may differ between the load
// and a later write.
std::filesystem::path AssignmentStore::path() const { return path_ ? *path_ : assignments_path(); }

// Needs mu_ held. The list is created before the file is read, so a failed load leaves an empty
// table and is not tried again. bad_file_ then records that the path holds something that must be
// kept before the next write.
void AssignmentStore::load_locked() {
  if (list_) return;
  list_.emplace();
  const std::filesystem::path p = path();
  auto text = qy::fs::read_file(p, kMaxFileBytes);
  if (!text) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is later kept
    // aside. A file that does not exist is the normal first start and is not marked.
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) bad_file_ = p;
    return;
  }
  if (!qy::text::is_valid_utf8(*text)) {
    bad_file_ = p;
    return;
  }
  auto list = read_assignments(*text);
  if (!list) {
    // An empty or blank file does not parse as a list, but it holds nothing worth keeping, so it
    // is simply taken as an empty table.
    if (!qy::text::trim(*text).empty()) bad_file_ = p;
    return;
  }
  *list_ = std::move(*list);
  cap_locked();
}

// Needs mu_ held and list_ loaded. Entries are appended, so the front is the oldest. With five too
// many and three of them received, the three received entries go first and then the two oldest of
// the rest.
void AssignmentStore::cap_locked() {
  if (list_->size() <= kMaxAssignments) return;
  const std::size_t drop = list_->size() - kMaxAssignments;
  // Received entries go before the operator's own.
  std::size_t left = drop;
  // The counter is captured by reference, so it keeps its count even if the algorithm copies the
  // predicate. What remains in it afterwards is the number still to be taken from the front.
  std::erase_if(*list_, [&left](const Assignment& a) {
    if (left == 0 || !is_remote(a)) return false;
    --left;
    return true;
  });
  list_->erase(list_->begin(), list_->begin() + static_cast<std::ptrdiff_t>(left));
  logger().warn("ports: the assignment table holds at most {} assignments; the {} oldest were dropped",
                kMaxAssignments, drop);
}

// Needs mu_ held and list_ loaded. The unreadable file is renamed before anything is written in
// its place. If the rename fails, bad_file_ stays set, so the next change tries again; until then
// the new entries live in memory alone.
void AssignmentStore::persist_locked() {
  const std::filesystem::path p = path();
  // The path may have changed since the load, and then the marked file is not the one about to be
  // written and needs no renaming.
  if (bad_file_ && *bad_file_ == p) {
    const std::string aside = aside_name(p);
    std::error_code ec;
    std::filesystem::rename(p, aside, ec);
    if (ec) {
      // Never overwrite what could not be read and could not be kept.
      logger().warn("ports: {} was unreadable and cannot be kept aside ({}); not written", p.string(), ec.message());
      return;
    }
    logger().warn("ports: {} was unreadable; kept as {}", p.string(), aside);
  }
  bad_file_.reset();
  persist(*list_, p);
}

// Returns a copy made under the lock, so the caller can go through it freely while other threads
// add entries.
std::vector<Assignment> AssignmentStore::all() {
  std::lock_guard lk(mu_);
  load_locked();
  return *list_;
}

// Checks and resolves before taking the lock. Adding something already held is a success that
// returns the stored entry, with its old note and time, and writes nothing. A failed write is not
// reported either: the entry is returned and stays in memory.
std::expected<Assignment, std::string> AssignmentStore::add(const Registry& registry, std::string_view name,
                                                            std::string_view kind, std::string_view id,
                                                            std::optional<std::string> note,
                                                            std::optional<std::string> source) {
  if (kind != "task" && kind != "post")
    return std::unexpected("kind must be 'task' or 'post', not '" + std::string(kind) + "'");
  if (qy::text::trim(id).empty()) return std::unexpected(std::string("id must not be empty"));
  auto address = resolve(registry, name);
  if (!address)
    return std::unexpected("no allocation named '" + std::string(name) + "' in " + registry_path().string() +
                           " and no tile by that name");
  Assignment a{address->name, address->kind, std::string(kind), std::string(id), std::move(note),
               qy::text::rfc3339_utc(now_()), std::move(source)};
  std::lock_guard lk(mu_);
  load_locked();
  for (const auto& e : *list_)
    if (same(e, a)) return e;
  list_->push_back(a);
  // Capping comes before the write so that the file never receives more than kMaxAssignments
  // entries.
  cap_locked();
  persist_locked();
  return a;
}

// With a sender, counts just that peer's entries; without one, those of all peers together. An
// entry without a source compares unequal to the tag and is not counted.
mesh::Usage AssignmentStore::remote_usage(std::optional<std::string_view> sender) {
  std::lock_guard lk(mu_);
  load_locked();
  const std::string mine = sender ? "remote:" + std::string(*sender) : std::string();
  mesh::Usage used;
  for (const auto& a : *list_)
    if (sender ? a.source == mine : is_remote(a)) used += mesh::Usage{1, stored_bytes(a)};
  return used;
}

// Stores either all new entries of the payload or none. The lock is held from the duplicate check
// to the append, so two deliveries cannot both add the same entry. The result is the number added,
// and 0 means they were all held already and nothing was written.
std::expected<std::size_t, mesh::Refusal> AssignmentStore::record_remote(const Registry& registry,
                                                                         std::string_view payload,
                                                                         std::string_view sender,
                                                                         mesh::Usage peer_room,
                                                                         mesh::Usage total_room) {
  std::lock_guard lk(mu_);
  load_locked();
  auto taken = take_remote(payload, sender, registry, *list_);
  if (!taken) return std::unexpected(taken.error());
  if (taken->empty()) return 0;
  mesh::Usage need;
  for (const auto& a : *taken) need += mesh::Usage{1, stored_bytes(a)};
  // The rooms are what is still free, and an exact fit passes. Three new entries against a room of
  // two records are refused whole with 429, even if their bytes would fit.
  if (need.records > peer_room.records || need.bytes > peer_room.bytes)
    return std::unexpected(mesh::Refusal{429, "the sender's share of remote records here is used up"});
  if (need.records > total_room.records || need.bytes > total_room.bytes)
    return std::unexpected(mesh::Refusal{429, "the share of remote records here is used up"});
  // Received entries are refused when the table is full, whereas add makes room by dropping old
  // ones. A peer therefore cannot push out entries already held.
  if (list_->size() + taken->size() > kMaxAssignments)
    return std::unexpected(mesh::Refusal{429, "the assignment table is full"});
  for (auto& a : *taken) list_->push_back(std::move(a));
  persist_locked();
  return taken->size();
}

AssignmentStore& assignment_store() {
  // Allocated once and never destroyed, so the store stays usable for code that runs while other
  // static objects are being torn down at exit.
  static AssignmentStore& store = *new AssignmentStore();
  return store;
}

std::vector<Assignment> all_assignments() { return assignment_store().all(); }

std::expected<Assignment, std::string> add_assignment(const Registry& registry, std::string_view name,
                                                      std::string_view kind, std::string_view id,
                                                      std::optional<std::string> note,
                                                      std::optional<std::string> source) {
  return assignment_store().add(registry, name, kind, id, std::move(note), std::move(source));
}

}  // namespace quillory::ports
