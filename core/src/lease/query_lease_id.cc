/*
 * Converts lease ids between raw bytes, wire strings and log text. Both parsers end in one length
 * check, so an id built from input always has its full sixteen bytes before anything is copied.
 */
#include "core/src/lease/query_lease_id.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/src/storage/session_id.h"

namespace nimbra::core {

common::TextResult<QueryLeaseId> QueryLeaseId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(std::string("query lease id must be non-empty"));
  // The message spells out 16 while the check uses kSize, so the two must change together.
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

QueryLeaseId QueryLeaseId::new_random() { return QueryLeaseId(random_uuid_v4_bytes()); }

std::string QueryLeaseId::to_byte_string() const {
  return std::string(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
}

std::string QueryLeaseId::to_uuid_text() const { return uuid_text(bytes_); }

}  // namespace nimbra::core

std::size_t std::hash<nimbra::core::QueryLeaseId>::operator()(const nimbra::core::QueryLeaseId& id) const noexcept {
  // Hashes a view over the id's own bytes without copying. Equal ids have equal bytes and so equal
  // hashes, as unordered_map requires.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
}
