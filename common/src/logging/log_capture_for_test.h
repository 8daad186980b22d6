// Test helper: captures the log lines written while it lives.
//
// Installs the process logger on standard error at "warn" (the first
// installation in a process wins, so tests only look for warn and error
// lines, which every filter in use lets through; a test binary that installs
// its own filter first keeps it) and captures standard error, the logger's
// stream, until text() is called once. Captures do not nest.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "common/src/logging/logging.h"

namespace nimbra::common::testing_support {

class LogCapture {
 public:
  LogCapture() {
    common::logging::init_stderr("warn");
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture and returns everything written meanwhile.
  std::string text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// How often `needle` occurs in `haystack` (without overlaps).
inline int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace nimbra::common::testing_support
