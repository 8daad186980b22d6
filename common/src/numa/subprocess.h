// Runs a program to completion and captures what it prints.
//
// The program is looked up through PATH unless it contains a '/'; no shell is
// involved. Its standard input is /dev/null, its standard output and error go
// to pipes read by the caller, and it runs in a process group of its own with
// default signal dispositions. A program still running when `timeout` ends is
// killed (with its whole process group) and reported as an error.
//
// Thread safety: stateless; concurrent calls are independent (pipes are
// close-on-exec, so a program started by one call never holds another's pipe).
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "common/src/error/result.h"

namespace nimbra::common::numa {

struct ProcessOutput {
  bool success = false;    // exited with code 0
  int exit_code = -1;      // -1 when ended by a signal
  int term_signal = 0;     // the signal that ended it, else 0
  std::string stdout_bytes;  // at most kMaxCapturedBytes each; the rest is dropped
  std::string stderr_bytes;
};

inline constexpr std::size_t kMaxCapturedBytes = 1 << 20;

// Errors: the system error of a program that cannot be started (e.g.
// "No such file or directory (os error 2)"), or
// "did not exit within {} ms and was killed".
[[nodiscard]] TextResult<ProcessOutput> run_captured(const std::string& program,
                                                     std::span<const std::string> args,
                                                     std::chrono::milliseconds timeout);

}  // namespace nimbra::common::numa
