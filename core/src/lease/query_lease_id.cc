#include "core/src/lease/query_lease_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/src/error/fatal.h"

namespace nimbra::core {
namespace {

// Fills `out` from the kernel's secure source, retrying interrupted and short
// reads. Without it no lease id could be trusted, so failure is fatal to the
// calling task.
void secure_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      common::internal_fault(
          fmt::format("secure random source unavailable: {}", common::os_error_text(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

common::TextResult<QueryLeaseId> QueryLeaseId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(std::string("query lease id must be non-empty"));
  if (bytes.size() != kSize) {
    return std::unexpected(fmt::format("query lease id must be 16 bytes, got {}", bytes.size()));
  }
  Bytes id{};
  std::memcpy(id.data(), bytes.data(), kSize);
  return QueryLeaseId(id);
}

common::TextResult<QueryLeaseId> QueryLeaseId::from_bytes(std::string_view bytes) {
  return from_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

QueryLeaseId QueryLeaseId::new_random() {
  Bytes id{};
  secure_random(id);
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return QueryLeaseId(id);
}

std::string QueryLeaseId::to_byte_string() const {
  return std::string(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
}

std::string QueryLeaseId::to_uuid_text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes_[i] >> 4];
    text += kHex[bytes_[i] & 0x0f];
  }
  return text;
}

}  // namespace nimbra::core

std::size_t std::hash<nimbra::core::QueryLeaseId>::operator()(const nimbra::core::QueryLeaseId& id) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
}
