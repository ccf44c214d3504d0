// A byte count as short text for pages: "1023 B", "1.0 KB", "100 KB",
// "1048576 TB". Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace harrowell::similar {

std::string human(std::uint64_t bytes);

}  // namespace harrowell::similar
