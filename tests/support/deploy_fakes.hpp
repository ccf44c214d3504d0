// Fakes of the outside tools behind the deployment plug-ins, for FakeBin:
// `sops` (the availability call "--version" and the decryption "-d
// --output-type json <registry>") and the Workers tool ("--version" and
// every run). Header-only.
//
//   qy::testing::FakeBin bin;
//   bin.add("sops", qy::testing::fake_sops(true, R"({"cloudflare":{"api_token":"tok"}})"));
//   bin.add("wrangler", qy::testing::fake_workers_tool("wrangler 9.9.9", 0, "deployed\n"));
#pragma once

#include <optional>
#include <string>

#include "tests/support/fake_program.hpp"

namespace qy::testing {

// `sops --version` exits 0 when version_ok, else 1; the decryption prints
// `decrypted` and exits 0, or without it writes `failure` on stderr and
// exits 1. The caller checks SOPS_AGE_KEY_FILE in the recorded call.
inline FakeProgram fake_sops(bool version_ok, std::optional<std::string> decrypted = std::nullopt,
                             const std::string& failure = "Failed to get the data key\n") {
  FakeProgram p;
  p.on({"--version"}, version_ok ? FakeReply().prints("sops 3.8.1 (fake)\n")
                                 : FakeReply().prints_err("sops: broken\n").exits(1));
  p.on({"-d", "--output-type", "json"},
       decrypted ? FakeReply().prints(*decrypted) : FakeReply().prints_err(failure).exits(1));
  return p;
}

// The Workers tool: "--version" prints `version` (exit 0); every other run
// prints `out` and `err` and exits with `status`.
inline FakeProgram fake_workers_tool(const std::string& version, int status = 0, const std::string& out = "",
                                     const std::string& err = "") {
  FakeProgram p;
  p.on({"--version"}, FakeReply().prints(version + "\n"));
  p.otherwise(FakeReply().prints(out).prints_err(err).exits(status));
  return p;
}

}  // namespace qy::testing
