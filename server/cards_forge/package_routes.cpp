/*
 * Keeps which crates carry which tags and which tags lead to which workflows, and answers
 * questions about both as JSON. The two writers, route_tag and tag_package, check the whole
 * request first, against the workflows file or the registry's index, and only then enter the
 * store's change() to edit the state and build the answer from it. The readers build their answers
 * inside the store's read(), so that one answer comes from one state. The workflows a package
 * belongs to are not stored with it: they are worked out from its tags and the routes for each
 * answer, so a new route shows at once on packages tagged before.
 */
#include "server/cards_forge/package_routes.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_forge/registry.hpp"
#include "server/core/tags.hpp"

namespace quillory::package_routes {

namespace j = qy::json;
using nlohmann::json;

namespace {

// Describes the record once for both reading and writing, and the order of the fields here is the
// order in the file. The function-local static is built on first use, so state_rec() can rely on
// it whatever the order of initialization.
const j::Record<PackageRecord>& record_rec() {
  static const j::Record<PackageRecord> r{"PackageRecord",
                                          {
                                              j::required("name", &PackageRecord::name),
                                              j::with_default("version", &PackageRecord::version),
                                              j::with_default("tags", &PackageRecord::tags),
                                              j::required("updated", &PackageRecord::updated),
                                          }};
  return r;
}

const j::Record<Route>& route_rec() {
  static const j::Record<Route> r{"Route",
                                  {
                                      j::required("tag", &Route::tag),
                                      j::required("workflow", &Route::workflow),
                                  }};
  return r;
}

// The root of the state file, nesting the two descriptions above. Both members have a default, so
// the text "{}" stands for a state with no packages and no routes.
const j::Record<State>& state_rec() {
  static const j::Record<State> r{"State",
                                  {
                                      j::with_default("packages", &State::packages, record_rec()),
                                      j::with_default("routes", &State::routes, route_rec()),
                                  }};
  return r;
}

// Unset, blank and not valid UTF-8 all count as no value, which lets open() go on to its next
// source. A value that passes is returned as it is, with any blanks around it.
std::optional<std::string> env_non_blank(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !qy::text::is_valid_utf8(v) || qy::text::trim(v).empty()) return std::nullopt;
  return std::string(v);
}

// True for a missing value too, so a false result also means that the optional may be
// dereferenced; open() relies on this.
bool blank(const std::optional<std::string>& s) { return !s || qy::text::trim(*s).empty(); }

json route_json(const Route& r) { return json{{"tag", r.tag}, {"workflow", r.workflow}}; }

// Compares whole tags byte by byte, so "rust" does not find "rust-lang" or "Rust".
bool has_tag(const PackageRecord& r, std::string_view tag) {
  return std::find(r.tags.begin(), r.tags.end(), tag) != r.tags.end();
}

// False for an empty tag list.
bool carries_any(const PackageRecord& r, const std::vector<std::string>& tags) {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return has_tag(r, t); });
}

json workflow_json(const Workflow& w) { return json{{"name", w.name}, {"parts", w.parts}, {"publishes", w.publishes}}; }

// A guess from plain substrings, with ASCII case ignored: a workflow named "Nightly-Export" counts
// by its name alone, and one named "ship" counts when a step runs "cargo publish". The result is
// only shown in listings; route_tag accepts a workflow whatever it says.
bool looks_like_publishing(std::string_view name, std::string_view commands) {
  std::string n = qy::text::ascii_lower(name);
  std::string c = qy::text::ascii_lower(commands);
  auto has = [](const std::string& s, std::string_view w) { return s.find(w) != std::string::npos; };
  return has(n, "publish") || has(n, "pelmor") || has(n, "export") || has(c, "cargo publish") ||
         has(c, "publish-to-pelmor") || has(c, "--registry pelmor");
}

}  // namespace

// write_state and read_state are the pair open() hands to the store, so text written by one must
// stay readable by the other.
std::string write_state(const State& state) { return state_rec().write_pretty(state); }

std::expected<State, std::string> read_state(std::string_view text) { return state_rec().read(text); }

// The length is in bytes, and a letter outside ASCII fails because none of its bytes is in the
// ranges. "serde_json" passes; "", "a/b" and a name of 65 letters do not.
bool valid_crate_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string now_rfc3339() { return qy::text::rfc3339_utc_now(); }

// The order follows the tags first and the routes second. With tags web, rust and routes rust→ci,
// web→deploy, rust→deploy, web gives deploy, then rust gives ci, and its second deploy is dropped
// as a repeat: the result is deploy, ci.
std::vector<std::string> workflows_for_tags(const std::vector<Route>& routes, const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags)
    for (const auto& r : routes)
      if (r.tag == tag && std::find(out.begin(), out.end(), r.workflow) == out.end()) out.push_back(r.workflow);
  return out;
}

// The one view of a package that the listing, the tag search and both writers share. "routes"
// keeps the stored order of the routes, while "workflows" follows the order of the package's tags,
// so the two need not line up.
json package_json(const std::vector<Route>& routes, const PackageRecord& record) {
  json rs = json::array();
  for (const auto& r : routes)
    if (has_tag(record, r.tag)) rs.push_back(route_json(r));
  return json{{"name", record.name},
              {"routes", std::move(rs)},
              {"tags", record.tags},
              {"updated", record.updated},
              {"version", record.version},
              {"workflows", workflows_for_tags(routes, record.tags)}};
}

std::expected<std::shared_ptr<PackageRoutes>, std::string> PackageRoutes::open(
    const std::filesystem::path& state_path, const std::optional<std::string>& registry,
    const std::optional<std::string>& workflows) {
  // The state file comes first: when it cannot be loaded, open() ends with that error and no
  // settings are looked at.
  auto store = qy::state::StateStore<State>::open(state_path, read_state, write_state);
  if (!store) return std::unexpected(store.error());
  // The constructor is private, which rules out std::make_shared; a static member may still call
  // new.
  std::shared_ptr<PackageRoutes> p(new PackageRoutes());
  p->store_ = std::move(*store);
  // The argument beats the environment, and the environment beats the built-in default. For the
  // workflows below, two of the sources name the file itself, but PIPELIGHT_ROOT names a directory
  // to which the file name is added.
  if (!blank(registry))
    p->registry_ = *registry;
  else
    p->registry_ = env_non_blank("PELMOR_URL").value_or(std::string(kDefaultRegistry));
  // A blank workflows setting counts as not given.
  if (!blank(workflows))
    p->workflows_path_ = *workflows;
  else if (auto w = env_non_blank("PACKAGE_WORKFLOWS_TOML"))
    p->workflows_path_ = *w;
  else if (auto root = env_non_blank("PIPELIGHT_ROOT"))
    p->workflows_path_ = std::filesystem::path(*root) / "pipelight.toml";
  else
    p->workflows_path_ = std::string(kDefaultWorkflows);
  return p;
}

// Writes the file only: it takes no lock and leaves the state in memory alone. To alter both
// together, go through the store's change().
std::expected<void, std::string> PackageRoutes::save_locked(const State& state) {
  return store_->file().save_text(write_state(state));
}

// A failed read gives an empty state, the same as a store with nothing in it. A caller that must
// tell the two apart needs a method that returns an error, such as list_packages.
State PackageRoutes::snapshot() const { return store_->snapshot().value_or(State{}); }

// Fails only when the file cannot be read or is not TOML. Entries of another shape are passed
// over, so one odd pipeline does not hide the others. Two pipelines with the same name are both
// listed.
std::expected<std::vector<Workflow>, std::string> PackageRoutes::workflows() const {
  const std::string path = workflows_path_.string();
  auto text = qy::fs::read_file(workflows_path_);
  if (!text) return std::unexpected(fmt::format("read workflows {}: {}", path, text.error()));
  toml::table doc;
  try {
    // toml++ reports a syntax error by throwing; it is turned into an error value here so that no
    // exception reaches the callers. The path is passed along as the name of the source.
    doc = toml::parse(*text, path);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} is not valid TOML: {} at line {} column {}", path, e.description(),
                                       e.source().begin.line, e.source().begin.column));
  }
  std::vector<Workflow> out;
  const toml::array* pipelines = doc["pipelines"].as_array();
  // A file without an array "pipelines" is valid and declares no workflows.
  if (!pipelines) return out;
  for (const auto& node : *pipelines) {
    const toml::table* t = node.as_table();
    if (!t) continue;
    auto name = (*t)["name"].value<std::string>();
    if (!name) continue;
    Workflow w;
    // Trimmed here because route_tag trims the requested name as well and then compares the two
    // exactly.
    w.name = std::string(qy::text::trim(*name));
    if (w.name.empty()) continue;
    // Gathers the commands of all the steps. Each one ends with a newline, so "cargo" in one
    // command and "publish" in the next are not read together as "cargo publish".
    std::string commands;
    if (const toml::array* steps = (*t)["steps"].as_array())
      for (const auto& s : *steps) {
        const toml::table* st = s.as_table();
        if (!st) continue;
        // A step without a name adds no part, but its commands below still count for the
        // publishing check.
        if (auto part = (*st)["name"].value<std::string>()) {
          std::string trimmed(qy::text::trim(*part));
          if (!trimmed.empty()) w.parts.push_back(std::move(trimmed));
        }
        if (const toml::array* cmds = (*st)["commands"].as_array())
          for (const auto& c : *cmds)
            if (auto line = c.value<std::string>(); line && c.is_string()) commands += *line + "\n";
      }
    // Has to wait until the loop has collected the commands, and needs w.name before w is moved
    // into the list.
    w.publishes = looks_like_publishing(w.name, commands);
    out.push_back(std::move(w));
  }
  return out;
}

std::expected<json, std::string> PackageRoutes::workflows_json() const {
  auto ws = workflows();
  if (!ws) return std::unexpected(ws.error());
  json list = json::array();
  for (const auto& w : *ws) list.push_back(workflow_json(w));
  return json{{"ok", true}, {"source", workflows_path_.string()}, {"total", ws->size()}, {"workflows", std::move(list)}};
}

// Both filters are optional and a blank one filters nothing; with both given, a package must pass
// both. The tag filter matches inside a tag, so "rus" finds "rust", while the workflow filter must
// equal the whole name, ignoring case.
std::expected<json, core::Failure> PackageRoutes::list_packages(const std::optional<std::string>& tag,
                                                              const std::optional<std::string>& workflow) const {
  std::string tag_filter, workflow_filter;
  if (tag) {
    // Blanks go first, then leading "#" signs, then case: " #Rust" becomes "rust".
    std::string_view t = qy::text::trim(*tag);
    while (t.starts_with('#')) t.remove_prefix(1);
    tag_filter = qy::text::to_lower(t);
  }
  if (workflow) workflow_filter = qy::text::to_lower(qy::text::trim(*workflow));
  return store_->read([&](const State& s) {
    // Pointers into the state, valid only inside this read, which is why the whole answer is built
    // as JSON before the lambda returns.
    std::vector<const PackageRecord*> records;
    for (const auto& [name, r] : s.packages) records.push_back(&r);
    // Newest first, equal times by name. The times are compared as text, which agrees with time
    // order only while all of them are UTC stamps of one format.
    std::stable_sort(records.begin(), records.end(), [](const PackageRecord* a, const PackageRecord* b) {
      if (a->updated != b->updated) return a->updated > b->updated;
      return a->name < b->name;
    });
    json packages = json::array();
    for (const PackageRecord* r : records) {
      if (!tag_filter.empty() && std::none_of(r->tags.begin(), r->tags.end(), [&](const std::string& t) {
            return t.find(tag_filter) != std::string::npos;
          }))
        continue;
      if (!workflow_filter.empty()) {
        auto wf = workflows_for_tags(s.routes, r->tags);
        if (std::none_of(wf.begin(), wf.end(),
                         [&](const std::string& w) { return qy::text::to_lower(w) == workflow_filter; }))
          continue;
      }
      packages.push_back(package_json(s.routes, *r));
    }
    // All routes are listed, whatever the filters left of the packages.
    json routes = json::array();
    for (const auto& r : s.routes) routes.push_back(route_json(r));
    // Taken before the array is moved into the answer, since a moved-from array no longer has its
    // elements. It counts the packages that passed the filters, not those stored.
    std::size_t total = packages.size();
    return json{{"ok", true}, {"packages", std::move(packages)}, {"routes", std::move(routes)}, {"total", total}};
  });
}

// An unknown package, a package without tags and a failed read all give an empty list.
std::vector<std::string> PackageRoutes::tags_for_package(std::string_view name) const {
  auto r = store_->read([&](const State& s) {
    auto it = s.packages.find(std::string(name));
    return it == s.packages.end() ? std::vector<std::string>{} : it->second.tags;
  });
  return r ? *r : std::vector<std::string>{};
}

std::expected<json, core::Failure> PackageRoutes::packages_for_tags(const std::vector<std::string>& tags) const {
  auto cleaned = room_control::clean_tags(tags);
  // Nothing left after cleaning means no package can match, so the store is not read at all.
  if (cleaned.empty()) return json::array();
  return store_->read([&](const State& s) {
    json out = json::array();
    for (const auto& [name, r] : s.packages) {
      // Holds the shared tags in the package's own order, not in that of the request. Unlike the
      // filter of list_packages, a tag must match as a whole.
      std::vector<std::string> matched;
      for (const auto& t : r.tags)
        if (std::find(cleaned.begin(), cleaned.end(), t) != cleaned.end()) matched.push_back(t);
      if (matched.empty()) continue;
      json view = package_json(s.routes, r);
      view["matched_tags"] = std::move(matched);
      out.push_back(std::move(view));
    }
    return out;
  });
}

// Connects one or more tags to a declared workflow. All checks, including the read of the
// workflows file, are done before change(), so a refused request never touches the state.
std::expected<json, core::Failure> PackageRoutes::route_tag(std::string_view request) const {
  auto obj = parse_object(request);
  if (!obj) return std::unexpected(obj.error());
  auto workflow = str_field(*obj, "workflow");
  if (!workflow) return std::unexpected(workflow.error());
  auto pipeline = str_field(*obj, "pipeline");
  if (!pipeline) return std::unexpected(pipeline.error());
  // "pipeline" is another name for "workflow", and "workflow" wins when both are there. Both were
  // read above, so an error in either one ends the request, even in the one that would not be
  // used.
  if (!*workflow && !*pipeline)
    return std::unexpected(std::string(R"(routing needs a workflow: {"tag": "...", "workflow": "..."})"));
  std::string name(qy::text::trim(*workflow ? **workflow : **pipeline));
  auto tags = tags_field(*obj, "tags");
  if (!tags) return std::unexpected(tags.error());
  // The single "tag" is looked at only when "tags" yields nothing. If cleaning leaves nothing of
  // it either, the request ends with the error below.
  if (tags->empty()) {
    auto one = str_field(*obj, "tag");
    if (!one) return std::unexpected(one.error());
    if (*one)
      if (auto t = room_control::clean_tag(**one)) tags->push_back(*t);
  }
  if (tags->empty()) return std::unexpected(std::string("routing needs at least one tag"));
  auto declared = workflows();
  if (!declared) return std::unexpected(declared.error());
  // The match is exact, case included. It holds for this moment only: the routes stay as they are
  // when the workflow later leaves the file.
  if (std::none_of(declared->begin(), declared->end(), [&](const Workflow& w) { return w.name == name; })) {
    std::vector<std::string> names;
    for (const auto& w : *declared) names.push_back(w.name);
    return std::unexpected(fmt::format("workflow '{}' is not declared in {} (declared: {})", name,
                                       workflows_path_.string(),
                                       names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", "))));
  }
  return store_->change([&](State& s) -> std::expected<json, std::string> {
    // A pair that is already stored is skipped, so sending the same request again adds nothing.
    // With rust→deploy stored, routing rust and web to deploy adds only web→deploy.
    for (const auto& t : *tags) {
      Route r{t, name};
      if (std::find(s.routes.begin(), s.routes.end(), r) == s.routes.end()) s.routes.push_back(std::move(r));
    }
    // Built after the routes were added, so the packages in the answer already show the new
    // workflow.
    json packages = json::array();
    for (const auto& [n, rec] : s.packages)
      if (carries_any(rec, *tags)) packages.push_back(package_json(s.routes, rec));
    return json{{"ok", true}, {"packages", std::move(packages)}, {"tags", *tags}, {"workflow", name}};
  });
}

// Tells three failures apart: no usable answer from the index, a crate that is not there, and any
// other status outside 200 to 299. Only the second is not_found; the other two are upstream
// failures.
std::expected<std::vector<std::string>, core::Failure> PackageRoutes::pelmor_versions(std::string_view name) const {
  auto r = plugins::git2pelmor::lookup_index(client_, registry_, name);
  using core::FailureKind;
  if (!r)
    return std::unexpected(
        core::Failure{FailureKind::upstream, fmt::format("Pelmor index {}: {}", r.error().url, r.error().message)});
  if (r->status == 404)
    return std::unexpected(core::Failure{
        FailureKind::not_found,
        fmt::format("package '{}' is not published in Pelmor (GET /cargo/index/{} → 404)", name, r->index_path)});
  // The body is trimmed and cut to 200 characters, so a long error page does not fill the message.
  if (r->status < 200 || r->status > 299)
    return std::unexpected(core::Failure{FailureKind::upstream, fmt::format("Pelmor index /cargo/index/{} answered HTTP {}: {}", r->index_path, r->status,
                                                                     qy::text::cut_chars(qy::text::trim(r->body), 200))});
  return std::move(r->versions);
}

std::expected<json, core::Failure> PackageRoutes::tag_package(std::string_view request) const {
  auto obj = parse_object(request);
  if (!obj) return std::unexpected(obj.error());
  auto package = str_field(*obj, "package");
  if (!package) return std::unexpected(package.error());
  auto alt = str_field(*obj, "name");
  if (!alt) return std::unexpected(alt.error());
  if (!*package && !*alt)
    return std::unexpected(std::string(R"(tagging needs a package name: {"package": "...", "tags": ["..."]})"));
  // "package" wins over "name" when both are given.
  std::string name(qy::text::trim(*package ? **package : **alt));
  // Checked before the index is asked, so a malformed name costs no network request.
  if (!valid_crate_name(name))
    return std::unexpected(fmt::format("'{}' is not a crate name: letters, digits, '-' and '_' only", name));
  // An empty list passes here, unlike in route_tag: the package is then stored without tags, and
  // any it had are gone.
  auto tags = tags_field(*obj, "tags");
  if (!tags) return std::unexpected(tags.error());
  // Done before change(), because the request may wait on the network and the store's lock must
  // not be held meanwhile.
  auto versions = pelmor_versions(name);
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty())
    return std::unexpected(fmt::format("package '{}' is published in Pelmor but the index lists no version", name));
  // The versions come in ascending order, so the last one is the highest; the check above makes
  // sure that there is one.
  PackageRecord record{name, versions->back(), *tags, now_rfc3339()};
  return store_->change([&](State& s) -> std::expected<json, std::string> {
    // Replaces the whole record and does not merge: tagging a crate with "rust" and later with
    // "web" leaves only "web", with a new version and time.
    s.packages[name] = record;
    json view = package_json(s.routes, record);
    // Copied out because the answer repeats both beside the package, and the view itself is moved
    // into the answer below.
    json routes = view["routes"];
    json workflows = view["workflows"];
    return json{{"ok", true},
                {"package", std::move(view)},
                {"routes", std::move(routes)},
                {"version", record.version},
                {"workflows", std::move(workflows)}};
  });
}

}  // namespace quillory::package_routes
