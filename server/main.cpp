/*
 * Hands the process arguments to quillory::main and returns its status.
 */
#include "server/app/app.hpp"

int main(int argc, char** argv) { return quillory::main(argc, argv); }
