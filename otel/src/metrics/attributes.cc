/*
 * Builds the immutable attribute sets and defines how their values are hashed, compared and
 * printed. The constructor sorts the pairs, merges repeated keys and computes the hash once, and
 * equality later uses that hash to reject most differing sets cheaply. Hashing and comparison must
 * treat values alike: both tell types apart and both take doubles by bit pattern, otherwise equal
 * sets could have different hashes.
 */
#include "otel/src/metrics/attributes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nimbra::otel {
namespace {

// The result depends on the order of the calls, so equal sets hash alike only because their pairs
// are sorted first.
std::size_t mix(std::size_t seed, std::size_t value) {
  // boost::hash_combine with the 64-bit golden ratio.
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Seeding with the type index keeps integer 1 and `true` apart, though both mix in a small number.
std::size_t value_hash(const AttributeValue& value) {
  std::size_t h = value.index();
  switch (value.index()) {
    case 0: return mix(h, std::hash<std::string_view>{}(std::get<std::string>(value)));
    case 1: return mix(h, std::hash<std::int64_t>{}(std::get<std::int64_t>(value)));
    case 2: return mix(h, std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(std::get<double>(value))));
    case 3: return mix(h, std::get<bool>(value) ? 1 : 2);
  }
  return h;
}

}  // namespace

std::string attribute_value_text(const AttributeValue& value) {
  switch (value.index()) {
    case 0: return std::get<std::string>(value);
    case 1: return fmt::format("{}", std::get<std::int64_t>(value));
    case 2: {
      const double d = std::get<double>(value);
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      // A whole number prints without a fraction, so 1.0 gives "1", the same text as integer 1,
      // although the two values are unequal.
      return fmt::format("{}", d);
    }
    case 3: return std::get<bool>(value) ? "true" : "false";
  }
  return {};
}

bool attribute_values_equal(const AttributeValue& a, const AttributeValue& b) {
  if (a.index() != b.index()) return false;
  // With `==` a NaN would differ from itself. By bits it matches, while 0.0 and -0.0 become two
  // values.
  if (a.index() == 2) {
    return std::bit_cast<std::uint64_t>(std::get<double>(a)) ==
           std::bit_cast<std::uint64_t>(std::get<double>(b));
  }
  return a == b;
}

AttributeSet::AttributeSet(std::initializer_list<KeyValue> pairs)
    : AttributeSet(std::vector<KeyValue>(pairs)) {}

AttributeSet::AttributeSet(std::vector<KeyValue> pairs) {
  // Leaves `rep_` null, which is how empty() and hash() recognise the empty set.
  if (pairs.empty()) return;
  // Stable sort keeps the order of repeated keys, so the last one can win.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
  std::vector<KeyValue> unique;
  unique.reserve(pairs.size());
  for (auto& kv : pairs) {
    // Sorting made equal keys adjacent, so looking at the last kept pair is enough: tier=ram,
    // tier=ssd ends as the single pair tier=ssd.
    if (!unique.empty() && unique.back().key == kv.key) {
      unique.back().value = std::move(kv.value);
    } else {
      unique.push_back(std::move(kv));
    }
  }
  std::size_t h = 0xcbf29ce484222325ULL;
  for (const auto& kv : unique) {
    h = mix(h, std::hash<std::string_view>{}(kv.key));
    h = mix(h, value_hash(kv.value));
  }
  if (h == 0) h = 1;  // 0 is the empty set's
  auto rep = std::make_shared<Rep>();
  rep->pairs = std::move(unique);
  rep->hash = h;
  rep_ = std::move(rep);
}

// The span points into the shared representation, so it is valid only while some copy of the set
// is alive.
std::span<const KeyValue> AttributeSet::entries() const {
  if (rep_ == nullptr) return {};
  return rep_->pairs;
}

bool operator==(const AttributeSet& a, const AttributeSet& b) {
  if (a.rep_ == b.rep_) return true;
  // Different hashes prove the sets differ. Equal ones may be a collision, so the pairs are still
  // compared below.
  if (a.hash() != b.hash()) return false;
  const auto ea = a.entries();
  const auto eb = b.entries();
  return std::equal(ea.begin(), ea.end(), eb.begin(), eb.end(),
                    [](const KeyValue& x, const KeyValue& y) {
                      return x.key == y.key && attribute_values_equal(x.value, y.value);
                    });
}

}  // namespace nimbra::otel
