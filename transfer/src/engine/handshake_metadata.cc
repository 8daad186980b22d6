/*
 * Turns handshake metadata into a compact byte string and back. On the way out, to_bytes walks the
 * nested lists and appends each count and field through put_varint, with gids copied raw. On the
 * way in, from_bytes hands one Reader to nested decode_list calls, so the shared read position
 * alone decides where each element starts. Writer and decoders must therefore keep the same field
 * order, and the first failed read ends the whole decode.
 */
#include "transfer/src/engine/handshake_metadata.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace nimbra::transfer {
namespace {

// First bytes 0 to 250 are the value itself; these three announce a 2, 4 or 8 byte payload. 254
// and 255 are not assigned, and varint() rejects them.
constexpr std::uint8_t kMarker16 = 251;
constexpr std::uint8_t kMarker32 = 252;
constexpr std::uint8_t kMarker64 = 253;
// A list reserves room for at most this many bytes of elements before they
// actually decode; a corrupted count then fails instead of allocating.
constexpr std::size_t kMaxReserveBytes = 1 << 20;

// Low byte first: 4660 (0x1234) in 2 bytes becomes 34 12. Bits above `bytes` are dropped, so the
// caller picks a size that fits.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_varint(std::string& out, std::uint64_t v) {
  if (v <= 250) {
    out.push_back(static_cast<char>(v));
  } else if (v <= 0xFFFF) {
    out.push_back(static_cast<char>(kMarker16));
    put_le(out, v, 2);
  } else if (v <= 0xFFFF'FFFF) {
    out.push_back(static_cast<char>(kMarker32));
    put_le(out, v, 4);
  } else {
    out.push_back(static_cast<char>(kMarker64));
    put_le(out, v, 8);
  }
}

// Reads from a borrowed span, which must outlive it. Each read checks remaining() before moving
// pos_, so pos_ never passes the end and the subtraction in remaining() cannot wrap.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }

  // A value of `width_bytes` (2, 4 or 8); nullopt on a bad marker or short input.
  std::optional<std::uint64_t> varint(int width_bytes) {
    if (remaining() < 1) return std::nullopt;
    const std::uint8_t first = in_[pos_++];
    if (first <= 250) return first;
    int payload = 0;
    if (first == kMarker16) payload = 2;
    else if (first == kMarker32) payload = 4;
    else if (first == kMarker64) payload = 8;
    else return std::nullopt;
    // Keeps the later narrowing casts lossless: a 16-bit field takes at most 2 payload bytes, so
    // at most 65535.
    if (payload > width_bytes) return std::nullopt;
    return fixed(payload);
  }

  std::optional<std::uint64_t> fixed(int bytes) {
    if (remaining() < static_cast<std::size_t>(bytes)) return std::nullopt;
    std::uint64_t v = 0;
    // Widened before the shift, because a byte promotes to int and shifting that by 32 or more is
    // undefined.
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
    pos_ += bytes;
    return v;
  }

  bool raw(std::uint8_t* out, std::size_t n) {
    if (remaining() < n) return false;
    std::memcpy(out, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

template <class T, class DecodeOne>
bool decode_list(Reader& r, std::vector<T>& out, DecodeOne&& decode_one) {
  auto count = r.varint(8);
  if (!count) return false;
  out.reserve(std::min<std::uint64_t>(*count, kMaxReserveBytes / sizeof(T)));
  // A false count cannot loop for long: each element type used here takes at least two bytes, so
  // decoding fails once the input runs out. On failure `out` keeps the elements decoded so far.
  for (std::uint64_t i = 0; i < *count; ++i) {
    T item;
    if (!decode_one(r, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

bool decode_endpoint(Reader& r, RcEndpoint& ep) {
  if (!r.raw(ep.gid.data(), ep.gid.size())) return false;
  auto lid = r.varint(2);
  if (!lid) return false;
  auto qp_num = r.varint(4);
  if (!qp_num) return false;
  auto psn = r.varint(4);
  if (!psn) return false;
  ep.lid = static_cast<std::uint16_t>(*lid);
  ep.qp_num = static_cast<std::uint32_t>(*qp_num);
  ep.psn = static_cast<std::uint32_t>(*psn);
  return true;
}

bool decode_region(Reader& r, RegisteredMemoryRegion& mr) {
  auto base = r.varint(8);
  if (!base) return false;
  auto len = r.varint(8);
  if (!len) return false;
  auto rkey = r.varint(4);
  if (!rkey) return false;
  mr.base_ptr = *base;
  mr.len = *len;
  mr.rkey = static_cast<std::uint32_t>(*rkey);
  return true;
}

// && fixes the order: endpoints are read first, as to_bytes writes them.
bool decode_nic(Reader& r, NicHandshake& nic) {
  return decode_list(r, nic.endpoints, decode_endpoint) && decode_list(r, nic.memory_regions, decode_region);
}

}  // namespace

std::string HandshakeMetadata::to_bytes() const {
  std::string out;
  put_varint(out, nics.size());
  for (const NicHandshake& nic : nics) {
    put_varint(out, nic.endpoints.size());
    for (const RcEndpoint& ep : nic.endpoints) {
      out.append(reinterpret_cast<const char*>(ep.gid.data()), ep.gid.size());
      put_varint(out, ep.lid);
      put_varint(out, ep.qp_num);
      put_varint(out, ep.psn);
    }
    put_varint(out, nic.memory_regions.size());
    for (const RegisteredMemoryRegion& mr : nic.memory_regions) {
      put_varint(out, mr.base_ptr);
      put_varint(out, mr.len);
      put_varint(out, mr.rkey);
    }
  }
  return out;
}

TransferResult<HandshakeMetadata> HandshakeMetadata::from_bytes(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  HandshakeMetadata m;
  if (!decode_list(r, m.nics, decode_nic)) {
    return std::unexpected(TransferError::invalid_argument("invalid handshake metadata"));
  }
  // The format has no total length, so leftover bytes are the only sign that the input is longer
  // than its record.
  if (r.remaining() != 0) {
    return std::unexpected(TransferError::invalid_argument("trailing bytes in handshake metadata"));
  }
  return m;
}

TransferResult<HandshakeMetadata> HandshakeMetadata::from_bytes(std::string_view bytes) {
  return from_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace nimbra::transfer
