#include "core/src/metrics/tier_attributes.h"

#include <string>

namespace nimbra::core::metrics {
namespace {

// Never destroyed: recording may go on while the process exits.
const otel::AttributeSet& make_set(CacheTier tier) {
  return *new otel::AttributeSet{{"tier", std::string(cache_tier_name(tier))}};
}

}  // namespace

std::string_view cache_tier_name(CacheTier tier) {
  switch (tier) {
    case CacheTier::kRam: return "ram";
    case CacheTier::kRdma: return "rdma";
    case CacheTier::kSsd: return "ssd";
    case CacheTier::kMiss: return "miss";
  }
  return "unknown";
}

const otel::AttributeSet& tier_attributes(CacheTier tier) {
  // One function-local static per set: each is built once, on its first use.
  switch (tier) {
    case CacheTier::kRam: {
      static const otel::AttributeSet& set = make_set(CacheTier::kRam);
      return set;
    }
    case CacheTier::kRdma: {
      static const otel::AttributeSet& set = make_set(CacheTier::kRdma);
      return set;
    }
    case CacheTier::kSsd: {
      static const otel::AttributeSet& set = make_set(CacheTier::kSsd);
      return set;
    }
    case CacheTier::kMiss: {
      static const otel::AttributeSet& set = make_set(CacheTier::kMiss);
      return set;
    }
  }
  static const otel::AttributeSet* const empty = new otel::AttributeSet();
  return *empty;
}

}  // namespace nimbra::core::metrics
