// tessoran: the tile service as a command line and an HTTP service.
#include "lib/cli/cli.hpp"
#include "tessoran/shell/service.hpp"

int main(int argc, char** argv) { return tessoran::run(qy::cli::arguments(argc, argv)); }
