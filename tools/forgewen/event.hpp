// Build events: the closed set of event variants a build run records, their
// one-line JSON form, and the wall-clock stamp every event carries. Plain
// values; safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tools/hoardel/report.hpp"

namespace forgewen::event {

// Each variant's fields in the order its JSON writes them; at_ns is last.
struct Started { std::string step; std::uint64_t at_ns = 0; };
struct Progress { std::string step; std::uint64_t value = 0; std::uint64_t at_ns = 0; };
struct Ended { std::string step; std::uint64_t at_ns = 0; };
struct Crate { std::string name; std::string state; std::uint64_t at_ns = 0; };
struct Critical { std::vector<std::string> path; std::uint64_t length = 0; std::uint64_t at_ns = 0; };
struct Rebuilt { std::string function; std::string cause; std::uint64_t at_ns = 0; };
struct Node { std::string id; std::string kind; std::uint64_t at_ns = 0; };
struct Moved { std::string node; std::string from; std::string to; std::uint64_t at_ns = 0; };
struct Cores { std::uint64_t used = 0; std::uint64_t total = 0; std::uint64_t at_ns = 0; };
struct Functions { std::uint64_t count = 0; std::uint64_t at_ns = 0; };
struct Unlisted { std::uint64_t count = 0; std::uint64_t at_ns = 0; };

// Nanoseconds since the Unix epoch; 0 for a time before it.
std::uint64_t at_ns(std::chrono::system_clock::time_point t);
std::uint64_t now_ns();

struct FlurnEvent {
  std::variant<Started, Progress, Ended, Crate, Critical, Rebuilt, Node, Moved, Cores, Functions, Unlisted> value;

  // Stamped with the clock at the moment of the call.
  static FlurnEvent started(std::string step);
  static FlurnEvent progress(std::string step, std::uint64_t value);
  static FlurnEvent ended(std::string step);
  static FlurnEvent crate_state(std::string name, std::string state);
  static FlurnEvent critical(std::vector<std::string> path, std::uint64_t length);
};

// {"event":"<variant>","data":{<fields in order>}} on one line, no line end;
// RFC 8259 escapes, non-ASCII as raw UTF-8. Fails only when a text is not
// valid UTF-8.
hoardel::Result<std::string> event_json(const FlurnEvent& e);

}  // namespace forgewen::event
