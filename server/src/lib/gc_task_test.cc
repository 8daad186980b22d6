// The GC task over a real engine on the emulated platform.
#include "server/src/lib/gc_task.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/src/offload/engine_for_test.h"

namespace nimbra::server {
namespace {

using core::testing_support::EngineHarness;

TEST(GcTask, APassExpiresTransferLocksOlderThanTheLockTime) {
  core::testing_support::EmuGpus gpus;
  EngineHarness harness;
  core::StorageConfig config;
  config.transfer_lock_timeout = std::chrono::nanoseconds(1);
  ASSERT_TRUE(harness.build(config));
  const std::vector<core::BlockHash> none;
  harness.engine->query_blocks_for_transfer("ns", none, "peer-a");
  harness.engine->query_blocks_for_transfer("ns", none, "peer-b");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // both sessions are now past their lock time

  const GcPassCounts first = harness.run(run_gc_pass(harness.engine, GcSettings{}));
  EXPECT_EQ(first.expired_transfer_locks, 2u);
  EXPECT_EQ(first.cleaned_blocks, 0u);
  EXPECT_EQ(first.cleared_failed_remote, 0u);
  const GcPassCounts second = harness.run(run_gc_pass(harness.engine, GcSettings{}));
  EXPECT_EQ(second.expired_transfer_locks, 0u);
}

TEST(GcTask, TheLoopEndsOnTheShutdownSignalEvenWhenItCameFirst) {
  core::testing_support::EmuGpus gpus;
  EngineHarness harness;
  ASSERT_TRUE(harness.build(core::StorageConfig{}));
  GcSettings hourly;
  hourly.interval = std::chrono::hours(1);

  common::rt::ShutdownSignal running;
  auto loop = harness.runtime().spawn(background_gc_loop(running, harness.engine, hourly));
  running.trigger();  // wakes it wherever it waits
  EXPECT_TRUE(loop.join_blocking().has_value());

  common::rt::ShutdownSignal already;
  already.trigger();  // latched: a loop that starts later still sees it
  auto late = harness.runtime().spawn(background_gc_loop(already, harness.engine, hourly));
  EXPECT_TRUE(late.join_blocking().has_value());
}

}  // namespace
}  // namespace nimbra::server
