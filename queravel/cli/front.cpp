/*
 * Turns the process arguments into one call of run and reports the outcome through the two streams
 * and the returned status. Requests for help are settled before run is reached, so they start no
 * operation. Output passes through put, whose result decides whether a printed answer counts as
 * delivered.
 */
#include "queravel/cli/front.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "queravel/base/opts.hpp"
#include "queravel/ops/run.hpp"

namespace queravel {

// The descriptions are written by hand while the last line comes from known_verbs(), so a new verb
// needs its own line here as well.
std::string help_text() {
  return "queravel \u2014 the queravel, activity trace, large-file plan and tile\n"
         "\n"
         "usage:\n"
         "  queravel <verb> [--flag value \u2026]\n"
         "\n"
         "verbs:\n"
         "  queue      select repos, fetch mirrors, read PRs/upstream, write the snapshot and QUEUE.md\n"
         "  activity   bucket every org repo by last push, scan the spool for referenced repos\n"
         "  bigfiles   find objects over 5 MB in the biggest mirrors and verdict each one\n"
         "  tile       render data/repo-watch/<date>.json as the queravel mount\n"
         "  all        activity \u2192 queue \u2192 bigfiles \u2192 tile\n"
         "  register   write the YEB manifest and registry entry yeb-server loads\n"
         "\n"
         "flags: --refresh --no-fetch --limit N --workers N --api-only --rerender --date D\n"
         "       --no-spool --top N --repos N --threshold BYTES --reload --mounts DIR --name NAME --so PATH\n"
         "\n"
         "Known verbs: " +
         known_verbs() + "\n";
}

namespace {

// A full disk or a closed pipe must not look like success.
bool put(std::FILE* f, const std::string& s) {
  // fwrite may only fill the stream's buffer, so a full count proves little until the flush has
  // pushed the bytes out.
  if (std::fwrite(s.data(), 1, s.size(), f) != s.size()) return false;
  return std::fflush(f) == 0 && !std::ferror(f);
}

}  // namespace

int main(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err) {
  if (argv.size() < 2) {
    put(err, help_text());
    return 2;
  }
  // Arguments that are not UTF-8 are read with the invalid bytes replaced.
  const std::string verb = qy::text::utf8_lossy(argv[1]);
  if (verb == "-h" || verb == "help" || verb == "verbs" || verb == "--help") {
    return put(out, help_text()) ? 0 : 1;
  }
  std::vector<std::string> words;
  // Joining with blanks loses the original word borders: the single argument "a b" reaches the
  // operation as two words.
  for (std::size_t i = 2; i < argv.size(); ++i) words.push_back(qy::text::utf8_lossy(argv[i]));
  if (opts::wants_help(words)) return put(out, help_text()) ? 0 : 1;

  auto answer = run(verb, qy::text::join(words, " "));
  if (!answer) {
    put(err, fmt::format("queravel {}: {}\n", verb, answer.error()));
    return 1;
  }
  if (!put(out, qy::json::dump(*answer, qy::json::Style::pretty) + "\n")) {
    put(err, fmt::format("queravel {}: write standard output: {}\n", verb,
                         qy::text::os_error_text(errno)));
    return 1;
  }
  return 0;
}

}  // namespace queravel
