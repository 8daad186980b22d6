// HandshakeMetadata: the connection metadata one server sends another, and
// its byte form.
//
// Per NIC (in the sender's NIC order): the reliable-connected queue pairs the
// sender created for the peer (one RcEndpoint each, in creation order) and
// every host region it registered, with that NIC's remote key, ascending by
// base address.
//
// Byte form (no header, no version; both servers run the same format):
//   record   = list<NicHandshake>
//   list<T>  = count as varint (64-bit range), then the elements
//   NicHandshake = list<RcEndpoint>, list<RegisteredMemoryRegion>
//   RcEndpoint   = gid (16 raw bytes), lid varint16, qp_num varint32, psn varint32
//   RegisteredMemoryRegion = base_ptr varint64, len varint64, rkey varint32
//   varint: 0..250 one byte; 0xFB + 2 bytes; 0xFC + 4 bytes; 0xFD + 8 bytes,
//   little-endian, shortest form on write; a reader of width W also takes a
//   longer-than-needed form not wider than W.
//
// from_bytes checks only the encoding ("invalid handshake metadata",
// "trailing bytes in handshake metadata"); whether the content fits this
// server is checked when a handshake completes.
//
// Thread safety: value types.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transfer/src/error/transfer_error.h"

namespace nimbra::transfer {

using Gid = std::array<std::uint8_t, 16>;

struct RcEndpoint {
  Gid gid{};
  std::uint16_t lid = 0;
  std::uint32_t qp_num = 0;
  std::uint32_t psn = 0;  // 24 significant bits

  friend bool operator==(const RcEndpoint&, const RcEndpoint&) = default;
};

struct RegisteredMemoryRegion {
  std::uint64_t base_ptr = 0;
  std::uint64_t len = 0;
  std::uint32_t rkey = 0;

  friend bool operator==(const RegisteredMemoryRegion&, const RegisteredMemoryRegion&) = default;
};

struct NicHandshake {
  std::vector<RcEndpoint> endpoints;
  std::vector<RegisteredMemoryRegion> memory_regions;

  friend bool operator==(const NicHandshake&, const NicHandshake&) = default;
};

struct HandshakeMetadata {
  std::vector<NicHandshake> nics;

  [[nodiscard]] std::string to_bytes() const;
  [[nodiscard]] static TransferResult<HandshakeMetadata> from_bytes(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static TransferResult<HandshakeMetadata> from_bytes(std::string_view bytes);

  friend bool operator==(const HandshakeMetadata&, const HandshakeMetadata&) = default;
};

}  // namespace nimbra::transfer
