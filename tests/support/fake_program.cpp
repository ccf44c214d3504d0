/*
 * Turns replies and rules built by chained calls into a flat script on disk, places an executable
 * that answers from it, and reads back the records of its calls. FakeReply gathers steps and keeps
 * its end apart; FakeProgram::spec() joins the two and puts the fallback rule last. FakeBin::add()
 * writes the encoded spec and the rule count under a private root before it puts the program in
 * bin. calls() and wait_for_calls() then read that program's record directories, and calls() uses
 * the stored rule count to recognise the fallback.
 */
#include "tests/support/fake_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "lib/fs/fs.hpp"

namespace qy::testing {

namespace stdfs = std::filesystem;

// ---- replies --------------------------------------------------------------

FakeReply& FakeReply::step(std::string kind, std::int64_t num, std::string a, std::string b) {
  r_.steps.push_back(fake_spec::Step{std::move(kind), num, std::move(a), std::move(b)});
  return *this;
}

FakeReply& FakeReply::prints(std::string_view bytes) { return step("out", 0, std::string(bytes)); }
FakeReply& FakeReply::prints_err(std::string_view bytes) { return step("err", 0, std::string(bytes)); }
FakeReply& FakeReply::floods(std::size_t count, std::string_view unit) {
  return step("flood_out", static_cast<std::int64_t>(count), std::string(unit));
}
FakeReply& FakeReply::floods_err(std::size_t count, std::string_view unit) {
  return step("flood_err", static_cast<std::int64_t>(count), std::string(unit));
}
FakeReply& FakeReply::prints_lines(const std::vector<std::string>& lines, std::chrono::milliseconds pause) {
  // Two steps per line, the sleep first: two lines with a 50 ms pause become sleep 50, out, sleep
  // 50, out. The line feed is added here, so lines come without one.
  for (const auto& l : lines) sleeps(pause).prints(l + "\n");
  return *this;
}
FakeReply& FakeReply::sleeps(std::chrono::milliseconds ms) { return step("sleep", ms.count()); }
FakeReply& FakeReply::waits_for_file(const std::string& path, std::chrono::milliseconds ceiling) {
  return step("wait_file", ceiling.count(), path);
}
FakeReply& FakeReply::writes_file(const std::string& path, std::string_view bytes) {
  return step("write_file", 0, path, std::string(bytes));
}
FakeReply& FakeReply::lingers(std::chrono::milliseconds ms) { return step("linger", ms.count()); }
FakeReply& FakeReply::closes_output() { return step("close_output"); }
FakeReply& FakeReply::runs_script(const std::string& path) { return step("script", 0, path); }
FakeReply& FakeReply::hogs(Hog kind, std::optional<std::int64_t> ceiling) {
  // Indexed by the enumerator's value, so the order must stay that of Hog.
  static constexpr const char* names[] = {"cpu", "memory", "files", "processes"};
  // No ceiling is stored as 0, so an explicit 0 reads the same as none.
  return step("hog", ceiling.value_or(0), names[static_cast<int>(kind)]);
}
FakeReply& FakeReply::ignores_stdin() {
  // A setting of the whole reply, not a step: its place in the chain does not matter, and the
  // later of ignores_stdin() and closes_stdin() wins.
  r_.stdin_mode = "ignore";
  return *this;
}
FakeReply& FakeReply::closes_stdin() {
  r_.stdin_mode = "close";
  return *this;
}
FakeReply& FakeReply::exits(int status) {
  // A parent sees only the low eight bits of a status, so 256 would arrive as 0.
  if (status < 0 || status > 255) throw std::invalid_argument("exit status out of 0..255");
  // Held outside the step list, so steps chained after exits() still run before the end, and a
  // later exits() or kills_itself() replaces this one.
  end_ = fake_spec::Step{"exit", status, {}, {}};
  return *this;
}
FakeReply& FakeReply::kills_itself(int signal) {
  if (signal <= 0 || signal >= 65) throw std::invalid_argument("no such signal");
  end_ = fake_spec::Step{"signal", signal, {}, {}};
  return *this;
}

// ---- programs -------------------------------------------------------------

FakeProgram& FakeProgram::on(std::vector<std::string> args_prefix, FakeReply reply) {
  // Only an equal prefix shares a rule; otherwise the new rule goes behind the earlier ones. As
  // the first match answers, {"auth"} added before {"auth", "token"} takes the calls of both.
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const auto& r) { return r.first == args_prefix; });
  if (it == rules_.end()) it = rules_.insert(rules_.end(), {std::move(args_prefix), {}});
  it->second.push_back(std::move(reply));
  return *this;
}

FakeProgram& FakeProgram::otherwise(FakeReply reply) {
  fallback_.push_back(std::move(reply));
  return *this;
}

namespace {

// Works on a copy, so spec() can be called again without piling up ends.
fake_spec::Reply finished(const FakeReply& r, const std::optional<fake_spec::Step>& end) {
  fake_spec::Reply out = r.spec();
  out.steps.push_back(end.value_or(fake_spec::Step{"exit", 0, {}, {}}));
  return out;
}

}  // namespace

fake_spec::Spec FakeProgram::spec() const {
  fake_spec::Spec s;
  auto rule = [](std::vector<std::string> prefix, const std::vector<FakeReply>& replies) {
    fake_spec::Rule r;
    r.args_prefix = std::move(prefix);
    // end_ is passed in because finished() is no friend of FakeReply, while this member function's
    // lambda may read it.
    for (const auto& reply : replies) r.replies.push_back(finished(reply, reply.end_));
    // Only the fallback can be empty here, since on() stores a reply with each rule it makes.
    if (r.replies.empty()) r.replies.push_back(finished(FakeReply(), std::nullopt));
    return r;
  };
  for (const auto& [prefix, replies] : rules_) s.rules.push_back(rule(prefix, replies));
  // An empty prefix matches every call, so a rule placed after this one would never answer.
  s.rules.push_back(rule({}, fallback_));
  return s;
}

// ---- calls ----------------------------------------------------------------

std::vector<std::string> FakeCall::args() const {
  return argv.empty() ? std::vector<std::string>{} : std::vector<std::string>(argv.begin() + 1, argv.end());
}

std::optional<std::string> FakeCall::getenv(const std::string& name) const {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// ---- the bin directory ----------------------------------------------------

std::string fake_program_binary() { return QL_FAKE_PROGRAM; }

FakeBin::FakeBin() : root_("quillory-fake-bin"), bin_(root_.path() / "bin") {
  for (const char* sub : {"bin", "spec", "state", "calls"}) stdfs::create_directories(root_.path() / sub);
}

namespace {

// A hard link when the build tree shares the file system, else a copy.
void place_binary(const Path& target) {
  std::error_code ec;
  // link() refuses an existing target, and so does copy_file() without an overwrite option.
  stdfs::remove(target, ec);
  // Returns before the chmod below: a hard link shares its inode, and so its mode, with the built
  // file.
  if (::link(QL_FAKE_PROGRAM, target.c_str()) == 0) return;
  if (!stdfs::copy_file(QL_FAKE_PROGRAM, target, ec))
    throw std::runtime_error("cannot copy the fake program to " + target.string() + ": " + ec.message());
  ::chmod(target.c_str(), 0755);
}

// Treats NUL as a terminator: "a\0\0b\0" gives "a", "" and "b", keeping the empty argument and
// adding none at the end.
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

void check_name(const std::string& name) {
  // The name is joined to several directories under the root, so a slash, "." or ".." could lead
  // out of them.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      name[0] == '.')
    throw std::invalid_argument("fake program name must be a plain file name: " + name);
}

}  // namespace

std::string FakeBin::add(const std::string& name, const FakeProgram& program) {
  check_name(name);
  const auto spec = program.spec();
  const qy::fs::AtomicOptions quick{.mode = 0644, .durable = false};
  auto written = qy::fs::write_atomic(root_.path() / "spec" / name, fake_spec::encode(spec), quick);
  if (!written) throw std::runtime_error("cannot write the fake's script: " + written.error());
  // The fallback is always the last rule; its index reads back as -1.
  auto rules = qy::fs::write_atomic(root_.path() / "state" / (name + ".rules"), std::to_string(spec.rules.size()), quick);
  if (!rules) throw std::runtime_error("cannot write the fake's state: " + rules.error());
  stdfs::create_directories(root_.path() / "calls" / name);
  place_binary(bin_ / name);
  return (bin_ / name).string();
}

std::string FakeBin::add_unstartable(const std::string& name) {
  check_name(name);
  const Path target = bin_ / name;
  std::error_code ec;
  // Writing in place would go through the link and change the built file.
  stdfs::remove(target, ec);  // may be a link to the fake program itself
  put(target, "exit 127\n");
  ::chmod(target.c_str(), 0755);
  return target.string();
}

// Changes only what exists now, so programs should be added first.
void FakeBin::open_to_all_users() {
  put(root_.path() / "shared", "");
  std::error_code ec;
  // The recursive walk does not visit the root itself.
  stdfs::permissions(root_.path(), stdfs::perms::all, ec);
  for (auto it = stdfs::recursive_directory_iterator(root_.path(), ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const bool dir = it->is_directory(ec);
    // Mode 0666 would take away their execute bit, and through a hard link the built file's too.
    // The bin directory itself is still opened.
    if (it->path().parent_path() == bin_) continue;  // the programs keep their own mode
    stdfs::permissions(it->path(), dir ? stdfs::perms::all : stdfs::perms(0666), ec);
  }
}

std::string FakeBin::path_env() const {
  const char* path = std::getenv("PATH");
  return "PATH=" + bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
}

void FakeBin::prepend_to_path(ScopedEnv& env) const {
  const std::string kv = path_env();
  // Drops the five characters of "PATH=".
  env.set("PATH", kv.substr(5));
}

std::vector<FakeCall> FakeBin::calls(const std::string& name) const {
  std::vector<FakeCall> out;
  const Path dir = root_.path() / "calls" / name;
  std::vector<Path> seen;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec))
    if (e.path().filename().string()[0] != '.') seen.push_back(e.path());
  // Directory iteration has no set order; the records' names give the order of the calls.
  std::sort(seen.begin(), seen.end());
  const long rule_count = std::atol(slurp(root_.path() / "state" / (name + ".rules")).c_str());
  for (const auto& d : seen) {
    FakeCall c;
    c.argv = split_nul(slurp(d / "argv"));
    for (const auto& kv : split_nul(slurp(d / "env"))) {
      // Splits at the first "=", so "A=b=c" gives A the value "b=c".
      auto eq = kv.find('=');
      if (eq != std::string::npos) c.env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    c.cwd = slurp(d / "cwd");
    if (stdfs::exists(d / "stdin")) c.stdin_bytes = slurp(d / "stdin");
    c.pid = static_cast<pid_t>(std::atol(slurp(d / "pid").c_str()));
    const long rule = std::atol(slurp(d / "rule").c_str());
    // With two rules and the fallback the count is 3: index 2 becomes -1, while 0 and 1 stay.
    c.rule = rule + 1 == rule_count ? -1 : static_cast<int>(rule);
    out.push_back(std::move(c));
  }
  return out;
}

bool FakeBin::wait_for_calls(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const Path dir = root_.path() / "calls" / name;
  for (;;) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir, ec))
      if (e.path().filename().string()[0] != '.') ++n;
    // Tested before the deadline, so a zero timeout still looks once.
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qy::testing
