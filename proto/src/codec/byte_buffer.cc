#include "proto/src/codec/byte_buffer.h"

#include <google/protobuf/message_lite.h>
#include <grpc/slice.h>

namespace nimbra::proto {

ContiguousBytes::ContiguousBytes(grpc::ByteBuffer& buffer) {
  buffer_.Swap(&buffer);
  if (!buffer_.TrySingleSlice(&slice_).ok()) {
    // A copy of our own (grpc_slice_malloc), outside any quota; the
    // received slices stay with buffer_.
    (void)buffer_.DumpToSingleSlice(&slice_);
  }
}

grpc::ByteBuffer serialize_to_buffer(const google::protobuf::MessageLite& message, std::size_t size) {
  grpc_slice raw = grpc_slice_malloc(size);
  message.SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(raw));
  grpc::Slice slice(raw, grpc::Slice::STEAL_REF);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace nimbra::proto
