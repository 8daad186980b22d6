// PeriodicReader: collects a meter provider on its own OS thread
// ("otel-metrics") every interval and hands each collection to an exporter.
//
// The first export happens one interval after start(); each next one an
// interval after the previous one ended. A collection without any metric is
// not sent. Every collect-and-export is bounded by the options' timeout (the
// exporter's deadline). The thread logs the first failure of a run of failed
// exports at warn, the rest at debug, and the recovery at info.
//
// force_flush() collects and exports at once on the calling thread. shutdown()
// stops the thread, runs one final collect-and-export on the calling thread
// (so what was recorded since the last export is not lost), then shuts the
// exporter down; shut the provider down only after it. Both return the outcome
// of their export; after shutdown they fail with OtlpError::shut_down().
// Exports never overlap, so shutdown() first waits for an export in flight;
// with an unresponsive collector it can take up to two export timeouts. The
// destructor shuts down. Intervals and timeouts below 1 ms count as 1 ms.
//
// Ownership: owns the exporter and the thread; shares the provider (the
// global slot and the Prometheus side hold it too). Thread safety: all
// methods may be called concurrently.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/src/sync/mutex.h"
#include "otel/src/metrics/meter_provider.h"
#include "otel/src/otlp/metric_exporter.h"
#include "otel/src/otlp/reader_options.h"

namespace nimbra::otel::otlp {

class PeriodicReader {
 public:
  static std::unique_ptr<PeriodicReader> start(std::shared_ptr<MeterProvider> provider,
                                               std::unique_ptr<MetricExporter> exporter,
                                               const PeriodicReaderOptions& options);
  ~PeriodicReader();
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;

  [[nodiscard]] OtlpResult<void> force_flush();
  OtlpResult<void> shutdown();

  const PeriodicReaderOptions& options() const { return options_; }

 private:
  PeriodicReader(std::shared_ptr<MeterProvider> provider, std::unique_ptr<MetricExporter> exporter,
                 const PeriodicReaderOptions& options);
  void run(std::stop_token stop);
  OtlpResult<void> collect_and_export() NIMBRA_EXCLUDES(export_mu_);

  // Constant after construction.
  const std::shared_ptr<MeterProvider> provider_;
  const std::unique_ptr<MetricExporter> exporter_;
  const PeriodicReaderOptions options_;

  common::Mutex export_mu_;  // held for a whole collect-and-export: exports never overlap

  common::Mutex state_mu_;
  std::condition_variable_any wake_;  // signalled by stop requests
  bool shut_down_ NIMBRA_GUARDED_BY(state_mu_) = false;
  std::jthread thread_;  // declared last: started after, and joined before, the members above go
};

}  // namespace nimbra::otel::otlp
