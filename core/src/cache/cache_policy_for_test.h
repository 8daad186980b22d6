// Test helper: the two block-cache policies, plain LRU and LRU with TinyLFU
// admission. Tests whose outcome depends on the policy (eviction, insert,
// clean-up, refused blocks) are value-parameterized over both:
//
//   class FooTest : public ::testing::TestWithParam<CachePolicy> {};
//   INSTANTIATE_TEST_SUITE_P(Policies, FooTest, all_cache_policies(), cache_policy_name);
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace nimbra::core::testing_support {

enum class CachePolicy { kLru, kTinyLfu };

// Whether the block cache runs the TinyLFU admission filter.
inline bool lfu_admission(CachePolicy policy) { return policy == CachePolicy::kTinyLfu; }

inline auto all_cache_policies() { return ::testing::Values(CachePolicy::kLru, CachePolicy::kTinyLfu); }

inline std::string cache_policy_name(const ::testing::TestParamInfo<CachePolicy>& info) {
  return info.param == CachePolicy::kLru ? "Lru" : "TinyLfu";
}

}  // namespace nimbra::core::testing_support
