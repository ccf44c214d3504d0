// The command-line front: `queravel <verb> [word ...]` hands the verb and
// the words joined by blanks to queravel::run and prints the answer as
// indented JSON. Exit 0 for an answer or requested help, 1 for an error of
// the operation (one line on standard error), 2 without a verb.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace queravel {

std::string help_text();

// argv as the process got it (the program name first).
int main(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err);

}  // namespace queravel
