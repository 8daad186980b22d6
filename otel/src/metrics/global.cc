/*
 * Keeps the process-wide meter provider in one mutex-guarded slot that readers copy from and
 * installers swap.
 */
#include "common/src/sync/mutex.h"
#include "otel/src/metrics/global.h"

#include <mutex>
#include <utility>

namespace nimbra::otel {
namespace {

struct GlobalSlot {
  common::Mutex mu;
  // Must stay declared before `provider`, whose initializer copies it.
  std::shared_ptr<MeterProvider> inert = MeterProvider::create_inert();
  std::shared_ptr<MeterProvider> provider NIMBRA_GUARDED_BY(mu) = inert;
};

GlobalSlot& slot() {
  static GlobalSlot* const s = new GlobalSlot();  // never destroyed: usable during exit
  return *s;
}

}  // namespace

std::shared_ptr<MeterProvider> global_meter_provider() {
  GlobalSlot& s = slot();
  common::MutexLock lock(s.mu);
  return s.provider;
}

void set_global_meter_provider(std::shared_ptr<MeterProvider> provider) {
  GlobalSlot& s = slot();
  // Declared outside the locked block so that the old provider's last reference is dropped after
  // unlocking; its destructor could otherwise run under the mutex.
  std::shared_ptr<MeterProvider> previous;
  {
    common::MutexLock lock(s.mu);
    previous = std::exchange(s.provider, provider != nullptr ? std::move(provider) : s.inert);
  }
  // A replaced provider may be destroyed here, outside the lock.
}

Meter global_meter(std::string_view name, std::string_view version) {
  return global_meter_provider()->meter(name, version);
}

}  // namespace nimbra::otel
