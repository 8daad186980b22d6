// Plain values of the transfer API.
#pragma once

#include <cstdint>
#include <string_view>

namespace nimbra::transfer {

// One-sided operation of a batch.
enum class TransferOp : std::uint8_t { kRead = 0, kWrite = 1 };

// "Read" or "Write".
constexpr std::string_view debug_name(TransferOp op) {
  switch (op) {
    case TransferOp::kRead:
      return "Read";
    case TransferOp::kWrite:
      return "Write";
  }
  return "Unknown";
}

// One transfer: local_addr lies in this process's registered memory
// (destination of a read, source of a write); remote_addr in memory the peer
// advertised in its handshake metadata.
struct TransferDesc {
  std::uint64_t local_addr = 0;
  std::uint64_t remote_addr = 0;
  std::uint64_t len = 0;

  friend bool operator==(const TransferDesc&, const TransferDesc&) = default;
};

// One host range to register on every NIC.
struct HostRegion {
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
};

}  // namespace nimbra::transfer
