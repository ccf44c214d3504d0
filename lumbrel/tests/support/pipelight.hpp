// A stand-in for pipelight, written by the kit's fake-program writer: each
// test says what "--attach run NAME" and "inspect NAME --json" answer (lines
// on both streams, CRLF, invalid UTF-8, floods, sleeps, a signal, a child
// left holding the pipes, an exit status) and reads back the calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "lumbrel/engine.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace lumbrel::testing {

using qy::testing::FakeProgram;
using qy::testing::FakeReply;

inline std::vector<std::string> run_args(const std::string& name) { return {"--attach", "run", name}; }
inline std::vector<std::string> inspect_args(const std::string& name) { return {"inspect", name, "--json"}; }

struct Pipelight {
  qy::testing::FakeBin bin;
  std::string path;
  explicit Pipelight(const FakeProgram& program = {}) { path = bin.add("pipelight", program); }
  std::vector<qy::testing::FakeCall> calls() const { return bin.calls("pipelight"); }
};

// A repository root with a pipelight.toml declaring `names`, and an App
// over it that runs `program`.
struct Fixture {
  qy::testing::TempDir root{"lumbrel-test"};
  Pipelight pipelight;
  std::shared_ptr<App> app = std::make_shared<App>();

  explicit Fixture(const FakeProgram& program = {}, std::vector<std::string> names = {"build"})
      : pipelight(program) {
    std::string toml;
    for (const auto& n : names) toml += "[[pipelines]]\nname = \"" + n + "\"\n\n";
    qy::testing::put(root.path() / "pipelight.toml", toml);
    app->root = root.path().string();
    app->pipelight_bin = pipelight.path;
    app->declared = names;
    app->allow = names;
  }

  // Waits until the run of name has left "running"; its record then.
  nlohmann::json finished(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto rec = app->snapshot(name);
      if (rec.value("state", "") != "running" || std::chrono::steady_clock::now() > until) return rec;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace lumbrel::testing
