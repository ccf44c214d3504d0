// One repository of the service's index as the knowledge stores see it.
// A plain value; the index builder (index.hpp) fills it.
#pragma once

#include <optional>
#include <string>

namespace harrowell {

struct Entry {
  std::string owner;
  std::string name;
  std::optional<std::string> path;    // checkout directory from the ledger
  std::optional<std::string> mirror;  // bare mirror directory
  // "ONBOARDED", "UNTRACKED", "OFF_LAYOUT", "NO_CHECKOUT", "MISSING",
  // "MIRROR_ONLY" or "MIRROR_MISSING".
  std::string status;
  // The first non-empty url of the repository's ledger rows; "" if none.
  std::string url;

  // "{owner}/{name}"
  std::string key() const { return owner + "/" + name; }
};

}  // namespace harrowell
