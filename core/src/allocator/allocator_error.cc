/*
 * Turns the stored kind into its message, adding the byte count and unit for the two overflow
 * kinds.
 */
#include "core/src/allocator/allocator_error.h"

#include <fmt/format.h>

namespace nimbra::core {

std::string AllocatorError::display_text() const {
  switch (kind_) {
    case Kind::kZeroUnitSize:
      return "unit size must be greater than zero";
    case Kind::kCapacityOverflow:
      return fmt::format("capacity {} bytes with unit {} overflows u32 backing allocator", bytes_, unit_);
    case Kind::kRequestOverflow:
      return fmt::format("request {} bytes with unit {} overflows u32 backing allocator", bytes_, unit_);
  }
  // Each enumerator returns above, so this is reached only if kind_ holds some other value.
  return "unknown allocator error";
}

}  // namespace nimbra::core
