// Fake programs on PATH, for tests of code that runs outside tools (git, gh,
// curl, tmux, sops, cargo, …). A FakeBin is a private temporary directory
// whose bin/ holds one executable per added name; each is a copy of the
// small fake program, which reads its script from beside the directory and
// records every call: its argv (argv[0] as the caller gave it), its whole
// environment, its working directory and, unless told otherwise, its stdin.
// The script answers by rules matched on the arguments, each with replies
// used in turn (the last repeating); a reply prints exact bytes (invalid
// UTF-8 too) on stdout and stderr, floods either with many bytes, sleeps,
// waits for a file, writes files, leaves a process behind that holds its pipes, runs away
// (CPU, memory, descriptors, processes) and ends with an exit status or by
// a signal to itself.
//
//   qy::testing::FakeBin bin;
//   bin.add("gh", qy::testing::FakeProgram()
//                     .on({"auth", "token"}, qy::testing::FakeReply().prints("tok\n"))
//                     .otherwise(qy::testing::FakeReply().prints_err("gh: no\n").exits(1)));
//   run code with bin.path_env() in its environment (or bin.program("gh") as its setting)
//   auto calls = bin.calls("gh");  // calls[0].args() == {"auth", "token"}
//
// A fake whose writes are confined away from its record (a sandboxed
// caller) answers with each rule's first reply and records nothing.
//
// The fake is a compiled program, not a shell script, so a sleep is the
// fake itself sleeping (a kill reaches it, not a shell's child), and the
// runaway modes work under a resource limit. Adding and reading calls may
// happen from any thread; calls of the fakes may overlap (their numbering
// is locked).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_spec.hpp"
#include "tests/support/support.hpp"

namespace qy::testing {

// What a runaway reply consumes until a limit stops it. Each stops by
// itself at a ceiling, so a test that forgets its limit does not take the
// machine: then it prints "fake: {kind} ceiling reached" on stderr and
// exits 0. Stopped by a failed allocation, open or fork, it prints
// "fake: allocation failed after {n} bytes: {OS text}" ("open failed after
// {n}: …", "fork failed after {n}: …") on stderr and exits 1. The
// CPU hog runs until a signal (RLIMIT_CPU sends SIGXCPU) or its ceiling of
// CPU milliseconds.
enum class Hog { cpu, memory, files, processes };

// One reply: steps run in order, then the end (exit status 0 unless set).
// Stdin is read to its end and recorded before the first step unless
// ignores_stdin() or closes_stdin() says otherwise.
class FakeReply {
 public:
  FakeReply& prints(std::string_view bytes);
  FakeReply& prints_err(std::string_view bytes);
  // `count` bytes on stdout (stderr): `unit` repeated, the last copy cut.
  FakeReply& floods(std::size_t count, std::string_view unit = "x");
  FakeReply& floods_err(std::size_t count, std::string_view unit = "x");
  // Each line with its pause before it, for readers that wait on lines.
  FakeReply& prints_lines(const std::vector<std::string>& lines, std::chrono::milliseconds pause);
  FakeReply& sleeps(std::chrono::milliseconds ms);
  // Waits until the file exists (relative to the fake's working directory
  // or absolute), for at most `ceiling`: a test holds the fake in place for
  // as long as it needs, then lets it go by writing the file.
  FakeReply& waits_for_file(const std::string& path,
                            std::chrono::milliseconds ceiling = std::chrono::seconds(120));
  // Writes the file (relative to the fake's working directory or absolute),
  // creating missing parent directories.
  FakeReply& writes_file(const std::string& path, std::string_view bytes);
  // Forks a process of its group that keeps stdout and stderr open and
  // sleeps `ms`: its reader sees no end until the group is killed or the
  // sleep ends.
  FakeReply& lingers(std::chrono::milliseconds ms);
  // Closes stdout (and stderr) while the fake runs on.
  FakeReply& closes_output();
  // Becomes /bin/sh running this file (relative to the working directory):
  // a toolchain that runs the code it is given. Steps after it never run.
  FakeReply& runs_script(const std::string& path);
  // ceiling: bytes for memory (default 1 GiB), descriptors for files
  // (default 65536), processes (default 256), CPU milliseconds (default 60000).
  FakeReply& hogs(Hog kind, std::optional<std::int64_t> ceiling = std::nullopt);
  FakeReply& ignores_stdin();
  FakeReply& closes_stdin();
  // The end: exit status (0–255), or the signal the fake sends itself.
  FakeReply& exits(int status);
  FakeReply& kills_itself(int signal = 9);

  const fake_spec::Reply& spec() const { return r_; }

 private:
  FakeReply& step(std::string kind, std::int64_t num = 0, std::string a = {}, std::string b = {});
  fake_spec::Reply r_;
  std::optional<fake_spec::Step> end_;
  friend class FakeProgram;
};

// A fake's rules. A call whose arguments (argv[1..]) begin with a rule's
// prefix is answered by that rule, first match first; the n-th call a rule
// answers takes its n-th reply, the last one repeating. Calls no rule takes
// exit 0 and print nothing.
class FakeProgram {
 public:
  FakeProgram() = default;
  FakeProgram(FakeReply every_call) { otherwise(std::move(every_call)); }  // NOLINT: implicit on purpose

  // Adds a reply to the rule for this prefix (made on first use).
  FakeProgram& on(std::vector<std::string> args_prefix, FakeReply reply);
  // Adds a reply to the rule for every other call.
  FakeProgram& otherwise(FakeReply reply);

  fake_spec::Spec spec() const;

 private:
  std::vector<std::pair<std::vector<std::string>, std::vector<FakeReply>>> rules_;
  std::vector<FakeReply> fallback_;
};

// One recorded call.
struct FakeCall {
  std::vector<std::string> argv;  // argv[0] as the caller passed it
  std::map<std::string, std::string> env;
  std::string cwd;
  std::optional<std::string> stdin_bytes;  // set once the fake read stdin to its end
  pid_t pid = 0;
  int rule = -1;  // index of the rule that answered, in the order first used; -1: the fallback

  std::vector<std::string> args() const;  // argv[1..]
  std::optional<std::string> getenv(const std::string& name) const;
};

class FakeBin {
 public:
  FakeBin();
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  // Writes (or replaces) the program `name` (no "/"); returns its path.
  // Replacing keeps the calls recorded so far and the reply counters.
  std::string add(const std::string& name, const FakeProgram& program = {});
  // Writes `name` as a program that is there but cannot start, standing in
  // for one the host lacks and hiding any of that name further down PATH:
  // an executable file without a "#!" line or a binary format, so exec
  // fails (ENOEXEC), and a shell that reads it as a script instead exits
  // 127, as for a command not found. Its calls are not recorded.
  std::string add_unstartable(const std::string& name);

  const Path& dir() const { return bin_; }  // the directory to put on PATH
  const Path& root() const { return root_.path(); }  // dir(), the scripts and the records
  // Lets processes of any user run the fakes and record their calls (code
  // that runs them as another user); the tree becomes writable by all.
  void open_to_all_users();
  std::string program(const std::string& name) const { return (bin_ / name).string(); }
  // "PATH=" + dir() + ":" + this process's PATH, for a child's environment.
  std::string path_env() const;
  // Puts dir() first on this process's PATH until `env` restores it.
  void prepend_to_path(ScopedEnv& env) const;

  // The calls of `name` so far, in the order they began.
  std::vector<FakeCall> calls(const std::string& name) const;
  // Waits until `name` has been called `count` times; false when the wait ran out.
  bool wait_for_calls(const std::string& name, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir root_;
  Path bin_;
};

// The fake program itself (a built file), which FakeBin copies.
std::string fake_program_binary();

}  // namespace qy::testing
