// Moving messages in and out of gRPC byte buffers without extra copies.
#pragma once

#include <cstdint>
#include <span>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

namespace google::protobuf {
class MessageLite;
}

namespace nimbra::proto {

// The bytes of a received buffer as one contiguous span. A buffer made of one
// slice is referenced; one made of several is copied once.
class ContiguousBytes {
 public:
  explicit ContiguousBytes(const grpc::ByteBuffer& buffer);
  std::span<const std::uint8_t> bytes() const {
    return {slice_.begin(), slice_.size()};
  }

 private:
  grpc::Slice slice_;
};

// Serializes `message` (whose ByteSizeLong() the caller has just computed as
// `size`) into a single-slice buffer.
grpc::ByteBuffer serialize_to_buffer(const google::protobuf::MessageLite& message, std::size_t size);

}  // namespace nimbra::proto
