/*
 * Raises a real SIGINT while a CtrlC lives and checks that the task awaiting it finishes.
 */
#include "common/src/runtime/ctrl_c.h"

#include <csignal>

#include <gtest/gtest.h>

#include "common/src/runtime/runtime.h"

namespace nimbra::common::rt {
namespace {

asio::awaitable<int> until_ctrl_c(CtrlC* c) {
  co_await c->recv();
  co_return 1;
}

TEST(CtrlC, SignalRaisedAfterConstructionReachesTheAwaitingTask) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  // Must exist before the raise, since SIGINT would otherwise end the test process.
  CtrlC ctrl_c(rt);
  auto h = rt.spawn(until_ctrl_c(&ctrl_c));
  ASSERT_EQ(std::raise(SIGINT), 0);  // handled, not fatal, even before the await
  EXPECT_EQ(h.join_blocking().value(), 1);
}

}  // namespace
}  // namespace nimbra::common::rt
