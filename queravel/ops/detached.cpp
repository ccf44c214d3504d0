/*
 * Runs one operation on its own thread and turns its outcome into a JSON value. The thread and its
 * caller share the result and the body by reference, which works because the caller waits for the
 * join.
 */
#include "queravel/ops/detached.hpp"

#include <system_error>
#include <thread>

namespace queravel::abi {

// The plug-in face: a host's caller may not name the library to install.
Answer run_detached(std::string op, std::string args) {
  Context ctx;
  ctx.from_plugin = true;
  return run(op, args, ctx);
}

nlohmann::json answer_on_thread(std::function<Answer()> body) {
  nlohmann::json out;
  try {
    // An exception that left a thread's function would end the whole process, so it is caught
    // inside.
    std::thread t([&out, &body]() noexcept {
      try {
        Answer a = body();
        out = a ? std::move(*a) : nlohmann::json{{"error", a.error()}};
      } catch (...) {
        out = nlohmann::json{{"error", "operation panicked"}};
      }
    });
    t.join();
  } catch (const std::system_error& e) {
    out = nlohmann::json{{"error", std::string("cannot start the operation thread: ") + e.what()}};
  }
  return out;
}

}  // namespace queravel::abi
