// catenox: text into hash-chained QR symbols, as a command line and an
// HTTP service.
#include "catenox/cli.hpp"
#include "lib/cli/start.hpp"

int main(int argc, char** argv) {
  qy::cli::tune_allocator();
  return catenox::cli::run(qy::cli::arguments(argc, argv));
}
