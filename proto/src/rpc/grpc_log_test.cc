#include "proto/src/rpc/grpc_log.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"
#include "common/src/logging/logging.h"

namespace nimbra::proto {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A text with a line feed cannot forge a line of its own.
TEST(GrpcLog, EachRecordIsOneEscapedLineUnderTargetGrpc) {
  common::testing_support::LogCapture capture;
  install_grpc_log();
  gpr_log(GPR_ERROR, "%s", "a\n2024-01-01T00:00:00Z ERROR nimbra: forged");
  std::vector<std::string> ours;
  for (const std::string& line : lines_of(capture.text())) {
    EXPECT_FALSE(line.starts_with("2024-01-01T00:00:00Z")) << line;
    if (line.find(" ERROR grpc: grpc_log_test.cc:") != std::string::npos) ours.push_back(line);
  }
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_TRUE(ours[0].ends_with(R"( a\n2024-01-01T00:00:00Z ERROR nimbra: forged)")) << ours[0];
}

// Bit i set: gRPC formats records of severity i (DEBUG, INFO, ERROR).
int severities_logged() {
  int mask = 0;
  for (const gpr_log_severity s : {GPR_LOG_SEVERITY_DEBUG, GPR_LOG_SEVERITY_INFO, GPR_LOG_SEVERITY_ERROR}) {
    if (gpr_should_log(s) != 0) mask |= 1 << s;
  }
  return mask;
}

// gRPC formats the records the logger's filter lets through for "grpc", and
// its start-up (grpc_init() runs gpr_log_verbosity_init() once per process)
// does not set GRPC_VERBOSITY's over that one.
TEST(GrpcLog, TheLoggersFilterDecidesWhatGrpcLogs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kError = 1 << GPR_LOG_SEVERITY_ERROR;
  constexpr int kInfo = 1 << GPR_LOG_SEVERITY_INFO;
  constexpr int kDebug = 1 << GPR_LOG_SEVERITY_DEBUG;
  const struct {
    const char* filter;  // the server's default filter, or NIMBRA_LOG's value
    bool from_env;       // NIMBRA_LOG replaces the default and its caps
    int logged;
  } cases[] = {
      {"info", false, kError},  // capped unless named
      {"debug", false, kError},
      {"info,grpc=info", false, kError | kInfo},
      {"warn,grpc=trace", false, kError | kInfo | kDebug},
      {"info,grpc=off", false, kError},  // nothing quieter exists; the filter still drops them
      {"info", true, kError},
      {"trace", true, kError},
      {"info,grpc=debug", true, kError | kInfo | kDebug},
      {"info,grpc::core=debug", true, kError},  // a target below "grpc" does not name it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.filter << (c.from_env ? " from NIMBRA_LOG" : " by default"));
    EXPECT_EXIT(
        {
          if (c.from_env) {
            ::setenv(common::logging::kFilterEnv, c.filter, 1);
          } else {
            ::unsetenv(common::logging::kFilterEnv);
          }
          common::logging::init_stderr(c.from_env ? "warn" : c.filter);
          install_grpc_log();
          ::setenv("GRPC_VERBOSITY", "DEBUG", 1);
          gpr_log_verbosity_init();
          std::_Exit(severities_logged());
        },
        ::testing::ExitedWithCode(c.logged), "");
  }
}

}  // namespace
}  // namespace nimbra::proto
