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

constexpr std::size_t kMaxFileBytes = 64u << 20;

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::ports"};
  return log;
}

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
      if (is_items) found.reset();
      if (!r.skip_value()) break;
    }
  }
  r.end_object();
  if (r.failed()) return std::nullopt;
  return found;
}

std::string aside_name(const std::filesystem::path& path) {
  const std::string base = path.string() + ".bad-" + qy::text::utc_stamp_now();
  std::string name = base;
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(name, ec) && n < 1000; ++n) name = base + "-" + std::to_string(n);
  return name;
}

}  // namespace

std::string_view default_addr_kind() { return "port"; }

std::filesystem::path assignments_path() {
  const char* v = std::getenv("HARBORD_ASSIGNMENTS");
  if (!v || !qy::text::is_valid_utf8(v)) return std::string(kDefaultAssignments);
  return std::string(v);
}

std::string assignments_source() { return assignments_path().string(); }

std::expected<Assignment, std::string> read_assignment(std::string_view text) {
  j::Reader r(text);
  Assignment a;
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
    if (!read_object(r, list.emplace_back())) break;
  }
  if (!r.end_array() || !r.finish()) return std::unexpected(r.error());
  return list;
}

std::string write_assignments(const std::vector<Assignment>& list) {
  return assignment_record().write_list(list, j::Style::pretty);
}

nlohmann::json assignment_json(const Assignment& a) {
  return {{"port", a.port},   {"addr_kind", a.addr_kind},   {"kind", a.kind},    {"id", a.id},
          {"note", opt(a.note)}, {"created_at", a.created_at}, {"source", opt(a.source)}};
}

nlohmann::json assignments_json(const std::vector<Assignment>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : list) out.push_back(assignment_json(a));
  return out;
}

std::expected<std::size_t, std::string> take_remote(std::string_view payload, std::string_view sender,
                                                    std::vector<Assignment>& list) {
  {
    j::Reader r(payload);
    if (!r.skip_value() || !r.finish()) return std::unexpected("payload: " + r.error());
  }
  std::vector<std::string_view> items;
  if (auto found = assignment_items(payload))
    items = std::move(*found);
  else
    items.push_back(payload);
  if (items.size() > kMaxRemoteItems) {
    logger().warn("ports: payload from {} holds {} assignments; only the first {} are read", sender, items.size(),
                  kMaxRemoteItems);
    items.resize(kMaxRemoteItems);
  }
  std::size_t added = 0;
  for (std::string_view item : items) {
    auto a = read_assignment(item);
    if (!a) {
      logger().warn("ports: bad remote assignment from {}: {}", sender, a.error());
      continue;
    }
    if (holds(list, *a)) continue;
    a->source = "remote:" + std::string(sender);
    list.push_back(std::move(*a));
    ++added;
  }
  return added;
}

void persist(const std::vector<Assignment>& list, const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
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

std::filesystem::path AssignmentStore::path() const { return path_ ? *path_ : assignments_path(); }

void AssignmentStore::load_locked() {
  if (list_) return;
  list_.emplace();
  const std::filesystem::path p = path();
  auto text = qy::fs::read_file(p, kMaxFileBytes);
  if (!text) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) bad_file_ = p;
    return;
  }
  if (!qy::text::is_valid_utf8(*text)) {
    bad_file_ = p;
    return;
  }
  auto list = read_assignments(*text);
  if (!list) {
    if (!qy::text::trim(*text).empty()) bad_file_ = p;
    return;
  }
  *list_ = std::move(*list);
  cap_locked();
}

void AssignmentStore::cap_locked() {
  if (list_->size() <= kMaxAssignments) return;
  const std::size_t drop = list_->size() - kMaxAssignments;
  list_->erase(list_->begin(), list_->begin() + static_cast<std::ptrdiff_t>(drop));
  logger().warn("ports: the assignment table holds at most {} assignments; the {} oldest were dropped",
                kMaxAssignments, drop);
}

void AssignmentStore::persist_locked() {
  const std::filesystem::path p = path();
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

std::vector<Assignment> AssignmentStore::all() {
  std::lock_guard lk(mu_);
  load_locked();
  return *list_;
}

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
  cap_locked();
  persist_locked();
  return a;
}

std::expected<std::size_t, std::string> AssignmentStore::record_remote(std::string_view payload,
                                                                       std::string_view sender) {
  std::lock_guard lk(mu_);
  load_locked();
  auto n = take_remote(payload, sender, *list_);
  if (n && *n > 0) {
    cap_locked();
    persist_locked();
  }
  return n;
}

AssignmentStore& assignment_store() {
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

std::expected<std::size_t, std::string> record_remote(std::string_view payload, std::string_view sender) {
  return assignment_store().record_remote(payload, sender);
}

}  // namespace quillory::ports
