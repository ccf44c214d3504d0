/*
 * Builds the checks of a run, gathers them in a report and writes that report out. Check::make and
 * Check::skip cut the evidence to its limit, record stores a check and logs it, and empty_proof
 * makes a report for a run that was broken off. The report has two separate serializers,
 * evidence_text for the file and to_json for an in-memory document, so a new field must be added
 * to both. write_evidence puts the text of the first on disk.
 */
#include "marrowcap/engine/report.hpp"

#include <chrono>
#include <cstdio>

#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace marrowcap::engine {

std::string_view verdict_text(Verdict v) {
  switch (v) {
    case Verdict::pass:
      return "pass";
    case Verdict::fail:
      return "fail";
    case Verdict::skipped:
      return "skipped";
  }
  // Reached only by a value outside the enumeration, which is reported as a failure rather than a
  // pass.
  return "fail";
}

// The cut counts characters, not bytes, so 300 characters of non-ASCII evidence may take more than
// 300 bytes.
Check Check::make(std::string id, std::string what, bool pass, std::string_view evidence) {
  return Check{std::move(id), std::move(what), pass ? Verdict::pass : Verdict::fail,
               std::string(qy::text::cut_chars(evidence, kEvidenceChars))};
}

Check Check::skip(std::string id, std::string what, std::string_view reason) {
  return Check{std::move(id), std::move(what), Verdict::skipped, std::string(qy::text::cut_chars(reason, kEvidenceChars))};
}

// A skipped check counts against the block: one pass and one skip give false.
bool all_passed(const std::vector<Check>& checks) {
  for (const auto& c : checks)
    if (c.verdict != Verdict::pass) return false;
  return true;
}

LogSink stderr_sink() {
  return [](std::string_view line) {
    // Written by length because a string_view need not end in a null byte. No line feed is added,
    // so callers bring their own, as record does.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

// Takes evidence already cut to 300 characters and shortens it again for the log only; the stored
// check keeps the longer text. A skipped check gets the same mark as a failed one.
std::string log_line(const Check& c) {
  std::string out = c.verdict == Verdict::pass ? "\u2714 " : "\u2718 ";
  out += c.id;
  out += " \u2014 ";
  out += qy::text::cut_chars(c.evidence, kLogEvidenceChars);
  return out;
}

// The check is stored first and the log line is made from the stored copy, as id and what have
// been moved from by then. An empty sink is allowed and simply logs nothing.
void record(std::vector<Check>& checks, std::string id, std::string what, bool pass, std::string_view evidence,
            const LogSink& log) {
  checks.push_back(Check::make(std::move(id), std::move(what), pass, evidence));
  if (log) log(log_line(checks.back()) + "\n");
}

ProofReport empty_proof(std::string base, std::string generated_at, std::string_view evidence) {
  ProofReport r;
  r.base = std::move(base);
  r.generated_at = std::move(generated_at);
  r.scope = std::string(kAbortScope);
  // Both flags are set by hand because a GuardBlock starts out with all_passed true, and the empty
  // live block would otherwise read as passed.
  r.guard = GuardBlock{false, {Check::make("abort", "proof aborted", false, evidence)}};
  r.live_deploy = GuardBlock{false, {}};
  return r;
}

std::string generated_at_text(std::int64_t seconds) {
  // A time before the epoch is raised to it, so -5 gives "1970-01-01T00:00:00Z".
  if (seconds < 0) seconds = 0;
  return qy::text::rfc3339_seconds(qy::text::Clock::time_point(std::chrono::seconds(seconds)));
}

namespace {

// The writer emits members in the order of these calls, so moving a key changes the file's layout;
// each key must be followed directly by its value.
void write_check(qy::json::Writer& w, const Check& c) {
  w.begin_object();
  w.key("id");
  w.string(c.id);
  w.key("what");
  w.string(c.what);
  w.key("verdict");
  w.string(verdict_text(c.verdict));
  w.key("evidence");
  w.string(c.evidence);
  w.end_object();
}

void write_block(qy::json::Writer& w, const GuardBlock& b) {
  w.begin_object();
  w.key("all_passed");
  w.boolean(b.all_passed);
  w.key("checks");
  w.begin_array();
  for (const auto& c : b.checks) write_check(w, c);
  w.end_array();
  w.end_object();
}

nlohmann::json block_json(const GuardBlock& b) {
  // Made an array explicitly so that a block without checks is written as [] and not null.
  nlohmann::json checks = nlohmann::json::array();
  for (const auto& c : b.checks) checks.push_back(to_json(c));
  return {{"all_passed", b.all_passed}, {"checks", std::move(checks)}};
}

}  // namespace

// Builds the whole text in memory. The calls follow the field order of ProofReport, and every
// begin needs its matching end.
std::string evidence_text(const ProofReport& r) {
  std::string out;
  qy::json::Writer w(out, qy::json::Style::pretty);
  w.begin_object();
  w.key("base");
  w.string(r.base);
  w.key("generated_at");
  w.string(r.generated_at);
  w.key("generator");
  w.string(r.generator);
  w.key("scope");
  w.string(r.scope);
  w.key("credential_names");
  w.begin_array();
  for (const auto& n : r.credential_names) w.string(n);
  w.end_array();
  w.key("guard");
  write_block(w, r.guard);
  w.key("live_deploy");
  write_block(w, r.live_deploy);
  w.end_object();
  out += "\n";
  return out;
}

nlohmann::json to_json(const Check& c) {
  return {{"id", c.id}, {"what", c.what}, {"verdict", std::string(verdict_text(c.verdict))}, {"evidence", c.evidence}};
}

// The order of the members here has no effect, since nlohmann::json sorts object keys by default.
nlohmann::json to_json(const ProofReport& r) {
  return {{"base", r.base},
          {"generated_at", r.generated_at},
          {"generator", r.generator},
          {"scope", r.scope},
          {"credential_names", r.credential_names},
          {"guard", block_json(r.guard)},
          {"live_deploy", block_json(r.live_deploy)}};
}

std::expected<void, std::string> write_evidence(const std::filesystem::path& path, const ProofReport& r) {
  // A bare file name such as "proof.json" has no parent path, so there is no directory to create.
  if (path.has_parent_path())
    if (auto made = qy::fs::make_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  // The complete text exists before the file is touched, and a failed write hands back its error
  // instead of throwing it.
  if (auto w = qy::fs::write_atomic(path, evidence_text(r)); !w) return std::unexpected(w.error());
  return {};
}

}  // namespace marrowcap::engine
