/*
 * Explains in words why a slot fits neither accepted form, checking K first, then V's presence,
 * then V's length.
 */
#include "core/src/block/block_layout.h"

#include <fmt/format.h>

namespace nimbra::core {

std::optional<std::string> slot_shape_mismatch(std::uint64_t k, std::uint64_t v, const SlotShape& want) {
  if (want.accepts(k, v)) return std::nullopt;
  if (k != want.k_bytes && !(want.has_alt() && k == want.alt_k_bytes)) {
    return fmt::format("K of {} bytes where {} are expected", k, want.k_bytes);
  }
  if (want.v_bytes == 0 && v != 0) return fmt::format("a V part of {} bytes where none is expected", v);
  if (want.v_bytes != 0 && v == 0) return fmt::format("no V part where {} bytes are expected", want.v_bytes);
  // K selects the form: with 1000/1000 and alternative 1024/1024, K 1024 and V 1000 reports 1024
  // expected.
  return fmt::format("V of {} bytes where {} are expected", v, k == want.k_bytes ? want.v_bytes : want.alt_v_bytes);
}

}  // namespace nimbra::core
