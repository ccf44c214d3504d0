// One plug-in call's operation on a thread of its own, joined before the
// answer is built: an error becomes {"error": text}, an exception
// {"error": "operation panicked"}, and a thread that cannot start
// {"error": "cannot start the operation thread: ..."}. Nothing escapes.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "queravel/ops/run.hpp"

namespace queravel::abi {

// The thread body of one invoke: owns its copies of both texts.
Answer run_detached(std::string op, std::string args);

nlohmann::json answer_on_thread(std::function<Answer()> body);

}  // namespace queravel::abi
