// DecodeError: why the bytes of one message could not be decoded.
//
// The display text is "failed to decode Protobuf message: ", then one
// "<Message>.<field>: " entry per field inside which the error occurred,
// innermost first, then the reason (for example
// "failed to decode Protobuf message: SaveLayer.block_ids: SaveRequest.saves:
// invalid wire type: SixtyFourBit (expected Varint)"). Errors in a key or in a
// skipped field add no entry for their own level.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::proto {

class DecodeError {
 public:
  explicit DecodeError(std::string reason) : reason_(std::move(reason)) {}

  // Records that the error happened inside `message`.`field`. Called from the
  // innermost level outwards. The views must outlive the error (descriptor
  // names do).
  void push(std::string_view message, std::string_view field) {
    path_.emplace_back(message, field);
  }

  const std::string& reason() const { return reason_; }
  std::string display_text() const;

 private:
  std::string reason_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;  // innermost first
};

}  // namespace nimbra::proto
