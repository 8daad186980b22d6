/*
 * Forwards measurements to the shared storage, whose type the header only forward-declares.
 * Nothing here tests `storage_` for null: the inline callers in the header do that first.
 */
#include "otel/src/metrics/instruments.h"

#include "otel/src/metrics/storage.h"

namespace nimbra::otel {

void U64Counter::record(std::uint64_t value) const { storage_->add(value); }
void U64Counter::record(std::uint64_t value, const AttributeSet& attributes) const {
  storage_->add(value, attributes);
}

void I64UpDownCounter::record(std::int64_t value) const { storage_->add(value); }
void I64UpDownCounter::record(std::int64_t value, const AttributeSet& attributes) const {
  storage_->add(value, attributes);
}

void F64Histogram::do_record(double value) const { storage_->record(value); }
void F64Histogram::do_record(double value, const AttributeSet& attributes) const {
  storage_->record(value, attributes);
}

}  // namespace nimbra::otel
