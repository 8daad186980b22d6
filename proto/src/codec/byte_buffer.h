// Moving messages in and out of gRPC byte buffers without extra copies.
//
// Received bytes and gRPC's memory quota: the slices of a message gRPC
// received are charged to the quota of the server or channel that read them,
// and the last reference to such a slice gives that memory back. Giving it
// back may wake the quota's reclaimer, which needs the execution context gRPC
// sets up inside its own calls; grpc_slice_unref (grpc::Slice's destructor)
// sets up none, so on one of our threads it crashes once the quota is under
// pressure. grpc_byte_buffer_destroy (grpc::ByteBuffer's destructor and
// Clear) sets one up. The rule: a received slice's last reference is always
// dropped by destroying or clearing the grpc::ByteBuffer that holds it, or
// on a gRPC callback thread; never by a grpc::Slice of ours.
// ContiguousBytes keeps to it by owning the buffer.
#pragma once

#include <cstdint>
#include <span>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

namespace google::protobuf {
class MessageLite;
}

namespace nimbra::proto {

// The bytes of a received buffer as one contiguous span. Takes the buffer
// over (leaving `buffer` empty); a buffer made of one slice is referenced,
// one made of several is copied once. Destruction drops the view first and
// the buffer last, so the buffer's destruction lets go of the received
// memory, inside gRPC's own call (see above). Any thread may destroy it.
class ContiguousBytes {
 public:
  explicit ContiguousBytes(grpc::ByteBuffer& buffer);
  ContiguousBytes(const ContiguousBytes&) = delete;
  ContiguousBytes& operator=(const ContiguousBytes&) = delete;

  std::span<const std::uint8_t> bytes() const {
    return {slice_.begin(), slice_.size()};
  }

 private:
  // Declared first so that it is destroyed last.
  grpc::ByteBuffer buffer_;
  grpc::Slice slice_;
};

// Serializes `message` (whose ByteSizeLong() the caller has just computed as
// `size`) into a single-slice buffer.
grpc::ByteBuffer serialize_to_buffer(const google::protobuf::MessageLite& message, std::size_t size);

}  // namespace nimbra::proto
