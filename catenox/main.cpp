// catenox: text into hash-chained QR symbols, as a command line and an
// HTTP service.
#include "catenox/cli.hpp"

int main(int argc, char** argv) { return catenox::cli::run(qy::cli::arguments(argc, argv)); }
