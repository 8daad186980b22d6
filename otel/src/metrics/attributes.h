// Attribute sets: the labels that tell the data points of one instrument apart.
//
// An AttributeSet is an immutable set of key/value pairs kept sorted by key,
// one value per key (of repeated keys the last one given wins). Sets with the
// same pairs compare equal, whatever order they were written in, and so
// aggregate into the same data point. Values are text, signed 64-bit integers,
// 64-bit floats or booleans; values of different types never compare equal
// (1 and 1.0 are two sets), and floats compare by bit pattern, so a NaN value
// still names one set.
//
// Copies share one immutable representation: copying costs a reference-count
// increment, and comparing two copies of the same set is a pointer comparison.
// Build the sets of hot paths once and reuse them.
//
// Thread safety: immutable after construction; any thread may read or copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace nimbra::otel {

using AttributeValue = std::variant<std::string, std::int64_t, double, bool>;

struct KeyValue {
  std::string key;
  AttributeValue value;
};

// The value as label text: text as is, integers in decimal, floats in their
// shortest round-trip form ("0.5", "+Inf", "NaN"), booleans "true"/"false".
std::string attribute_value_text(const AttributeValue& value);

bool attribute_values_equal(const AttributeValue& a, const AttributeValue& b);

class AttributeSet {
 public:
  AttributeSet() = default;  // the empty set
  AttributeSet(std::initializer_list<KeyValue> pairs);
  explicit AttributeSet(std::vector<KeyValue> pairs);

  std::span<const KeyValue> entries() const;
  bool empty() const { return rep_ == nullptr; }
  std::size_t size() const { return entries().size(); }
  // Precomputed; equal sets have equal hashes. The empty set hashes to 0.
  std::size_t hash() const { return rep_ == nullptr ? 0 : rep_->hash; }

  friend bool operator==(const AttributeSet& a, const AttributeSet& b);

 private:
  struct Rep {
    std::vector<KeyValue> pairs;
    std::size_t hash = 0;
  };
  std::shared_ptr<const Rep> rep_;  // null for the empty set
};

}  // namespace nimbra::otel
