/*
 * Runs a background loop that waits one interval, collects the provider and exports the result,
 * and lets callers do the same on their own thread. The loop, force_flush() and shutdown() all go
 * through collect_and_export(), which serialises them on export_mu_. state_mu_ covers only the
 * shut-down flag and the wait; it is released before any export, so a slow export does not hold up
 * a check of the flag.
 */
#include "otel/src/otlp/periodic_reader.h"

#include <pthread.h>

#include <algorithm>

#include "common/src/logging/logging.h"
#include "common/src/sync/mutex.h"

namespace nimbra::otel::otlp {
namespace {

constexpr std::string_view kLogTarget = "nimbra_otel::otlp";

}  // namespace

std::unique_ptr<PeriodicReader> PeriodicReader::start(std::shared_ptr<MeterProvider> provider,
                                                      std::unique_ptr<MetricExporter> exporter,
                                                      const PeriodicReaderOptions& options) {
  auto reader = std::unique_ptr<PeriodicReader>(
      new PeriodicReader(std::move(provider), std::move(exporter), options));
  // The raw pointer stays valid for the thread's whole life: the reader cannot be copied or moved,
  // and its destructor joins the thread first.
  reader->thread_ = std::jthread([r = reader.get()](std::stop_token stop) { r->run(std::move(stop)); });
  return reader;
}

PeriodicReader::PeriodicReader(std::shared_ptr<MeterProvider> provider,
                               std::unique_ptr<MetricExporter> exporter, const PeriodicReaderOptions& options)
    : provider_(std::move(provider)),
      exporter_(std::move(exporter)),
      // A zero interval would spin; a zero timeout would fail every export.
      options_{.interval = std::max(options.interval, std::chrono::milliseconds(1)),
               .timeout = std::max(options.timeout, std::chrono::milliseconds(1))} {}

PeriodicReader::~PeriodicReader() { (void)shutdown(); }

void PeriodicReader::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "otel-metrics");
  bool failing = false;
  while (true) {
    {
      common::MutexLock lock(state_mu_);
      const auto next = std::chrono::steady_clock::now() + options_.interval;
      // Wakes at the deadline or at a stop request; nothing else ends the wait.
      (void)wake_.wait_until(lock.native(), stop, next, [] { return false; });
      // Returns without exporting; shutdown() does the final export itself once it has joined this
      // thread.
      if (stop.stop_requested()) return;
    }
    const auto result = collect_and_export();
    if (!result) {
      if (!failing) {
        NIMBRA_WARN("{}", result.error().display_text());
      } else {
        NIMBRA_DEBUG("{}", result.error().display_text());
      }
      failing = true;
    } else if (failing) {
      NIMBRA_INFO("OTLP metrics export succeeded again");
      failing = false;
    }
  }
}

OtlpResult<void> PeriodicReader::collect_and_export() {
  // Taken before collecting, not just before sending, so a later export cannot carry an older
  // snapshot than the one before it.
  common::MutexLock lock(export_mu_);
  const ResourceMetrics metrics = provider_->collect();
  if (metrics.scope_metrics.empty()) return {};
  // The deadline is computed after the lock and the collection, so time spent waiting for another
  // export does not use up this one's timeout.
  return exporter_->export_metrics(metrics, std::chrono::steady_clock::now() + options_.timeout);
}

OtlpResult<void> PeriodicReader::force_flush() {
  {
    common::MutexLock lock(state_mu_);
    if (shut_down_) return std::unexpected(OtlpError::shut_down());
  }
  return collect_and_export();
}

OtlpResult<void> PeriodicReader::shutdown() {
  {
    common::MutexLock lock(state_mu_);
    if (shut_down_) return std::unexpected(OtlpError::shut_down());
    // Set before the slow part: of several concurrent callers one does the work, and the others
    // get the error at once, possibly while the final export is still running.
    shut_down_ = true;
  }
  thread_.request_stop();  // wakes the wait through the stop token
  // Not joinable if creating the thread threw in start(); the destructor then comes through here
  // with an empty thread_.
  if (thread_.joinable()) thread_.join();
  auto result = collect_and_export();
  // Comes after the final export, which still needs the exporter, and runs even when that export
  // failed.
  exporter_->shutdown();
  return result;
}

}  // namespace nimbra::otel::otlp
