// The bundlor command line: argument split, pack choice and the six verbs
// (info, walk, list, cat, grep, verify) over the pack reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bundlor::cli {

// Eleven lines, no newline after the last.
extern const std::string_view kUsage;

// A failed write of a regular output line (not of cat's content).
struct PrintFailure {
  int err;
};

// Standard output through one buffer; write errors throw PrintFailure.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  ~Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void line(std::string_view s);  // s and a newline
  void flush();
  // Bytes written straight through (after the buffer); the errno of a
  // failed write, 0 when all went out.
  int raw(std::string_view bytes);

 private:
  int fd_;
  std::string buf_;
};

// What ended a verb: its text and the exit status, 2 for a command line
// refused as written (an unknown verb or option, a word too many, a value
// that does not read), 1 for a fault while running.
struct Fault {
  std::string text;
  int status = 1;
};

// The verb's work: nothing, or the fault that ended it. Throws PrintFailure
// when standard output cannot be written.
std::optional<Fault> run(const std::vector<std::string>& args, Out& out);

// The program: arguments without the program name, the two descriptors;
// gives the exit status.
int main_with(const std::vector<std::string>& args, int out_fd, int err_fd);

}  // namespace bundlor::cli
