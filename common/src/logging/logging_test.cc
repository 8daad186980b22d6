/*
 * Checks the logger from its pure pieces outward: the filter text is built, a parsed filter is
 * asked which pairs of level and target pass, and whole lines are compared byte for byte with
 * their expected form. Those checks call the functions directly and need no installed logger.
 * Installation happens once per process, so the tests that call an init function do it in a forked
 * child. The child reports back through a pipe or its exit status, and the test process itself
 * stays without a logger.
 */
#include "common/src/logging/logging.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra::common::logging {
namespace {

// Derives the expected tail from kLibraryCaps itself, so a change to the table needs no change
// here. Each cap brings its own leading comma, which is why the empty-default case below cuts off
// the first character.
std::string caps_suffix(std::string_view skip = "") {
  std::string s;
  for (const auto& cap : kLibraryCaps) {
    if (cap.target == skip) continue;
    s += fmt::format(",{}={}", cap.target, cap.level);
  }
  return s;
}

TEST(LogFilterText, AppendsLibraryCapsUnlessNamed) {
  EXPECT_EQ(filter_text("debug", nullptr), "debug" + caps_suffix());
  EXPECT_EQ(filter_text("info", nullptr), "info" + caps_suffix());
  // A library already named keeps its own directive.
  EXPECT_EQ(filter_text("info,grpc=debug", nullptr), "info,grpc=debug" + caps_suffix("grpc"));
  // No leading comma for an empty default.
  EXPECT_EQ(filter_text("", nullptr), caps_suffix().substr(1));
  // The environment value is taken verbatim.
  EXPECT_EQ(filter_text("debug", "warn,nimbra_core=trace"), "warn,nimbra_core=trace");
  // ... unless it is not valid UTF-8.
  EXPECT_EQ(filter_text("debug", "\xff\xfe"), "debug" + caps_suffix());
}

TEST(LogFilter, DirectivesSelectByTargetPrefix) {
  // The directives overlap on purpose: nimbra_core::cache matches both nimbra_core=debug and
  // nimbra_core::cache=warn, and the longer one decides, so info is refused there although its
  // parent allows debug. Targets without a directive fall to the leading info.
  auto f = Filter::parse("info,nimbra_core=debug,nimbra_core::cache=warn,grpc=off");
  ASSERT_TRUE(f.has_value());
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {Level::kInfo, "nimbra_server::service", true},
      {Level::kDebug, "nimbra_server::service", false},
      {Level::kDebug, "nimbra_core", true},
      {Level::kDebug, "nimbra_core::storage", true},
      {Level::kTrace, "nimbra_core::storage", false},
      {Level::kInfo, "nimbra_core::cache", false},
      {Level::kWarn, "nimbra_core::cache::lru", true},
      {Level::kDebug, "nimbra_corex", false},  // not below nimbra_core
      {Level::kError, "grpc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << level_name(c.level) << " " << c.target;
  }
  // The maximum runs over the default and the targets alike: of info, debug, warn and off, debug
  // is the most verbose.
  EXPECT_EQ(f->max_level(), Level::kDebug);
}

TEST(LogFilter, UnparsableTextIsRefused) {
  // One bad directive refuses the whole text: "info,x=loud" is not reduced to "info".
  for (const char* text : {"info,x=loud", "x=info=debug", "=info", "a/b", "info,?!"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
  for (const char* text : {"info", "DEBUG", "nimbra_core", "warn, nimbra_core=Trace", ""}) {
    EXPECT_TRUE(Filter::parse(text).has_value()) << text;
  }
}

TEST(LogLine, PlainLayoutPadsLevelToSixColumns) {
  const std::vector<KeyValue> kvs = {{"bytes", "42"}};
  const std::vector<KeyValue> ctx = {{"device_id", "1"}};
  Record r{Level::kInfo, "nimbra_common::numa", "/src/common/numa.cc", 42, "hello", {}, 1234567890123};
  // One blank follows the time, then the level is right-aligned in six columns: INFO shows three
  // blanks before it, and a five-letter name such as ERROR shows two.
  EXPECT_EQ(format_line(Layout::kPlain, false, r, {}),
            "1234567890123   INFO nimbra_common::numa: numa.cc:42 hello\n");
  r.level = Level::kWarn;
  r.kvs = kvs;
  // The record's own pair comes before the context's pair.
  EXPECT_EQ(format_line(Layout::kPlain, false, r, ctx),
            "1234567890123   WARN nimbra_common::numa: numa.cc:42 hello bytes=42 device_id=1\n");
  for (Level l : {Level::kDebug, Level::kTrace, Level::kError}) {
    SCOPED_TRACE(level_name(l));
    r.level = l;
    r.kvs = {};
    EXPECT_EQ(format_line(Layout::kPlain, false, r, {}),
              fmt::format("1234567890123  {} nimbra_common::numa: numa.cc:42 hello\n", level_name(l)));
  }
  // A time before the epoch is written as a signed count, without padding.
  r.unix_nanos = -5;
  EXPECT_EQ(format_line(Layout::kPlain, false, r, {}).substr(0, 3), "-5 ");
}

TEST(LogLine, ColoredLayoutHasRfc3339LocalTime) {
  // The coloured layout prints local time, so the zone is fixed to get a known text; tzset makes
  // the C library take up the new TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  Record r{Level::kError, "t", "f.cc", 7, "boom", {}, 1'700'000'000'123'456'789};
  // The nanoseconds 123456789 are cut to microseconds, not rounded: .123456 rather than .123457.
  EXPECT_EQ(format_line(Layout::kColored, false, r, {}),
            "2023-11-14T22:13:20.123456+00:00  ERROR t: f.cc:7 boom\n");
  // The colour escapes enclose the padded level, its leading blank included, so the visible
  // columns are the same with and without colour.
  EXPECT_EQ(format_line(Layout::kColored, true, r, {}),
            "2023-11-14T22:13:20.123456+00:00 \x1b[31m ERROR\x1b[0m t: f.cc:7 boom\n");
}

// Whatever a site passes, a record is one line of bounded length: control
// characters are escaped, a long message is cut with the count of bytes cut.
TEST(LogLine, EveryRecordIsOneBoundedLine) {
  const std::string at_bound(kMessageLimit, 'm');
  const std::string over_bound(kMessageLimit + 100, 'm');
  // That is 1538 carriage returns, or 3076 bytes once escaped, against a limit of 3072. 1536 of
  // them fit, and the note says 2 bytes cut because it counts bytes of the message, not of its
  // escapes.
  const std::string escapes_over(kMessageLimit / 2 + 2, '\r');  // each escape takes two bytes
  struct Case {
    const char* what;
    std::string message;
    std::string written;
  };
  // The explicit length 12 keeps the NUL and the text after it, which a plain C string would lose.
  // A line feed inside the message is escaped, but one at its very end is dropped.
  const Case cases[] = {
      {"a newline", "id=a\n2024-01-01 ERROR forged", "id=a\\n2024-01-01 ERROR forged"},
      {"CR, NUL and ESC", std::string("a\rb\0c\x1b[31md\x7f", 12), "a\\rb\\0c\\u{1b}[31md\\u{7f}"},
      {"a tab", "k\tv", "k\\tv"},
      {"the line's own end", "done\n", "done"},
      {"UTF-8 passes", "é ✓", "é ✓"},
      {"a message at the bound", at_bound, at_bound},
      {"a message over the bound", over_bound, at_bound + "…(100 bytes cut)"},
      {"escapes past the bound", escapes_over,
       [] {
         std::string kept;
         for (std::size_t i = 0; i < kMessageLimit / 2; ++i) kept += "\\r";
         return kept + "…(2 bytes cut)";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Record r{Level::kWarn, "t", "f.cc", 1, c.message, {}, 5};
    EXPECT_EQ(format_line(Layout::kPlain, false, r, {}), "5   WARN t: f.cc:1 " + c.written + "\n");
  }
  // Pairs too: escaped, each value clipped.
  const std::vector<KeyValue> kvs = {{"id", "x\ny"}, {"big", std::string(300, 'v')}};
  const Record r{Level::kInfo, "t", "f.cc", 1, "m", kvs, 5};
  // The note on a clipped value gives its full length, 300, unlike the message's note, which gives
  // the bytes cut.
  EXPECT_EQ(format_line(Layout::kPlain, false, r, {}),
            "5   INFO t: f.cc:1 m id=x\\ny big=" + std::string(256, 'v') + "…(truncated, 300 bytes)\n");
}

// The logger is process-wide, so installation is checked in a child process.
TEST(LogInit, FirstInitWinsAndFiltersRecords) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Both streams feed the pipe, so a second init that took effect would be noticed: its trace
    // filter would let the "hidden" records through on stderr.
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // A filter inherited from the environment would replace the one passed to init below.
    unsetenv(kFilterEnv);
    // The searches in the parent expect the blanks and the level name as one unbroken text, which
    // colour escapes would split.
    setenv("NO_COLOR", "1", 1);
    constexpr std::string_view kLogTarget = "nimbra_common::test";
    NIMBRA_INFO("before init is discarded");
    init_stdout_colored("info,nimbra_common::test=debug");
    init_stderr("trace");  // ignored
    NIMBRA_DEBUG("shown {}", 1);
    NIMBRA_TRACE("hidden");
    // Set after the "shown 1" record, so that line ends without a pair, while "plain x" carries
    // device_id=3.
    set_context("device_id", "3");
    NIMBRA_LOG_AT(Level::kInfo, "other", "plain {}", "x");
    NIMBRA_LOG_AT(Level::kDebug, "other", "hidden");
    // Leaves at once, so the child neither goes on with the remaining tests nor flushes stdio
    // buffers copied from the parent.
    _exit(0);
  }
  // The read loop sees end of file only when every write end is closed; with this copy open it
  // would wait forever. Reading comes before waitpid, so the child cannot block on a full pipe.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(out.find("discarded"), std::string::npos);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("  DEBUG nimbra_common::test: logging_test.cc:"), std::string::npos) << out;
  EXPECT_NE(out.find(" shown 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   INFO other: logging_test.cc:"), std::string::npos) << out;
  EXPECT_NE(out.find(" plain x device_id=3\n"), std::string::npos) << out;
  // Coloured layout (time stamp with a 'T'), not the plain nanosecond count.
  EXPECT_EQ(out[10], 'T') << out;
}

TEST(LogInit, UnparsableEnvFilterFallsBackToInfo) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv(kFilterEnv, "x=loud", 1);
    init_stderr("trace");
    // Refusing debug shows that the fallback is info and not the "trace" passed to init. The
    // verdict travels as the exit status, since a failed expectation in the child would not reach
    // the parent's results.
    const bool ok = enabled(Level::kInfo, "a") && !enabled(Level::kDebug, "a");
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace nimbra::common::logging
