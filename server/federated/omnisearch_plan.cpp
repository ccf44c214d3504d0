/*
 * Turns a request into a costed plan, names it by a hash of its own content and stores it for
 * later reading. read_options bounds the request's values, build_plan lists the sources and steps,
 * and commit_plan hashes that JSON, adds the id and writes the file that plan() later serves. The
 * hash covers the plan as it is handed to commit_plan, so whatever it should vouch for must be in
 * place by then. Threads share the plan file count, which is guarded by its own mutex.
 */
#include "server/federated/omnisearch_plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/whole_number.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/federated/omnisearch_sparql.hpp"
#include "server/tiles/mount_table.hpp"

namespace quillory::omnisearch {

namespace {

// Zero becomes 1 and anything above max becomes max; max itself must be at least 1.
std::uint64_t bounded(std::uint64_t v, std::uint64_t max) { return std::clamp<std::uint64_t>(v, 1, max); }

// "a, b,,a" gives {a, b}. A value of only commas or spaces gives an empty set, which build_plan
// treats as a filter that matches no mount, unlike an absent filter.
std::set<std::string> split_filter(std::string_view value) {
  std::set<std::string> names;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    auto name = qy::text::trim(value.substr(start, comma - start));
    if (!name.empty()) names.insert(std::string(name));
    start = comma + 1;
  }
  return names;
}

}  // namespace

std::expected<Options, std::string> read_options(const QueryMap& query, std::string trimmed_query) {
  Options o;
  o.query = std::move(trimmed_query);
  struct Count {
    const char* name;
    std::uint64_t fallback, cap;
    std::uint64_t* into;
  };
  // Defaults pass through the same bounds as request values: JOLV_OMNISEARCH_HTML_PAGES=50 with no
  // "pages" in the request gives 12. The fields are checked in this order, so the first bad one is
  // the one reported.
  for (const Count& c : {Count{"limit", 50, 200, &o.limit},
                         Count{"per_source", env_usize("JOLV_OMNISEARCH_PER_SOURCE", 3), 20, &o.per_source},
                         Count{"pages", env_usize("JOLV_OMNISEARCH_HTML_PAGES", 3), 12, &o.max_pages}}) {
    std::optional<std::uint64_t> asked;
    if (auto it = query.find(c.name); it != query.end()) {
      auto v = qy::http::whole_number(it->second, c.cap);
      // A bad count in the request is refused, while a bad one in the environment quietly becomes
      // the default.
      if (!v) return std::unexpected(std::string(c.name) + ": " + v.error());
      asked = *v;
    }
    *c.into = bounded(asked.value_or(c.fallback), c.cap);
  }
  // Set by the environment alone; a request cannot change it.
  o.concurrency = bounded(env_usize("JOLV_OMNISEARCH_CONCURRENCY", 24), 64);
  o.include_sparql = query_bool(query, "sparql", true);
  o.plan_only = query_bool(query, "plan_only", false);
  auto it = query.find("source");
  // "sources" counts only when "source" is absent; even an empty "source" wins.
  if (it == query.end()) it = query.find("sources");
  if (it != query.end()) o.source_filter = split_filter(it->second);
  return o;
}

std::uint64_t kind_cost(std::string_view kind) {
  if (kind == "cdylib" || kind == "http") return 2;
  if (kind == "exec") return 3;
  return 1;  // builtin, static
}

// Each source gets an API step and a page step conditional on it, then at most one SPARQL step
// follows. The result is hashed for the plan id, so a value that varies between runs, such as a
// time, would give the same search a new id each time.
BuiltPlan build_plan(const Options& o, const tile_mount::MountTable& table) {
  BuiltPlan out;
  for (const auto& m : table.mounts) {
    // Leaves out mounts that carry an error, and the search's own mount, which would otherwise
    // become a source of itself.
    if (m.error || m.doc.name == "omnisearch") continue;
    if (o.source_filter && !o.source_filter->contains(m.doc.name)) continue;
    out.sources.push_back(m.doc.name);
  }
  // Sorting keeps the order of mounts in the table from changing the plan's hash.
  std::sort(out.sources.begin(), out.sources.end());

  nlohmann::json steps = nlohmann::json::array();
  std::uint64_t total = 0;
  for (const auto& name : out.sources) {
    const auto* m = table.find(name);
    if (!m) continue;
    std::string kind(m->doc.provider.kind());
    std::uint64_t cost = kind_cost(kind);
    steps.push_back({{"id", "api:" + name},
                     {"kind", "source"},
                     {"source", name},
                     {"method", "search_api"},
                     {"path", "api/search"},
                     {"provider", kind},
                     {"estimated_cost", cost},
                     {"fallback_step", "html:" + name},
                     {"status", "planned"}});
    steps.push_back({{"id", "html:" + name},
                     {"kind", "source"},
                     {"source", name},
                     {"method", "html_pages"},
                     {"max_pages", o.max_pages},
                     {"provider", kind},
                     {"estimated_cost", cost + o.max_pages},
                     {"conditional_on", "api:" + name},
                     {"status", "planned"}});
    // Counts both steps, though the second is conditional. An "http" mount with max_pages 3 adds 2
    // for the API step and 2 + 3 for the pages, which is 2 * 2 + 3 = 7.
    total += 2 * cost + o.max_pages;
  }
  if (o.include_sparql) {
    // Taken before the push, so it is the index of the SPARQL step itself: with two sources the
    // steps 0 to 3 are theirs and this is 4.
    out.select_step = steps.size();
    steps.push_back({{"id", "sparql:letta"},
                     {"kind", "sparql"},
                     {"method", "select"},
                     {"endpoint", sparql_endpoint()},
                     {"query", sparql_query_for(o.query)},
                     {"estimated_cost", kSparqlCost},
                     {"status", "planned"}});
    total += kSparqlCost;
  }
  // null records that no filter was given, [] a filter that names nothing.
  nlohmann::json filter = nullptr;
  if (o.source_filter) {
    filter = nlohmann::json::array();
    for (const auto& n : *o.source_filter) filter.push_back(n);  // a set: ascending byte order
  }
  out.plan = nlohmann::json::object();
  out.plan["protocol"] = std::string(kPlanProtocol);
  out.plan["planner"] = "quillory omnisearch query planner";
  out.plan["query"] = o.query;
  // These are hashed too, so changing only the concurrency setting gives a new plan id.
  out.plan["options"] = {{"limit", o.limit},
                         {"per_source", o.per_source},
                         {"max_pages", o.max_pages},
                         {"concurrency", o.concurrency},
                         {"include_sparql", o.include_sparql},
                         {"source_filter", filter}};
  out.plan["cursor"] = "0";
  out.plan["sources"] = out.sources;
  out.plan["steps"] = std::move(steps);
  out.plan["total_estimated_cost"] = total;
  out.plan["cost_unit"] = "query-step";
  out.plan["executed"] = false;
  return out;
}

std::string plan_dir() { return env_string("JOLV_OMNISEARCH_PLAN_DIR", kDefaultPlanDir); }

namespace {

bool is_plan_file_name(const std::string& n) {
  // Prefix and suffix take 10 characters, so at least one must stand between them. Files with
  // other names are neither counted nor removed.
  return n.size() > 10 && n.starts_with("omni-") && n.ends_with(".json");
}

// Plan files in a directory as this process last counted them; a listing
// (and the removal of the oldest) happens only when the count passes the cap.
struct PlanCount {
  std::mutex mu;
  std::string dir;
  // Empty until the directory has been listed once, which also counts files left by earlier runs.
  std::optional<std::size_t> known;
};

PlanCount& plan_count() {
  static PlanCount c;
  return c;
}

// The caller must hold the count's mutex, since known is set here without locking.
void prune_plans(const std::filesystem::path& dir, std::size_t cap) {
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_plan_file_name(name)) continue;
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    auto t = it->last_write_time(ec2);
    if (ec2) continue;
    files.emplace_back(t, it->path());
  }
  auto& c = plan_count();
  if (files.size() > cap) {
    // Down a whole step below the cap: the listing (hundreds of ms for a
    // full directory) then happens once per step of writes, not per write.
    std::sort(files.begin(), files.end());
    // The list is sorted oldest first. With 10001 files and a cap of 10000, drop is 10001 - (10000
    // - 1000) = 1001, which leaves 9000. The min keeps the subtraction from wrapping when the cap
    // is smaller than the step.
    std::size_t drop = files.size() - (cap - std::min(cap, kPlanPruneStep));
    for (std::size_t i = 0; i < drop; ++i) std::filesystem::remove(files[i].second, ec);
    c.known = files.size() - drop;
  } else {
    c.known = files.size();
  }
}

// Called after a plan file was written; `added` when it did not exist before.
void count_plan_file(const std::filesystem::path& dir, bool added) {
  auto& c = plan_count();
  std::lock_guard lock(c.mu);
  // The directory setting is read anew for each commit, so it can change while the process runs; a
  // count made for another directory is dropped.
  if (c.dir != dir.string()) {
    c.dir = dir.string();
    c.known.reset();
  }
  // An unknown count is not raised, because the listing that follows already includes the new
  // file.
  if (c.known && added) ++*c.known;
  if (!c.known || *c.known > kMaxPlanFiles) prune_plans(dir, kMaxPlanFiles);
}

}  // namespace

std::pair<nlohmann::json, std::string> commit_plan(nlohmann::json plan) {
  // Hashed before the id, commitment and path are added. To check a stored plan, take those three
  // members out and hash the compact dump of the rest.
  std::string compact = qy::json::dump(plan);
  std::string digest = qy::crypto::sha256_hex(compact);
  // The id keeps 16 of the 64 hex digits; the whole digest goes into "commitment".
  std::string id = "omni-" + digest.substr(0, 16);
  std::filesystem::path dir(plan_dir());
  std::filesystem::path file = dir / (id + ".json");
  plan["plan_id"] = id;
  plan["commitment"] = "sha256:" + digest;
  plan["committed_to"] = file.string();
  std::string content = qy::json::dump(plan, qy::json::Style::pretty);

  bool written = false;
  std::error_code ec;
  // Failures here do not throw: the caller still gets its plan, with commitment_file_written
  // false.
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    // Has to be asked before the write, after which the file exists either way. Committing the
    // same plan again replaces its file and must not raise the count.
    bool existed = std::filesystem::exists(file, ec);
    // A unique temporary per commit: two requests with one plan never share it.
    written = qy::fs::write_atomic(file, content, {.mode = 0644, .durable = false}).has_value();
    if (written) count_plan_file(dir, !existed);
  }
  // Set after content was dumped, so this member is in the returned plan but not in the file.
  plan["commitment_file_written"] = written;
  return {std::move(plan), digest};
}

std::expected<nlohmann::json, std::string> read_stored_plan(std::string_view text) {
  auto v = qy::json::parse(text);
  if (!v) return std::unexpected("stored plan: " + v.error());
  return std::move(*v);
}

// plan() builds a file name from the id. With "/" and "." refused, the id can only name an entry
// directly inside the plan directory.
bool valid_plan_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

qy::http::Response json_answer(int status, const nlohmann::json& body) {
  return qy::http::Response::json(status, qy::json::dump(body));
}

namespace {
// Plans of tens of thousands of mounts stay far below this.
constexpr std::size_t kStoredPlanCap = 64u << 20;
}  // namespace

qy::http::Response plan(std::string_view plan_id) {
  // Must precede the read, which joins the id into a path. A malformed id answers 400, a file that
  // cannot be read 404, and one that does not parse 500.
  if (!valid_plan_id(plan_id)) return json_answer(400, {{"ok", false}, {"error", "invalid plan id"}});
  std::string dir = plan_dir();
  auto text = qy::fs::read_file(std::filesystem::path(dir) / (std::string(plan_id) + ".json"), kStoredPlanCap);
  if (!text)
    return json_answer(404, {{"ok", false},
                             {"error", "no committed plan '" + std::string(plan_id) + "': " + text.error()},
                             {"dir", dir}});
  auto value = read_stored_plan(*text);
  if (!value) return json_answer(500, {{"ok", false}, {"error", value.error()}});
  return json_answer(200, *value);
}

}  // namespace quillory::omnisearch
