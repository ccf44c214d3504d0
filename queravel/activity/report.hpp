// ACTIVITY.md: the activity document and the run's lists as one Markdown
// page. Pure text building: reads no file, cannot fail (a missing or
// mistyped member of the document takes its default).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "queravel/activity/activity.hpp"

namespace queravel::activity {

struct ReportInput {
  const nlohmann::json& doc;
  const std::vector<Listing>& listings;
  bool no_spool = false;
  const Classified& classified;
  std::uint64_t files = 0;
  std::uint64_t mirror_owners = 0;
  std::uint64_t local_mirror = 0;  // the queue snapshot's, 0 without one
  std::int64_t now = 0;            // for the date when "at" cannot be cut
};

std::string render(const ReportInput& in);

// 1234567 → "1,234,567".
std::string commas(std::uint64_t n);

}  // namespace queravel::activity
