// The fixed bounds of the service: what a request may send, what a run may
// use, and how long the start-up probe may take.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qy::provenor {

// Toolchain runs in progress at once, across the service.
inline constexpr unsigned kPermits = 2;
// Threads that serve the quick routes.
inline constexpr unsigned kHandlerThreads = 2;
// How often a running child is looked at (its end, its deadline).
inline constexpr std::chrono::milliseconds kPoll{15};
// The "--version" probe at start-up.
inline constexpr std::chrono::seconds kProbeTimeout{30};
// Each log is read up to this many bytes, cut at its last line feed.
inline constexpr std::size_t kLogCap = 16u << 20;
// Per run: address space and the largest file it may write.
inline constexpr std::uint64_t kAddressSpace = 16ull << 30;
inline constexpr std::uint64_t kFileSize = 256ull << 20;
// The default bound on the memory of a run as a whole (every process of it
// together), where the machine gives it a control group.
inline constexpr std::uint64_t kRunMemory = 8ull << 30;
// The default bound on the bytes a run's folder holds as a whole.
inline constexpr std::uint64_t kRunDisk = 2048ull << 20;
// The default cap on a run's open descriptors, each of its processes.
inline constexpr std::uint64_t kDefaultMaxOpenFiles = 4096;
// The default cap on the build user's processes (the kernel counts threads
// too, and every process of that user across the system).
inline constexpr std::uint64_t kDefaultMaxProcesses = 1024;
// Where a run's group bounds its processes, its user's process limit sits
// this far above that bound, so the group's bound is met first and counted.
inline constexpr std::uint64_t kProcessMargin = 64;
// An answer's diagnostics: at most this many, and this much message text.
inline constexpr std::size_t kMaxDiagnostics = 1000;
inline constexpr std::size_t kDiagnosticText = 1u << 20;
// A cache entry's record of what was written.
inline constexpr std::size_t kRecordCap = 4096;

}  // namespace qy::provenor
