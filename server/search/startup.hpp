// The search's start-up steps: opening the full-text index (and, when the
// backend setting selects it, bringing it up to date on a thread of its own),
// and the PostgreSQL pool from the PG_* settings.
#pragma once

#include <memory>
#include <string>

#include "server/core/settings.hpp"

namespace quillory::search {

class PgPool;

// Opens the index; a failure is dropped (searches then fall back). Starts
// the detached refresh thread only when it opened and SEARCH_BACKEND is
// "textdex".
void start_textdex(const std::string& spool);

// Loads the search configuration and starts the detached thread that warms
// the git mount cache two seconds later with its git_max_files.
void start_git_warmup();

std::shared_ptr<PgPool> make_pg_pool(const core::Settings& s);

}  // namespace quillory::search
