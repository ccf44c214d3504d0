// The two outside monitors (the monitoring service and the task browser):
// a small HTTP/1.1 GET that never fails (every failure is an error object
// with a fixed wording), its decoder for chunked bodies, and the flat alarm
// list built from a state snapshot. Blocking; no state between calls; call
// from the outbound-wait pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drovemark/text_forms.hpp"

namespace drovemark {

struct FetchLimits {
  std::chrono::milliseconds connect{2000};
  // From connected to the peer's close.
  std::chrono::milliseconds exchange{10000};
  std::size_t reply_cap = 8u << 20;
};

// Where an "http://" URL points: host and port (80 unless the text after
// the authority's last ":" reads as one), the authority as written (the Host
// field) and the path ("/" when none). None for any other scheme.
struct FetchTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string authority;
  std::string path;
};
std::optional<FetchTarget> fetch_target(const std::string& url);

// The parsed JSON body of a 200 answer, else {"_error": text, "_url": url}.
Json fetch(const std::string& url, const FetchLimits& limits = {});

// The payload of a chunked body; stops at a size line that does not read
// or is 0, and at the body's end (a short last chunk keeps what is there).
std::string dechunk(std::string_view body);

// The alarms of a snapshot: monitoring-service alerts first, then the task
// browser's failed services, missing and unassigned tasks and web-server
// failures. "nagios_alerts" may be the array of alerts or an object whose
// "alerts" is that array; anything else empties the whole list.
Json alarm_list(const Json& snapshot);

}  // namespace drovemark
