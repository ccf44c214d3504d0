// A proof run's outcome: the verdict and evidence of every check, the two
// blocks of checks, the report, its two JSON forms (the evidence file in
// declared field order, pretty; the HTTP answers with sorted keys, compact),
// the log line of a recorded check, the report of an aborted run and the
// evidence file writer.
//
// Values only; every function is safe from any thread (a log sink is called
// on the caller's thread).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace marrowcap::engine {

enum class Verdict { pass, fail, skipped };

// "pass", "fail", "skipped".
std::string_view verdict_text(Verdict v);

// Evidence longer than this many characters is cut after them.
inline constexpr std::size_t kEvidenceChars = 300;
// The log line shows this many characters of the evidence.
inline constexpr std::size_t kLogEvidenceChars = 140;

struct Check {
  std::string id;
  std::string what;
  Verdict verdict = Verdict::fail;
  std::string evidence;

  // pass or fail; the evidence cut to 300 characters (never inside one).
  static Check make(std::string id, std::string what, bool pass, std::string_view evidence);
  static Check skip(std::string id, std::string what, std::string_view reason);

  bool operator==(const Check&) const = default;
};

struct GuardBlock {
  bool all_passed = true;
  std::vector<Check> checks;
};

// True when every check passed (a block without checks too).
bool all_passed(const std::vector<Check>& checks);

struct ProofReport {
  std::string base;
  std::string generated_at;
  std::string generator = "marrowcap";
  std::string scope;
  std::vector<std::string> credential_names;
  GuardBlock guard;
  GuardBlock live_deploy;
};

inline constexpr std::string_view kScope =
    "launch-dialog security invariants (fail-closed mutation guards, credential non-disclosure, loopback binding)";
inline constexpr std::string_view kAbortScope = "launch-dialog security invariants";

// Where the lines of a run go (standard error in the service).
using LogSink = std::function<void(std::string_view line)>;
LogSink stderr_sink();

// The log line of a recorded check: "✔ {id} — {evidence}" for a pass, "✘"
// for anything else, the evidence cut to 140 characters.
std::string log_line(const Check& c);

// Appends Check::make(...) and logs its line (with a line feed).
void record(std::vector<Check>& checks, std::string id, std::string what, bool pass, std::string_view evidence,
            const LogSink& log);

// The report of an aborted run: one failed check "abort" carrying the
// message, both blocks false, no credential names.
ProofReport empty_proof(std::string base, std::string generated_at, std::string_view evidence);

// The run's timestamp: RFC 3339 in UTC to the second ("2023-11-14T22:13:20Z").
std::string generated_at_text(std::int64_t seconds_since_epoch);

// The evidence file's text: declared field order, two-space indentation,
// a line feed at the end.
std::string evidence_text(const ProofReport& r);

// The report as an ordered map: every object's keys in byte order when
// written.
nlohmann::json to_json(const Check& c);
nlohmann::json to_json(const ProofReport& r);

// Creates the parent directories (0777 before the umask) and replaces the
// file atomically with evidence_text. The error is the OS text.
std::expected<void, std::string> write_evidence(const std::filesystem::path& path, const ProofReport& r);

}  // namespace marrowcap::engine
