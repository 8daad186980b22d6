#include "common/src/logging/logging.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace nimbra::common::logging {
namespace {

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
  EXPECT_EQ(f->max_level(), Level::kDebug);
}

TEST(LogFilter, UnparsableTextIsRefused) {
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
  EXPECT_EQ(format_line(Layout::kPlain, false, r, {}),
            "1234567890123   INFO nimbra_common::numa: numa.cc:42 hello\n");
  r.level = Level::kWarn;
  r.kvs = kvs;
  EXPECT_EQ(format_line(Layout::kPlain, false, r, ctx),
            "1234567890123   WARN nimbra_common::numa: numa.cc:42 hello bytes=42 device_id=1\n");
  for (Level l : {Level::kDebug, Level::kTrace, Level::kError}) {
    SCOPED_TRACE(level_name(l));
    r.level = l;
    r.kvs = {};
    EXPECT_EQ(format_line(Layout::kPlain, false, r, {}),
              fmt::format("1234567890123  {} nimbra_common::numa: numa.cc:42 hello\n", level_name(l)));
  }
  r.unix_nanos = -5;
  EXPECT_EQ(format_line(Layout::kPlain, false, r, {}).substr(0, 3), "-5 ");
}

TEST(LogLine, ColoredLayoutHasRfc3339LocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  Record r{Level::kError, "t", "f.cc", 7, "boom", {}, 1'700'000'000'123'456'789};
  EXPECT_EQ(format_line(Layout::kColored, false, r, {}),
            "2023-11-14T22:13:20.123456+00:00  ERROR t: f.cc:7 boom\n");
  EXPECT_EQ(format_line(Layout::kColored, true, r, {}),
            "2023-11-14T22:13:20.123456+00:00 \x1b[31m ERROR\x1b[0m t: f.cc:7 boom\n");
}

// The logger is process-wide, so installation is checked in a child process.
TEST(LogInit, FirstInitWinsAndFiltersRecords) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    unsetenv(kFilterEnv);
    setenv("NO_COLOR", "1", 1);
    constexpr std::string_view kLogTarget = "nimbra_common::test";
    NIMBRA_INFO("before init is discarded");
    init_stdout_colored("info,nimbra_common::test=debug");
    init_stderr("trace");  // ignored
    NIMBRA_DEBUG("shown {}", 1);
    NIMBRA_TRACE("hidden");
    set_context("device_id", "3");
    NIMBRA_LOG_AT(Level::kInfo, "other", "plain {}", "x");
    NIMBRA_LOG_AT(Level::kDebug, "other", "hidden");
    _exit(0);
  }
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
    const bool ok = enabled(Level::kInfo, "a") && !enabled(Level::kDebug, "a");
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace nimbra::common::logging
