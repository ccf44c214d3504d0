// The findings fixture shared by the unit, live and browser tests.
#pragma once

#include <string_view>

namespace scrutel::testing {

inline constexpr std::string_view kTwoFindings = R"({"source": "runner", "findings": [
  {"id": "F-1", "priority": "P1", "area": "queue", "title": "Lost job",
   "summary": "Jobs vanish {{LIVE}}", "evidence": "$ q run\nlost", "fix": "Keep the job", "verify": "make test"},
  {"id": "F-2", "priority": 1, "title": "Second"}
]})";

}  // namespace scrutel::testing
