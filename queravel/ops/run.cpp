#include "queravel/ops/run.hpp"

#include <fmt/format.h>

#include "lib/text/text.hpp"
#include "queravel/activity/activity.hpp"
#include "queravel/base/opts.hpp"
#include "queravel/bigfiles/plan.hpp"
#include "queravel/queue/build.hpp"
#include "queravel/tile/tile.hpp"

namespace queravel {

namespace {

using Op = Answer (*)(const opts::Opts&);

Answer unavailable(std::string_view name) {
  return std::unexpected(fmt::format("operation {} is not available in this build", name));
}

Answer activity(const opts::Opts& o) { return activity::build(o); }
Answer bigfiles(const opts::Opts& o) { return bigfiles::build(o); }
Answer register_plugin(const opts::Opts&) { return unavailable("register"); }
Answer tile(const opts::Opts& o) { return tile::build(o); }
Answer queue_op(const opts::Opts& o) { return queue::build(o); }

// Each operation in turn on this thread; the first error ends the run and
// what already ran keeps its effects.
Answer all(const opts::Opts& o) {
  nlohmann::json out = nlohmann::json::object();
  const std::pair<const char*, Op> steps[] = {
      {"activity", activity}, {"queue", queue_op}, {"bigfiles", bigfiles}, {"tile", tile}};
  for (const auto& [name, op] : steps) {
    auto r = op(o);
    if (!r) return r;
    out[name] = std::move(*r);
  }
  return out;
}

struct Entry {
  std::string_view name;
  std::string_view alias;
  Op op;
};

constexpr Entry kTable[] = {
    {"all", "repo_all", all},
    {"activity", "repo_activity", activity},
    {"bigfiles", "repo_bigfiles", bigfiles},
    {"queue", "queravel", queue_op},
    {"register", "repo_register", register_plugin},
    {"tile", "repo_tile", tile},
};

}  // namespace

const std::array<std::string_view, 6>& verbs() {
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

Answer run(std::string_view verb, std::string_view arguments) {
  auto o = opts::Opts::parse(arguments);
  if (!o) return std::unexpected(o.error());
  for (const auto& e : kTable)
    if (verb == e.name || verb == e.alias) return e.op(*o);
  return std::unexpected(fmt::format("unknown operation: {} (known: {})", verb, known_verbs()));
}

}  // namespace queravel
