// Serves a directory under "/static" on 127.0.0.1:<port> until SIGINT or
// SIGTERM. Usage: bench_http_static_server <dir> <port> [pool]
// With "pool" the files are served from the handler pool instead of the I/O
// threads, to measure what the hop costs.
#include <cstdio>
#include <string>

#include "lib/http/server.hpp"
#include "lib/http/static_files.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "pool")) {
    std::fprintf(stderr, "usage: %s <dir> <port> [pool]\n", argv[0]);
    return 2;
  }
  qy::http::Router r;
  if (argc == 4) {
    std::filesystem::path root = argv[1];
    r.get("/static/{path:.*}", [root](qy::http::Request& q) {
      return qy::http::serve_static(root, *q.param("path"), q);
    }, qy::http::RouteOptions{.serve_head = true});
  } else {
    r.static_dir("/static", argv[1]);
  }
  qy::http::Server server{qy::http::App(std::move(r))};
  if (auto b = server.bind(std::string("127.0.0.1:") + argv[2]); !b) {
    std::fprintf(stderr, "bind: %s\n", b.error().c_str());
    return 1;
  }
  auto done = server.run();
  return done ? 0 : 1;
}
