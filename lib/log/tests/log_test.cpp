/*
 * Tests the logging library from filter spec to finished line: specs are parsed and matched
 * against targets, and what the log calls produce is read back through a Capture or gtest's
 * redirected stderr. The filter and the output that init sets up belong to the process, not to a
 * Logger, so tests that call init also call shutdown and put a default-constructed Filter back
 * before the next test.
 */
#include "lib/log/log.hpp"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/log/filter_check.hpp"

using namespace qy::log;

namespace {

// A bare level sets the default, name=level adds a target, and a bare name such as quillory::mesh
// means that target at trace. Items that cannot be read land in ignored word for word while the
// rest still applies: a=loud,=debug,trace keeps trace and reports two items. Empty items are
// skipped unreported.
TEST(Log, ParseFilter) {
  using T = std::vector<std::pair<std::string, Level>>;
  struct Case {
    std::string spec;
    Level def;
    T targets;
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {"", Level::info, {}, {}},
      {"debug", Level::debug, {}, {}},
      {"WARN", Level::warn, {}, {}},
      {"off", Level::off, {}, {}},
      {"info,quillory::ipfs=debug", Level::info, {{"quillory::ipfs", Level::debug}}, {}},
      {" error , a=trace,b = warn ", Level::error, {{"a", Level::trace}, {"b", Level::warn}}, {}},
      {"quillory::mesh", Level::info, {{"quillory::mesh", Level::trace}}, {}},
      {"a=loud,=debug,trace", Level::trace, {}, {"a=loud", "=debug"}},
      {",,", Level::info, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ignored;
    Filter f = parse_filter(c.spec, &ignored);
    EXPECT_EQ(f.default_level, c.def) << c.spec;
    EXPECT_EQ(f.targets, c.targets) << c.spec;
    EXPECT_EQ(ignored, c.ignored) << c.spec;
  }
}

TEST(Log, MostSpecificPrefixWins) {
  Filter f = parse_filter("warn,quillory=info,quillory::ipfs=debug,quillory::ipfs::pins=off");
  // quillory::ipfs::fetch matches both quillory=info and quillory::ipfs=debug, and the longer name
  // decides, giving debug. other matches no entry and falls back to the default warn.
  const std::pair<const char*, Level> cases[] = {
      {"other", Level::warn},
      {"quillory", Level::info},
      {"quillory::model", Level::info},
      {"quillory::ipfs", Level::debug},
      {"quillory::ipfs::fetch", Level::debug},
      {"quillory::ipfs::pins", Level::off},
      {"quillory::ipfsx", Level::info},  // prefixes end at a module boundary
      {"quillory_tools", Level::warn},
  };
  for (auto [target, want] : cases) EXPECT_EQ(f.level_for(target), want) << target;
  // The same target given twice takes the later level.
  EXPECT_EQ(parse_filter("a=info,a=error").level_for("a"), Level::error);
}

TEST(Log, LinesNameTheirTargetAndFollowTheFilter) {
  Capture cap("info,quillory::ipfs=debug");
  Logger ipfs{"quillory::ipfs"}, model{"quillory::model"};
  ipfs.debug("fetched {} blocks", 3);
  model.debug("hidden");
  model.warn("careful");
  model.error("broken: {}", "x");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The level column is five characters wide and right-aligned, so WARN gets a leading space,
  // hence the two spaces in "Z  WARN" below.
  std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( \w{4}|\w{5}) .+: .*)");
  for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  EXPECT_NE(lines[0].find("Z DEBUG quillory::ipfs: fetched 3 blocks"), std::string::npos);
  EXPECT_NE(lines[1].find("Z  WARN quillory::model: careful"), std::string::npos);
  EXPECT_NE(lines[2].find("Z ERROR quillory::model: broken: x"), std::string::npos);

  // Changing the filter takes effect for loggers that cached the old level.
  set_filter(parse_filter("off"));
  model.error("gone");
  EXPECT_EQ(cap.lines().size(), 3u);
  EXPECT_FALSE(model.enabled(Level::error));
}

struct Counted {
  static inline int formatted = 0;
};

}  // namespace

// A specialisation has to be declared in a namespace that encloses fmt, so the unnamed namespace
// is closed before it and reopened after. The int formatter supplies parse.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted&, fmt::format_context& ctx) const {
    ++Counted::formatted;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace {

// An info call under a warn filter must leave the count at 0, and the warn call then raises it to
// 1. The counts are absolute, so no other test may format a Counted.
TEST(Log, FilteredCallsDoNotFormat) {
  Capture cap("warn");
  Logger log{"quillory::bench"};
  log.info("{}", Counted{});
  EXPECT_EQ(Counted::formatted, 0);
  log.warn("{}", Counted{});
  EXPECT_EQ(Counted::formatted, 1);
  EXPECT_TRUE(cap.contains("WARN quillory::bench: counted"));
}

TEST(Log, InitWritesToStderrWithoutColour) {
  testing::internal::CaptureStderr();
  init(parse_filter("info"), Style::never);
  Logger{"quillory::web"}.info("hello {}", "there");
  Logger{"quillory::web"}.debug("quiet");
  // Read without a shutdown first, so a line must not sit waiting for one. Reading also ends the
  // capture, and gtest allows one stderr capture at a time.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Z  INFO quillory::web: hello there\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("quiet"), std::string::npos);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);

  testing::internal::CaptureStderr();
  init(parse_filter("info"), Style::always);
  Logger{"quillory::web"}.warn("tinted");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\x1b["), std::string::npos) << err;
  EXPECT_NE(err.find("quillory::web: tinted"), std::string::npos);
  shutdown();
  set_filter(Filter{});
  testing::internal::CaptureStderr();
  Logger{"quillory::web"}.warn("after shutdown");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Log, ConcurrentLoggingKeepsLinesWhole) {
  Capture cap("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      Logger log{"quillory::t" + std::to_string(t)};
      for (int i = 0; i < 100; ++i) log.info("line {}", i);
    });
  for (auto& th : threads) th.join();
  // Four threads of 100 messages each: a lost, split or merged line changes the count.
  EXPECT_EQ(cap.lines().size(), 400u);
}

}  // namespace

namespace {

TEST(Log, InitReadsEnvironment) {
  ::setenv("QUILLORY_LOG", "warn,quillory::web=debug", 1);
  ::setenv("QUILLORY_LOG_STYLE", "never", 1);
  testing::internal::CaptureStderr();
  // Without arguments init takes filter and style from the two variables set above, which are
  // unset again so that later tests do not see them.
  init();
  Logger{"quillory::web"}.debug("shown");
  Logger{"quillory::model"}.info("hidden");
  shutdown();
  std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("QUILLORY_LOG");
  ::unsetenv("QUILLORY_LOG_STYLE");
  set_filter(Filter{});
  EXPECT_NE(err.find("DEBUG quillory::web: shown"), std::string::npos) << err;
  EXPECT_EQ(err.find("hidden"), std::string::npos);
}

}  // namespace

namespace {

TEST(Log, ControlBytesInValuesAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"peer-a", "peer-a"},
      {"a\nZ  INFO forged: x", "a\\nZ  INFO forged: x"},
      {"a\x1b[31mred", "a\\x1b[31mred"},
      {"cr\rtab\tdel\x7f nul", "cr\\rtab\\tdel\\x7f nul"},
      {std::string("z\0z", 3), "z\\x00z"},
      {"caf\xc3\xa9 \\n", "caf\xc3\xa9 \\n"},
      {"csi\xc2\x9b" "31m", "csi\\u009b31m"},
      {"c1 \xc2\x80 \xc2\x85 \xc2\x9f end", "c1 \\u0080 \\u0085 \\u009f end"},
      {"nbsp\xc2\xa0 stays", "nbsp\xc2\xa0 stays"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"dash\xe2\x80\x94 stays", "dash\xe2\x80\x94 stays"},
      {"stray \x9b" "31m \x85", "stray \\x9b31m \\x85"},
      {"cut \xa9 \xe2\x80 end", "cut \xa9 \xe2\\x80 end"},
      {"four \xf0\x9f\x98\x80 stays", "four \xf0\x9f\x98\x80 stays"},
  };
  Capture cap("info");
  Logger log{"quillory::mesh"};
  for (const auto& [value, want] : cases) {
    cap.clear();
    log.info("ping from {}", value);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("quillory::mesh: ping from " + want)) << lines[0];
  }

  testing::internal::CaptureStderr();
  init(parse_filter("info"), Style::never);
  log.info("ping from {}", "a\nforged\x1b]0;t\x07");
  shutdown();
  std::string err = testing::internal::GetCapturedStderr();
  set_filter(Filter{});
  EXPECT_TRUE(err.ends_with("ping from a\\nforged\\x1b]0;t\\x07\n")) << err;
  // The only newline left is the one that ends the line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(LogFilter, ProblemsAStartUpCheckRefuses) {
  struct Case {
    std::string spec;
    std::optional<std::string> problem;
  } cases[] = {
      {"", std::nullopt},
      {"warn", std::nullopt},
      {" DEBUG , quillory::ipfs=trace", std::nullopt},
      {"info,quillory=debug", std::nullopt},
      {"quillory::web", std::nullopt},
      {"nonsense", "nonsense"},
      {"info,verbose", "verbose"},
      {"quillory::ipfs=loud,bogus", "quillory::ipfs=loud"},
      {"=debug", "=debug"},
  };
  // The first refused item comes back word for word, so quillory::ipfs=loud,bogus reports only its
  // first half. A lone nonsense is refused, while a lone quillory::web passes.
  for (const auto& c : cases) EXPECT_EQ(qy::log::filter_problem(c.spec), c.problem) << c.spec;
}

}  // namespace
