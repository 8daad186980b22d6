// AllocatorError: why the unit-scaled sub-allocator refused to be built or to
// serve a request. A value type; its display text is fixed per kind.
#pragma once

#include <cstdint>
#include <string>

namespace nimbra::core {

class AllocatorError {
 public:
  enum class Kind : std::uint8_t { kZeroUnitSize, kCapacityOverflow, kRequestOverflow };

  static AllocatorError zero_unit_size() { return AllocatorError(Kind::kZeroUnitSize, 0, 0); }
  static AllocatorError capacity_overflow(std::uint64_t capacity_bytes, std::uint64_t unit) {
    return AllocatorError(Kind::kCapacityOverflow, capacity_bytes, unit);
  }
  static AllocatorError request_overflow(std::uint64_t request_bytes, std::uint64_t unit) {
    return AllocatorError(Kind::kRequestOverflow, request_bytes, unit);
  }

  Kind kind() const { return kind_; }
  std::uint64_t bytes() const { return bytes_; }  // capacity or request
  std::uint64_t unit() const { return unit_; }
  std::string display_text() const;

  friend bool operator==(const AllocatorError&, const AllocatorError&) = default;

 private:
  AllocatorError(Kind kind, std::uint64_t bytes, std::uint64_t unit)
      : kind_(kind), bytes_(bytes), unit_(unit) {}

  Kind kind_;
  std::uint64_t bytes_;
  std::uint64_t unit_;
};

}  // namespace nimbra::core
