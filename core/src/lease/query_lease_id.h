// QueryLeaseId: the 16-byte id of a query lease, the bytes of a random
// version-4 UUID drawn from the kernel's cryptographically secure source
// (getrandom). Clients receive it as the lease bytes of a ready prefix-query
// reply and hand it back in Load and Release requests; an id that cannot be
// guessed is what keeps one client from consuming another's lease.
//
// Compared and hashed on all 16 bytes. Thread safety: a value type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/src/error/result.h"

namespace nimbra::core {

class QueryLeaseId {
 public:
  static constexpr std::size_t kSize = 16;
  using Bytes = std::array<std::uint8_t, kSize>;

  explicit QueryLeaseId(const Bytes& bytes) : bytes_(bytes) {}

  // The id when the input has exactly 16 bytes; otherwise "query lease id
  // must be non-empty" (no bytes) or "query lease id must be 16 bytes, got {}".
  [[nodiscard]] static common::TextResult<QueryLeaseId> from_bytes(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static common::TextResult<QueryLeaseId> from_bytes(std::string_view bytes);

  // A fresh random version-4 UUID.
  static QueryLeaseId new_random();

  const Bytes& bytes() const { return bytes_; }
  // The 16 raw bytes as a byte string (the wire form).
  std::string to_byte_string() const;
  // The UUID text form (8-4-4-4-12 lower-case hex), for log lines.
  std::string to_uuid_text() const;

  friend bool operator==(const QueryLeaseId&, const QueryLeaseId&) = default;

 private:
  Bytes bytes_;
};

}  // namespace nimbra::core

template <>
struct std::hash<nimbra::core::QueryLeaseId> {
  std::size_t operator()(const nimbra::core::QueryLeaseId& id) const noexcept;
};
