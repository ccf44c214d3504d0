// Serves a directory under "/static" on 127.0.0.1:<port> until SIGINT or
// SIGTERM. Usage: bench_http_static_server <dir> <port>
#include <cstdio>
#include <string>

#include "lib/http/server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dir> <port>\n", argv[0]);
    return 2;
  }
  qy::http::Router r;
  r.static_dir("/static", argv[1]);
  qy::http::Server server{qy::http::App(std::move(r))};
  if (auto b = server.bind(std::string("127.0.0.1:") + argv[2]); !b) {
    std::fprintf(stderr, "bind: %s\n", b.error().c_str());
    return 1;
  }
  auto done = server.run();
  return done ? 0 : 1;
}
