// The four attribute sets of nimbra_cache_tier_block_requests: {tier="ram"},
// {tier="rdma"}, {tier="ssd"} and {tier="miss"}.
//
// TIER_RAM and the others are constants that stand for their set; each set is
// built once, on first use (thread-safe), and lives until the process ends.
// They convert to `const otel::AttributeSet&`, so they pass straight to add():
//   core_metrics().cache_tier_block_requests.add(n, TIER_SSD);
#pragma once

#include <cstdint>
#include <string_view>

#include "otel/src/metrics/attributes.h"

namespace nimbra::core::metrics {

enum class CacheTier : std::uint8_t { kRam, kRdma, kSsd, kMiss };

// "ram", "rdma", "ssd", "miss".
std::string_view cache_tier_name(CacheTier tier);

// The tier's set, built on the first call for that tier.
const otel::AttributeSet& tier_attributes(CacheTier tier);

class TierAttributeSet {
 public:
  constexpr explicit TierAttributeSet(CacheTier tier) : tier_(tier) {}
  const otel::AttributeSet& get() const { return tier_attributes(tier_); }
  operator const otel::AttributeSet&() const { return get(); }  // NOLINT: implicit by design
  CacheTier tier() const { return tier_; }

 private:
  CacheTier tier_;
};

inline constexpr TierAttributeSet TIER_RAM{CacheTier::kRam};
inline constexpr TierAttributeSet TIER_RDMA{CacheTier::kRdma};
inline constexpr TierAttributeSet TIER_SSD{CacheTier::kSsd};
inline constexpr TierAttributeSet TIER_MISS{CacheTier::kMiss};

}  // namespace nimbra::core::metrics
