// Fuzz target: the protocol's message decoder.
//
// Input: one selector byte (which message of nimbra.proto), then the message
// bytes. Checked on every input: the two decoding paths agree (same error
// text, or equal messages), validate_message() agrees with them, a failed
// decode leaves the message cleared, and a decoded message survives
// encode -> decode unchanged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "fuzz/fuzz_check.h"
#include "proto/nimbra.pb.h"
#include "proto/src/codec/wire_codec.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

using nimbra::fuzz::check;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const google::protobuf::FileDescriptor* file = nimbra::HealthRequest::descriptor()->file();
  const google::protobuf::Descriptor* type = file->message_type(data[0] % file->message_type_count());
  const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  std::unique_ptr<Message> fast(prototype->New());
  std::unique_ptr<Message> walked(prototype->New());
  auto a = nimbra::proto::decode_message(bytes, *fast);
  auto b = nimbra::proto::decode_message_by_schema(bytes, *walked);
  auto v = nimbra::proto::validate_message(bytes, *prototype);
  check(a.has_value() == b.has_value(), "the decoding paths disagree on success");
  check(a.has_value() == v.has_value(), "validate_message disagrees with decode_message");
  if (!a) {
    check(a.error().display_text() == b.error().display_text(), "the decoding paths give different errors");
    check(a.error().display_text() == v.error().display_text(), "validate_message gives a different error");
    check(fast->ByteSizeLong() == 0 && walked->ByteSizeLong() == 0, "a failed decode left fields set");
    return 0;
  }
  fast->DiscardUnknownFields();  // the schema walk keeps no unknown fields
  check(MessageDifferencer::Equals(*fast, *walked), "the decoding paths give different messages");

  const std::string encoded = nimbra::proto::encode_message(*fast);
  std::unique_ptr<Message> again(prototype->New());
  check(nimbra::proto::decode_message(as_bytes(encoded), *again).has_value(), "an encoded message does not decode");
  check(MessageDifferencer::Equals(*fast, *again), "encode -> decode changed the message");
  check(nimbra::proto::encode_message(*again) == encoded, "re-encoding changed the bytes");
  return 0;
}
