// The command-line plug-in face: a plug-in names itself, lists its verbs
// and runs one verb to a JSON value or an error text for a person. The
// verb table describes any plug-in in the form the plug-in host lists.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessoran::yeb {

using Json = nlohmann::json;
// A verb's answer: the value, or an error text (no codes).
using Outcome = std::expected<Json, std::string>;

class YebPlugin {
 public:
  virtual ~YebPlugin() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view version() const = 0;
  virtual std::vector<std::string> commands() const = 0;
  // Runs the verb to completion on the calling thread; "serve" returns only
  // when serving ends.
  virtual Outcome execute(std::string_view verb, std::vector<std::string> args) const = 0;
};

// {"metadata": {"total_plugins": 1, "total_verbs": n}, "plugin": name,
//  "verbs": [{"command", "plugin", "version"}, …], "version": version}.
Json verb_table(const YebPlugin& plugin);

}  // namespace tessoran::yeb
