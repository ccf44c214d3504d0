// The one entry to the repository queue's operations, shared by the
// program `queravel` and the plug-in: parses the argument string, then runs
// the operation the name picks from the six-name table. Answers a JSON
// value (objects with sorted keys) or a one-line error text. Runs on the
// caller's thread; operations may start threads of their own.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "queravel/activity/env.hpp"
#include "queravel/bigfiles/plan.hpp"
#include "queravel/queue/env.hpp"
#include "queravel/tile/tile.hpp"

namespace queravel {

using Answer = std::expected<nlohmann::json, std::string>;

// all, activity, bigfiles, queue, register, tile
const std::array<std::string_view, 6>& verbs();
// The six verbs joined with ", ".
std::string known_verbs();

// Who called, and what the operations reach; the defaults are the host's.
struct Context {
  // The plug-in face: "register" then refuses the "so" option.
  bool from_plugin = false;
  activity::Env activity;
  queue::Env queue;
  bigfiles::Env bigfiles;
  tile::Env tile;
};

Answer run(std::string_view verb, std::string_view arguments, const Context& ctx = {});

}  // namespace queravel
