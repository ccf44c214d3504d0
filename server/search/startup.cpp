/*
 * Moves the slow search start-up work off the caller's thread. Opening the index and loading the
 * configuration still happen on that thread, while the index refresh and the git warm-up run
 * detached and report their outcome to the log. Each thread catches std::exception itself, since
 * one escaping a thread function would end the process.
 */
#include "server/search/startup.hpp"

#include <thread>

#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/search/backends.hpp"
#include "server/search/git_mount.hpp"
#include "server/search/search_config.hpp"
#include "server/search/pg_pool.hpp"
#include "server/search/textdex.hpp"

namespace quillory::search {

void start_textdex(const std::string& spool) {
  if (!textdex_search::initialize_search_index()) return;
  if (Backend::from_env().kind() != Backend::Textdex) return;
  // The path is captured by value because the detached thread can outlive the caller's string.
  std::thread([spool] {
    static const qy::log::Logger log{"quillory"};
    try {
      if (auto r = textdex_search::refresh_spool(spool); !r)
        log.warn("🔎 textdex reindex failed: {}", r.error());
      else if (*r == textdex_search::Refresh::rebuilt)
        log.info("🔎 textdex index rebuilt from {}", spool);
      else
        log.info("🔎 textdex index up to date with {}", spool);
    } catch (const std::exception& e) {
      log.warn("🔎 textdex reindex failed: {}", e.what());
    }
  }).detach();
}

void start_git_warmup() {
  // Read before the thread starts, so the thread carries one number and no reference to the
  // configuration.
  const std::uint64_t max = search_config::load().budgets.git_max_files;
  std::thread([max] {
    static const qy::log::Logger log{"quillory"};
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto t0 = std::chrono::steady_clock::now();
    try {
      auto [files, dirs] = git_mount::warm_index(max);
      log.info("git index: {} file(s) in {} dir(s) in {}", files, dirs,
               qy::text::format_elapsed(std::chrono::steady_clock::now() - t0));
    } catch (const std::exception& e) {
      log.warn("git index: warm-up failed: {}", e.what());
    }
  }).detach();
}

std::shared_ptr<PgPool> make_pg_pool(const core::Settings& s) {
  PgSettings p;
  p.host = s.pg_host;
  p.port = s.pg_port;
  p.db = s.pg_db;
  p.user = s.pg_user;
  return std::make_shared<PgPool>(std::move(p));
}

}  // namespace quillory::search
