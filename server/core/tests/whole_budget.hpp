// Every byte of a work budget held, for tests of what a full budget answers:
// the part large work may hold, then the small shares of the part kept for
// small work. Given back when it goes.
#pragma once

#include <chrono>
#include <vector>

#include "server/core/paste_work.hpp"

namespace quillory::core::testing {

inline std::vector<WorkBudget::Share> hold_whole(WorkBudget& budget) {
  std::vector<WorkBudget::Share> held;
  if (auto big = budget.take(UINT64_MAX, std::chrono::milliseconds(0))) held.push_back(std::move(*big));
  while (auto s = budget.take(budget.small_share(), std::chrono::milliseconds(0))) held.push_back(std::move(*s));
  while (auto s = budget.take(1, std::chrono::milliseconds(0))) held.push_back(std::move(*s));
  return held;
}

}  // namespace quillory::core::testing
