#include "queravel/ops/run.hpp"

#include <fmt/format.h>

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
    {"register", "repo_register", register_op},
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

Answer run(std::string_view verb, std::string_view arguments, const Context& ctx) {
  auto o = opts::Opts::parse(arguments);
  if (!o) return std::unexpected(o.error());
  for (const auto& e : kTable)
    if (verb == e.name || verb == e.alias) return e.op(*o, ctx);
  return std::unexpected(fmt::format("unknown operation: {} (known: {})", verb, known_verbs()));
}

}  // namespace queravel
