// Decoding and encoding of the protocol's messages.
//
// decode_message() checks the bytes of one received message against the
// message's schema with the protocol's own rules (wire types must match the
// schema, repeated scalars accept packed and unpacked runs, unknown fields are
// skipped, strings must be UTF-8, at most 100 nested levels) and reports the
// first violation as a DecodeError. Only bytes that pass are turned into the
// message; a failed decode leaves the message cleared.
//
// encode_message() writes the standard encoding (ascending tags, defaults
// omitted, present sub-messages always written).
//
// Thread safety: all functions are reentrant; a message must not be touched by
// another thread while it is decoded into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "proto/src/codec/decode_error.h"

namespace google::protobuf {
class Message;
}

namespace nimbra::proto {

// Decodes `bytes` into `message` (cleared first).
[[nodiscard]] std::expected<void, DecodeError> decode_message(std::span<const std::uint8_t> bytes,
                                                              google::protobuf::Message& message);

// Same, for a message type known at compile time.
template <class M>
[[nodiscard]] std::expected<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  M message;
  if (auto r = decode_message(bytes, message); !r) return std::unexpected(std::move(r).error());
  return message;
}

// Only checks the bytes; fills nothing.
[[nodiscard]] std::expected<void, DecodeError> validate_message(
    std::span<const std::uint8_t> bytes, const google::protobuf::Message& prototype);

// Decodes by walking the schema field by field (the path decode_message()
// falls back to if the generated parser ever disagrees with the check).
// Exposed so tests can hold both paths to the same results.
[[nodiscard]] std::expected<void, DecodeError> decode_message_by_schema(
    std::span<const std::uint8_t> bytes, google::protobuf::Message& message);

std::string encode_message(const google::protobuf::Message& message);

}  // namespace nimbra::proto
