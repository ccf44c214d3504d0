// Deployment hydration: a read-only scan of the source checkout, the
// installed binary, the host's configuration and kernel tables and the
// process environment, giving one finding (slot) for each of the nineteen
// deployment components; the report that counts a scan, its JSON forms, and
// the validation of the "hydration" lists that mount documents declare.
//
// The scan never writes, starts a program or opens a connection, and never
// fails: a missing or unreadable file is a negative finding. Settings and
// files are read afresh at every call; only the artifact's digest is kept,
// and it is recomputed when the file's stamp changes.
//
// Thread-safety: every function may be called from any thread; the digest
// cache is guarded inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/tiles/mount_doc.hpp"

namespace quillory::hydration {

enum class Status { deployed, declared, missing, not_applicable };

// "deployed", "declared", "missing", "not_applicable".
std::string_view status_text(Status s);
std::optional<Status> status_from(std::string_view text);

struct Slot {
  std::string id;
  Status status = Status::missing;
  std::vector<std::string> evidence;
  std::string note;
  bool operator==(const Slot&) const = default;

  static Slot make(std::string_view id, Status status, std::vector<std::string> evidence,
                   std::string_view note);
};

struct Component {
  std::string_view id;
  std::string label;
  bool host = false;  // rows 14 to 19
};

// The nineteen components in their fixed order.
const std::vector<Component>& catalogue();
// The catalogue label of id, else "unknown component".
std::string label(std::string_view id);

// ---- settings (read from the environment at every call) -------------------

// JOLV_HYDRATION_ROOT, else the source checkout the server was built from.
std::string root();
// JOLV_ARTIFACT, else the server program this build produces.
std::string artifact_path();
// BIND_ADDR, else "127.0.0.1:8090".
std::string bind_address();

// Where the host's configuration and kernel tables are read: JOLV_HOST_ETC
// (else "/etc") and JOLV_HOST_PROC_NET (else "/proc/net"). The tests point
// them at fixture trees.
struct HostPaths {
  std::filesystem::path etc;
  std::filesystem::path proc_net;
};
HostPaths host_paths();

// ---- the scan ----------------------------------------------------------------

// Exactly 19 slots, in catalogue order. Never fails.
std::vector<Slot> scan(const std::filesystem::path& root, std::string_view bind);

struct Summary {
  std::uint64_t deployed = 0, declared = 0, missing = 0, not_applicable = 0;
  bool operator==(const Summary&) const = default;
};

struct Report {
  std::vector<Slot> slots;
  Summary summary;
};

Summary count(const std::vector<Slot>& slots);
// scan(root(), bind_address()) once, counted.
Report report();

// Errors of a declared list, in list order; empty when valid.
std::vector<std::string> validate(const std::vector<Slot>& slots);

// ---- JSON forms ----------------------------------------------------------------

// Value form: members in ascending key order (evidence, id, note, status).
nlohmann::json slot_value(const Slot& s);
nlohmann::json summary_value(const Summary& s);
// The body of GET /api/hydration for one report made at `now`.
nlohmann::json report_value(const Report& r, std::chrono::system_clock::time_point now);

// The mount documents' form of a slot (its status as text) and back; a
// document slot's status is one of the four texts, its reader checks that.
tile_mount::HydrationSlot to_document(const Slot& s);
Slot from_document(const tile_mount::HydrationSlot& s);

// ---- URLs in evidence -----------------------------------------------------------

// The URL without user information and without query or fragment:
// "https://u:t@h/p?x#y" -> "https://h/p". Text without "://" comes back as
// it is.
std::string redact_url(std::string_view url);
// Every "scheme://user@host" in a line loses its "user@" part.
std::string strip_userinfo(std::string_view line);

}  // namespace quillory::hydration
