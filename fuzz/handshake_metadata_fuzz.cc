// Fuzz target: the decoder of the handshake metadata a peer server sends
// (HandshakeMetadata::from_bytes).
//
// Input: the metadata bytes. Checked on every input: a refusal carries one
// of the two documented texts; an accepted record re-encodes to bytes that
// decode to the same record, and encoding is stable.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_check.h"
#include "transfer/src/engine/handshake_metadata.h"

namespace {

using nimbra::transfer::HandshakeMetadata;

using nimbra::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = HandshakeMetadata::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    const std::string text = decoded.error().display_text();
    check(text.find("invalid handshake metadata") != std::string::npos ||
              text.find("trailing bytes in handshake metadata") != std::string::npos,
          "a refusal without its documented text");
    return 0;
  }
  const std::string bytes = decoded->to_bytes();
  check(bytes.size() <= size, "the shortest encoding is longer than the input");
  auto again = HandshakeMetadata::from_bytes(bytes);
  check(again.has_value(), "an encoded record does not decode");
  check(*again == *decoded, "encode -> decode changed the record");
  check(again->to_bytes() == bytes, "re-encoding changed the bytes");
  return 0;
}
