/*
 * Turns an operation's name and its argument text into one call. The arguments are parsed before
 * the name is looked up; the matching table row then decides which options are accepted and which
 * function runs, so a refused option comes back before the operation starts. Small wrappers give
 * the operations one signature and hand each its own part of the context. The same table supplies
 * the names listed when an operation is unknown.
 */
#include "queravel/ops/run.hpp"

#include <fmt/format.h>

#include "lib/cli/cli.hpp"
#include "lib/text/text.hpp"
#include "queravel/activity/activity.hpp"
#include "queravel/base/opts.hpp"
#include "queravel/bigfiles/plan.hpp"
#include "queravel/ops/register.hpp"
#include "queravel/queue/build.hpp"
#include "queravel/tile/tile.hpp"

namespace queravel {

namespace {

using Op = Answer (*)(const opts::Opts&, const Context&);

Answer activity(const opts::Opts& o, const Context& c) { return activity::build(o, c.activity); }
Answer bigfiles(const opts::Opts& o, const Context& c) { return bigfiles::build(o, c.bigfiles); }
Answer register_op(const opts::Opts& o, const Context& c) { return abi::register_plugin(o, c.from_plugin); }
Answer tile(const opts::Opts& o, const Context& c) { return tile::build(o, c.tile); }
Answer queue_op(const opts::Opts& o, const Context& c) { return queue::build(o, c.queue); }

// Each operation in turn on this thread; the first error ends the run and
// what already ran keeps its effects.
Answer all(const opts::Opts& o, const Context& c) {
  nlohmann::json out = nlohmann::json::object();
  const std::pair<const char*, Op> steps[] = {
      {"activity", activity}, {"queue", queue_op}, {"bigfiles", bigfiles}, {"tile", tile}};
  for (const auto& [name, op] : steps) {
    auto r = op(o, c);
    if (!r) return r;
    // The JSON object sorts its keys, so the answer lists bigfiles before queue although queue
    // runs first.
    out[name] = std::move(*r);
  }
  return out;
}

struct Entry {
  std::string_view name;
  std::string_view alias;
  Op op;
  // The word options it reads (dashes as underscores); "all" reads those
  // of its four steps.
  std::string_view options;
};

constexpr std::string_view kActivity = "date top threads no_spool";
constexpr std::string_view kBigfiles = "date threshold repos";
constexpr std::string_view kQueue = "date refresh limit workers no_fetch api_only rerender";
constexpr std::string_view kTile = "date name mounts base reload";

// run() checks options against the called row alone, and all() calls its steps directly. An option
// added to a step must therefore be added to the row of "all" too, or "all" refuses it. A new row
// also needs the array size in verbs() raised.
constexpr Entry kTable[] = {
    {"all", "repo_all", all, "date top threads no_spool threshold repos refresh limit workers no_fetch api_only rerender name "
                             "mounts base reload"},
    {"activity", "repo_activity", activity, kActivity},
    {"bigfiles", "repo_bigfiles", bigfiles, kBigfiles},
    {"queue", "queravel", queue_op, kQueue},
    {"register", "repo_register", register_op, "so"},
    {"tile", "repo_tile", tile, kTile},
};

// The options that are counts.
constexpr std::string_view kNumbers[] = {"top", "threads", "threshold", "repos", "limit", "workers"};

// Compares whole words, so "repo" does not match "repos". In "date top" the first word spans 0 to
// 4 and the next starts at 5, where find() returns npos and min() cuts it to the size, 8.
bool listed(std::string_view list, std::string_view key) {
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = std::min(list.find(' ', at), list.size());
    if (list.substr(at, end - at) == key) return true;
    at = end + 1;
  }
  return false;
}

// A word option the operation does not read, or a count that does not
// read, is refused rather than passed over.
std::optional<std::string> refused(const Entry& e, const opts::Opts& o) {
  // Keys carry underscores but are typed with dashes: no_spool is reported as --no-spool.
  auto flag_name = [](std::string key) {
    for (char& c : key)
      if (c == '_') c = '-';
    return "--" + key;
  };
  for (const auto& [key, value] : o.words()) {
    if (!listed(e.options, key)) return "unknown option " + flag_name(key);
    for (std::string_view n : kNumbers)
      if (key == n && !opts::parse_i64(value))
        return qy::cli::refusal(flag_name(key), value, "not a whole number", "a whole number");
  }
  return std::nullopt;
}

}  // namespace

const std::array<std::string_view, 6>& verbs() {
  // Built on the first call and kept; the views point at string literals, so they stay valid.
  static const std::array<std::string_view, 6> v = [] {
    std::array<std::string_view, 6> a;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = kTable[i].name;
    return a;
  }();
  return v;
}

std::string known_verbs() {
  std::string out;
  for (auto v : verbs()) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

Answer run(std::string_view verb, std::string_view arguments, const Context& ctx) {
  auto o = opts::Opts::parse(arguments);
  if (!o) return std::unexpected(o.error());
  for (const auto& e : kTable) {
    if (verb != e.name && verb != e.alias) continue;
    if (auto why = refused(e, *o)) return std::unexpected(*why);
    return e.op(*o, ctx);
  }
  return std::unexpected(fmt::format("unknown operation: {} (known: {})", verb, known_verbs()));
}

}  // namespace queravel
