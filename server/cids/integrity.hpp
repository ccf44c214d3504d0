// The spool integrity scan: files of the spool directory (one level) that
// carry many U+FFFD sequences (EF BF BD), the trace of a lossy text
// conversion. Bounded by a file cap, a time budget, a read limit per file
// and a byte budget per run. scan() holds no state and is safe from any
// thread; shared_scan() lets concurrent callers of one spool share one run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillory::spool_integrity {

struct Limits {
  std::chrono::nanoseconds budget = std::chrono::seconds(20);
  std::uint64_t file_cap = 6000;
  std::uint64_t min_size = 200;
  std::uint64_t read_limit = 524288;
  // All reads of one run together; a run that used it up stops truncated.
  std::uint64_t run_bytes = std::uint64_t{1} << 30;
};

struct Damaged {
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t replacement_chars = 0;
  bool operator==(const Damaged&) const = default;
};

struct Report {
  std::uint64_t scanned = 0;
  std::vector<Damaged> damaged;
  std::uint64_t skipped = 0;
  bool truncated = false;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t budget_ms = 20000;
};

Report scan(const std::string& spool, const Limits& limits = {});

// The U+FFFD sequences in bytes (EF BF BD, counted without overlap).
std::uint64_t replacement_count(std::string_view bytes);

// {"scanned","damaged":[{"name","bytes","replacement_chars"}],"skipped",
//  "truncated","elapsed_ms","budget_ms"}
std::string report_json(const Report& r);

// Runs run(spool) unless a run for the same spool is under way, in which
// case it waits for that run and answers its report (or its exception).
Report shared_scan(const std::string& spool, const std::function<Report(const std::string&)>& run);

}  // namespace quillory::spool_integrity
