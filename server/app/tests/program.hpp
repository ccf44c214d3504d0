// The built paste server started for a test, and requests to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "tests/support/support.hpp"

namespace quillory::testing {

// The program on 127.0.0.1:port with the home's folders and nothing from
// outside: no block pool, no tiles, no gateways; extra settings go after
// those and must not name them again. Its output goes to log (server.log in
// the home by default).
inline std::expected<qy::testing::Child, std::string> start_program(qy::testing::TestHome& home, std::uint16_t port,
                                                                    std::vector<std::string> extra = {},
                                                                    std::filesystem::path log = {}) {
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), std::string("PASTE_BLOCK_POOL=off"),
                        std::string("TILES_DIR="), std::string("IPFS_GATEWAYS=,")})
    opts.env.push_back(std::move(e));
  for (auto& e : extra) opts.env.push_back(std::move(e));
  opts.output_file = log.empty() ? home.root() / "server.log" : std::move(log);
  return qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
}

// Requests to the program, and the accounts a test signs up with.
struct Caller {
  explicit Caller(std::string base_url, std::chrono::milliseconds each = std::chrono::seconds(60))
      : base(std::move(base_url)), timeout(each) {}

  std::string base;
  std::chrono::milliseconds timeout;
  qy::http::Client client;

  auto send(std::string method, std::string path, std::string body = {}, qy::http::HeaderPairs headers = {}) {
    qy::http::ClientRequest r;
    r.method = std::move(method);
    r.url = base + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.timeout = timeout;
    return client.send(r);
  }

  // A new account's agent token; "" when the account was not made.
  std::string sign_up(const std::string& name) {
    auto made = send("POST", "/api/account", R"({"name":")" + name + R"(","password":")" + name + R"(-password"})",
                     {{"Content-Type", "application/json"}});
    EXPECT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message);
    if (!made || made->status != 200) return {};
    return nlohmann::json::parse(made->body)["token"];
  }
};

// A line of /proc/{pid}/status ("VmRSS", "VmHWM"), in bytes; 0 when absent.
inline std::uint64_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

}  // namespace quillory::testing
