#include "queravel/queue/build.hpp"

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "queravel/base/conf.hpp"
#include "queravel/queue/report.hpp"
#include "queravel/queue/snapshot.hpp"

namespace queravel::queue {

namespace {

std::expected<nlohmann::json, std::string> render_mode(const std::string& date) {
  const auto snap_path = conf::watch_dir() / (date + ".json");
  auto snap = read_snapshot(snap_path);
  if (!snap) return std::unexpected(snap.error());
  const auto report = conf::queue_dir() / "QUEUE.md";
  if (auto w = qy::fs::write_atomic(report, render(*snap)); !w) return std::unexpected(w.error());
  return nlohmann::json{
      {"counts", counts_json(snap->counts)},
      {"date", snap->date},
      {"queue", report.string()},
  };
}

}  // namespace

std::expected<nlohmann::json, std::string> build(const opts::Opts& o, const Env& env) {
  const std::string date = o.text("date").value_or(conf::today());
  if (!conf::is_calendar_date(date))
    return std::unexpected(fmt::format("bad date {}: expected a calendar date YYYY-MM-DD", date));
  for (const auto& dir : {conf::watch_dir(), conf::queue_dir()})
    if (auto m = qy::fs::make_dirs(dir, 0777); !m) return std::unexpected(m.error());
  if (o.flag("rerender")) return render_mode(date);

  auto token = conf::token();
  if (!token) return std::unexpected(token.error());
  auto api = gh::Api::make(*token, env.gh);
  if (!api) return std::unexpected(api.error());
  // Mirror visits and the GitHub facts come with the fetch pool; until
  // then only the render mode runs, and the other modes say so.
  if (o.flag("api_only"))
    return std::unexpected(std::string("queue --api-only is not available in this build"));
  return std::unexpected(
      std::string("queue without --rerender is not available in this build"));
}

}  // namespace queravel::queue
