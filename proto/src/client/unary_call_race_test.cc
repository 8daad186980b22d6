// What ThreadSanitizer sees of a unary call's reply callback (TSan builds
// only; skipped elsewhere).
//
// gRPC hands the call from the caller's thread to its own threads, and Debian's
// gRPC is not built with ThreadSanitizer; the call state's release/acquire
// pair is what the sanitizer sees of that hand-over. Each case runs in a child
// process (a death test) that makes one real call to a local server, with the
// test's own ThreadSanitizer suppressions, and exits: ThreadSanitizer makes
// the exit code 66 when it reported a race.
//  - what the caller wrote before the call, read by its reply callback, is
//    ordered by the hand-over: no report;
//  - a variable the reply callback writes and the caller then writes without
//    synchronisation is a race, and it is reported.
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "proto/nimbra.pb.h"
#include "proto/src/client/channel.h"
#include "proto/src/client/unary_call.h"
#include "proto/src/executor/thread_pool.h"
#include "proto/src/testing/raw_fake_server_for_test.h"

namespace nimbra::proto {
namespace {

using testing::RawAnswer;
using testing::RawFakeServer;
using testing::SeenCall;

constexpr int kTsanExitCode = 66;  // ThreadSanitizer's default exitcode

// The callback reads what the caller wrote before starting the call, then
// lets the caller go through a relaxed flag (no order for the sanitizer).
// With `write_after`, the caller then writes the variable the callback wrote.
void call_and_exit(bool write_after) {
  {
    RawFakeServer server([](const SeenCall&) { return RawAnswer{std::string(), grpc::Status::OK, {}, {}, false}; });
    ThreadPool pool(1);
    auto channel = make_lazy_channel(server.uri());
    if (!channel) std::abort();

    int before_call = 1;  // written by the caller before the call
    int planted = 0;      // written by both sides
    std::atomic<bool> replied{false};
    unary_call<HeartbeatNodeResponse>(
        *channel, "/nimbra.MetaServer/HeartbeatNode", HeartbeatNodeRequest(), pool.executor(),
        [&](CallResult<HeartbeatNodeResponse> result) {
          if (!result || before_call != 1) std::abort();
          planted = 1;
          replied.store(true, std::memory_order_relaxed);
        });
    while (!replied.load(std::memory_order_relaxed)) std::this_thread::yield();
    if (write_after) planted = 2;
  }
  std::exit(0);
}

struct Case {
  const char* name;
  bool write_after;
  int exit_code;
  const char* output;  // regular expression over the child's stderr
};

TEST(UnaryCallRaceTest, ReplyCallbackRacesAreReportedAndTheHandOverIsNot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case cases[] = {
      {"caller's writes before the call", false, 0, ""},
      {"planted race in the reply callback", true, kTsanExitCode,
       "WARNING: ThreadSanitizer: data race(.|\n)*start_unary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(call_and_exit(c.write_after), ::testing::ExitedWithCode(c.exit_code), c.output);
  }
}

}  // namespace
}  // namespace nimbra::proto

#else

TEST(UnaryCallRaceTest, ReplyCallbackRacesAreReportedAndTheHandOverIsNot) {
  GTEST_SKIP() << "checks ThreadSanitizer's reports; only in TSan builds";
}

#endif
