#include "lib/cli/cli.hpp"
#include "server/app/app.hpp"

#include "server/model/spool.hpp"

namespace quillory::app {

core::Settings settings_from_env() {
  // The spool comes through the one spool rule that every reader uses.
  return core::read_settings(qy::cli::process_env, quillory::handlers::spool_dir());
}

}  // namespace quillory::app
