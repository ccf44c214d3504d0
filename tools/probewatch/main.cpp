/*
 * Hands the command line to probewatch::run and exits with its status.
 */
#include "tools/probewatch/probewatch.hpp"

int main(int argc, char** argv) { return probewatch::run(argc, argv); }
