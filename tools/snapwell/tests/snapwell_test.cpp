// The snapshot line and the argument scan, in process.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/snapwell/snapwell.hpp"

TEST(snapwell_line, NineFieldExampleAndOthers) {
  struct Case {
    std::string proc;
    std::optional<std::string> line;
  } cases[] = {
      {"0 0x3 0x10 0x40 0x0 0x0 0x0 0x7ffd0 0x4011a\n",
       R"({"ts":5,"pid":42,"syscall":0,"ax":3,"bx":16,"cx":64,"dx":0,"si":0,"di":0,"sp":"0x7ffd0","ip":"0x4011a"})"
       "\n"},
      {"  7 0x0 0x0 0x0 0x0 0x0 0x0 0x0x10 0xffffffffffffffff  ",
       R"({"ts":5,"pid":42,"syscall":7,"ax":0,"bx":0,"cx":0,"dx":0,"si":0,"di":0,"sp":"0x10","ip":"0xffffffffffffffff"})"
       "\n"},
      // Arguments that are not hex words read as 0; a tenth field is ignored.
      {"230 zz 0x10000000000000000 ff 0x1 0x2 0x3 0xa 0xb extra",
       R"({"ts":5,"pid":42,"syscall":230,"ax":0,"bx":0,"cx":255,"dx":1,"si":2,"di":3,"sp":"0xa","ip":"0xb"})"
       "\n"},
      {"running\n", std::nullopt},
      {"running 0x0 0x0 0x0 0x0 0x0 0x0 0x7ffd0 0x4011a", std::nullopt},
      {"-1 0x7ffd0 0x4011a\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(snapwell::snapshot_line(c.proc, 42, 5), c.line) << c.proc;
}

TEST(snapwell_args, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "usage", a stop message, or "pid/cmd/output/duration"
  } cases[] = {
      {{}, "usage"},
      {{"-o", "x.jsonl", "-d", "3"}, "usage"},
      {{"--pid"}, "usage"},
      {{"--pid", "5", "-o"}, "usage"},
      {{"--cmd", "sleep 1", "--duration"}, "usage"},
      {{"--pid", "abc"}, "--pid abc: not a process id; accepted: a whole number up to 4294967295"},
      {{"--pid", "4294967296"}, "--pid 4294967296: not a process id; accepted: a whole number up to 4294967295"},
      {{"--pid", "-1"}, "--pid -1: not a process id; accepted: a whole number up to 4294967295"},
      {{"--pid", "5", "-d", "1.5"}, "-d 1.5: not a whole number of seconds; accepted: a whole number"},
      {{"x", "--pid", "5"}, "unexpected argument \"x\""},
      {{"--pid", "5", "--out", "a"}, "unexpected argument \"--out\""},
      {{"--pid", "5"}, "5/-/regs.jsonl/10"},
      {{"--pid", "5", "--pid", "6", "-o", "a", "--output", "b", "-d", "1", "--duration", "0"}, "6/-/b/0"},
      {{"--cmd", "sleep 1", "--pid", "4294967295", "-d", "18446744073709551615"},
       "4294967295/sleep 1/regs.jsonl/18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto p = snapwell::parse_args(c.args);
    std::string got;
    if (std::holds_alternative<snapwell::Usage>(p)) got = "usage";
    if (auto* s = std::get_if<snapwell::Stop>(&p)) got = s->message;
    if (auto* o = std::get_if<snapwell::Options>(&p))
      got = (o->pid ? std::to_string(*o->pid) : "-") + "/" + o->cmd.value_or("-") + "/" + o->output + "/" +
            std::to_string(o->duration);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.args);
  }
}
