// parse_enriched over a planner report of about 1 MB, every section full.
#include <chrono>
#include <cstdio>
#include <string>

#include "aimwright/planner/report.hpp"

// Builds a synthetic report in memory, then times ten parses of it and prints the fastest. The
// goal is only printed: the exit status is 0 however long the parse takes.
int main() {
  std::string r = "Done:\n";
  // The size is tested before each item is added, so the report ends slightly past 1,000,000
  // bytes.
  for (int i = 0; r.size() < 1'000'000; ++i) {
    if (i % 1000 == 0) {
      r += "Done:\n";
      for (int k = 0; k < 50; ++k) r += "\u2713 finished step " + std::to_string(k) + " of the rollout\n";
      r += "Pending:\n\u25CC waiting on review " + std::to_string(i) + "\nPrioritized Task Queue\n";
    }
    r += std::to_string(i) + ". open task-" + std::to_string(i) + " with a longer description of the work\n";
    if (i % 7 == 0) r += "Agent-Created Tasks\nscout-" + std::to_string(i) + " \u2014 look around [alpha, beta]\n";
    // Ends by reopening the queue heading, so the numbered task that follows is under it again.
    if (i % 11 == 0)
      r += "Tile System Tasks\n" + std::to_string(i) + ".  \u25CB  tiles/t" + std::to_string(i) + "  cost=" +
           std::to_string(i % 97) + "  atom=a" + std::to_string(i) + " more\nGOAP Plan\n" + std::to_string(i) +
           ". deploy (cost:3)\nRunning Processes\nworker PID=" + std::to_string(i) + " up\nPrioritized Task Queue\n";
  }
  double best = 1e9;
  std::size_t items = 0;
  for (int round = 0; round < 10; ++round) {
    const auto t = std::chrono::steady_clock::now();
    auto doc = aimwright::parse_enriched(r);
    // The clock stops before the items are counted; taking the least of ten rounds drops those
    // slowed by other work on the machine.
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    items = doc["plan"].size() + doc["tile_tasks"].size() + doc["state"]["done"].size();
  }
  std::printf("parse_enriched over %.2f MB: %.1f ms best of 10 (goal <= 20 ms), %zu items kept\n", r.size() / 1e6,
              best * 1e3, items);
  return 0;
}
