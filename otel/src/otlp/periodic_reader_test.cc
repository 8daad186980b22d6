/*
 * Checks the reader's timing, flushing, shutdown and error reporting, mostly against an in-memory
 * exporter whose state the test shares. Tests of the periodic loop use intervals of a few
 * milliseconds and wait for a number of exports rather than sleeping. Tests of flush, shutdown and
 * destruction use an interval of one hour, so that the exports they count come from their own
 * calls. The last two tests go through start_otlp_reader(), one to a fake collector and one to its
 * error returns.
 */
#include "otel/src/otlp/periodic_reader.h"

#include <condition_variable>
#include <deque>

#include <gtest/gtest.h>

#include "otel/src/otlp/fake_collector_for_test.h"
#include "otel/src/otlp/otlp_grpc_exporter.h"
#include "otel/src/otlp/otlp_setup.h"

namespace nimbra::otel::otlp {
namespace {

using std::chrono::milliseconds;

// Records every export; fails the ones it is told to.
class FakeExporter final : public MetricExporter {
 public:
  // Held by shared_ptr because the reader owns the exporter and destroys it, while the test still
  // reads the records afterwards.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ResourceMetrics> exports;  // guarded by mu
    std::deque<bool> fail_next;            // guarded by mu
    bool shut_down = false;                // guarded by mu

    // Blocks until `n` exports arrived; the bound only guards against a hang.
    bool wait_for(std::size_t n) {
      std::unique_lock lock(mu);
      // False means that the time ran out; the predicate form also returns at once when enough
      // exports are already there.
      return cv.wait_for(lock, std::chrono::seconds(60), [&] { return exports.size() >= n; });
    }
    std::size_t count() {
      std::lock_guard lock(mu);
      return exports.size();
    }
  };

  explicit FakeExporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  OtlpResult<void> export_metrics(const ResourceMetrics& metrics, std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(shared_->mu);
    // A refused export is not recorded, so a count that stays the same does not by itself prove
    // that the exporter was not called.
    if (shared_->shut_down) return std::unexpected(OtlpError::shut_down());
    // Recorded before the outcome is chosen, so exports told to fail count too, and their data can
    // be inspected.
    shared_->exports.push_back(metrics);
    shared_->cv.notify_all();
    // One entry is used up per export, and an empty queue means success: {true, true, false} fails
    // exports one and two, and the third and all later ones succeed.
    if (!shared_->fail_next.empty()) {
      const bool fail = shared_->fail_next.front();
      shared_->fail_next.pop_front();
      if (fail) return std::unexpected(OtlpError::export_failed("UNAVAILABLE: down"));
    }
    return {};
  }
  void shutdown() override {
    std::lock_guard lock(shared_->mu);
    shared_->shut_down = true;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Reads the first data point only. A missing metric gives 0, while one that is not a sum, has no
// points or holds another number type throws and fails the test.
std::uint64_t counter_value(const ResourceMetrics& metrics, std::string_view name) {
  const Metric* metric = find_metric(metrics, name);
  if (metric == nullptr) return 0;
  return std::get<std::uint64_t>(std::get<SumData>(metric->data).points.at(0).value);
}

TEST(PeriodicReader, ExportsEveryIntervalAndKeepsGoingAfterFailures) {
  auto provider = MeterProvider::create();
  const auto counter = provider->meter("m").create_u64_counter("ticks");
  // Recorded before the reader starts, so that the very first export already carries the value 1.
  counter.add(1);
  auto shared = std::make_shared<FakeExporter::Shared>();
  shared->fail_next = {true, true, false};  // two failures, then recovery
  auto reader = PeriodicReader::start(provider, std::make_unique<FakeExporter>(shared),
                                      {.interval = milliseconds(5), .timeout = milliseconds(1000)});
  // Four exports take in the two failures, the recovery and one more, which shows that the loop
  // outlives a failed export.
  ASSERT_TRUE(shared->wait_for(4));
  counter.add(1);
  const std::size_t before = shared->count();
  // This proves that the loop is still running, not that the new value was sent: an export
  // collected before the add may arrive after the count was read.
  ASSERT_TRUE(shared->wait_for(before + 1));
  // Succeeds because the queued failures were used up by the first two exports.
  ASSERT_TRUE(reader->shutdown().has_value());
  std::lock_guard lock(shared->mu);
  EXPECT_TRUE(shared->shut_down);
  // Cumulative: every export carries everything recorded so far.
  EXPECT_EQ(counter_value(shared->exports.front(), "ticks"), 1u);
  // The final export collects after the second add, so the last record holds 1 + 1 = 2 whatever
  // the timing of the loop.
  EXPECT_EQ(counter_value(shared->exports.back(), "ticks"), 2u);
}

TEST(PeriodicReader, ShutdownExportsWhatWasRecordedSinceTheLastExport) {
  auto provider = MeterProvider::create();
  auto shared = std::make_shared<FakeExporter::Shared>();
  // With an hour to the first periodic export, only the flushes and the shutdown below can change
  // the count.
  auto reader = PeriodicReader::start(provider, std::make_unique<FakeExporter>(shared),
                                      {.interval = std::chrono::hours(1), .timeout = milliseconds(1000)});
  // Nothing recorded: a flush sends nothing.
  ASSERT_TRUE(reader->force_flush().has_value());
  EXPECT_EQ(shared->count(), 0u);

  const auto counter = provider->meter("m").create_u64_counter("saves");
  counter.add(5);
  ASSERT_TRUE(reader->force_flush().has_value());
  EXPECT_EQ(shared->count(), 1u);
  counter.add(2);
  // The counter is cumulative, so the final export reports 5 + 2 = 7 and not just the 2 added
  // since the flush.
  ASSERT_TRUE(reader->shutdown().has_value());
  ASSERT_EQ(shared->count(), 2u);
  EXPECT_EQ(counter_value(shared->exports.back(), "saves"), 7u);

  // Once shut down, the reader refuses further work and exports nothing more.
  EXPECT_EQ(reader->shutdown().error().kind(), OtlpError::Kind::kShutDown);
  EXPECT_EQ(reader->force_flush().error().kind(), OtlpError::Kind::kShutDown);
  // The destructor calls shutdown() again; the flag is already set, so it returns the error
  // without a third export.
  reader.reset();
  EXPECT_EQ(shared->count(), 2u);
}

TEST(PeriodicReader, ShutdownReportsAFailedFinalExport) {
  auto provider = MeterProvider::create();
  provider->meter("m").create_u64_counter("c").add(1);
  auto shared = std::make_shared<FakeExporter::Shared>();
  // The single failure is left for the final export, as the interval cannot elapse first.
  shared->fail_next = {true};
  auto reader = PeriodicReader::start(provider, std::make_unique<FakeExporter>(shared),
                                      {.interval = std::chrono::hours(1), .timeout = milliseconds(1000)});
  const auto result = reader->shutdown();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), OtlpError::Kind::kExport);
}

TEST(PeriodicReader, DestructionExportsOnce) {
  auto provider = MeterProvider::create();
  provider->meter("m").create_u64_counter("c").add(1);
  auto shared = std::make_shared<FakeExporter::Shared>();
  // Destroys the reader straight away: the destructor wakes the thread from its one-hour wait and
  // makes the one export, and its result is dropped.
  PeriodicReader::start(provider, std::make_unique<FakeExporter>(shared),
                        {.interval = std::chrono::hours(1), .timeout = milliseconds(1000)})
      .reset();
  EXPECT_EQ(shared->count(), 1u);
}

// The whole push path: instruments, reader thread, OTLP/gRPC exporter,
// collector; the interval comes from OTEL_METRIC_EXPORT_INTERVAL (period 0).
TEST(PeriodicReader, PushesToACollectorPeriodicallyAndOnShutdown) {
  testing::FakeCollector collector;
  auto provider = MeterProvider::create();
  const auto counter = provider->meter("nimbra_server_rpc").create_u64_counter("nimbra_rpc_requests");
  counter.add(1, {{"method", "health"}, {"status", "ok"}});
  auto reader = start_otlp_reader(provider, collector.http_endpoint(), 0,
                                  env_from_map({{"OTEL_METRIC_EXPORT_INTERVAL", "20"},
                                                {"OTEL_EXPORTER_OTLP_HEADERS", "x-tenant=blue"}}));
  ASSERT_TRUE(reader.has_value()) << reader.error().display_text();
  EXPECT_EQ((*reader)->options().interval, milliseconds(20));
  collector.wait_for(2);
  counter.add(1, {{"method", "health"}, {"status", "ok"}});
  ASSERT_TRUE((*reader)->shutdown().has_value());
  // Asks for no more than has already arrived; the final push is included, since shutdown() has
  // returned success.
  const auto received = collector.wait_for(collector.count());
  EXPECT_EQ(received.back().metadata.find("x-tenant")->second, "blue");
  const auto& last = received.back().request.resource_metrics(0).scope_metrics(0).metrics(0);
  EXPECT_EQ(last.name(), "nimbra_rpc_requests");
  // Both adds carry the same attributes, so they fall into one data point with 1 + 1 = 2.
  EXPECT_EQ(last.sum().data_points(0).as_int(), 2);
}

TEST(PeriodicReader, SetupReturnsTheExporterBuildError) {
  auto provider = MeterProvider::create();
  // The endpoint needs no listener here: the compression name is rejected while the exporter is
  // being built, before a reader exists.
  const auto reader = start_otlp_reader(provider, "http://h:1", 1,
                                        env_from_map({{"OTEL_EXPORTER_OTLP_COMPRESSION", "brotli"}}));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind(), OtlpError::Kind::kUnsupportedCompression);
  EXPECT_EQ(start_otlp_reader(provider, "", 1, env_from_map({})).error().kind(),
            OtlpError::Kind::kInvalidEndpoint);
}

}  // namespace
}  // namespace nimbra::otel::otlp
