// The error value of the cache and the build runner, and the report both
// programs print for it: "Error: " and the message, then a blank line,
// "Caused by:" and the causes (four spaces before a single cause, numbered
// from 0 when there are several), without the program's name.
// Plain values; safe to use from any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace hoardel {

struct Error {
  std::string message;
  // Outermost first; usually the system's error text.
  std::vector<std::string> causes;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::vector<std::string> causes = {}) {
  return std::unexpected(Error{std::move(message), std::move(causes)});
}

// The whole report text, ending with a line feed.
std::string report(const Error& e);

}  // namespace hoardel
