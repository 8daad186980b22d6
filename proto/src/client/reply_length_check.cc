/*
 * Steps through both directions of an HTTP/2 connection with one frame walker each, keeping
 * progress in fields so that a chunk may end at any byte. Server frames pass from
 * start_server_frame to end_server_frame, and the message part of DATA goes through
 * read_message_bytes, which keeps one entry in streams_ per unfinished message. The client's side
 * contributes only resets: client_reset drops the stream's entry and records its id in reset_,
 * which read_message_bytes consults. The two directions must therefore be fed in the order they
 * are seen. The first failure sticks in verdict_, and reason() words it.
 */
#include "proto/src/client/reply_length_check.h"

#include <algorithm>

#include <fmt/format.h>

namespace nimbra::proto {

namespace {

constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kRstStream = 0x3;
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kPadded = 0x8;

// Takes up to `want` bytes of `bytes` into `out` at `have`; returns how many.
std::size_t take(std::span<const std::byte>& bytes, std::uint8_t* out, std::size_t have, std::size_t want) {
  // A field cut by the end of a chunk resumes at `have`: with 4 of 9 header bytes held, at most 5
  // more are taken. The caller must add the result to its own count.
  const std::size_t n = std::min(want - have, bytes.size());
  for (std::size_t i = 0; i < n; ++i) out[have + i] = static_cast<std::uint8_t>(bytes[i]);
  bytes = bytes.subspan(n);
  return n;
}

// At most 4 bytes fit the result. The bytes 00 01 00 give 256.
std::uint32_t big_endian(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

ReplyLengthCheck::Verdict ReplyLengthCheck::server_sent(std::span<const std::byte> bytes) {
  // Each pass consumes one piece: header bytes, the pad length, message bytes, or payload to skip.
  // After a failure the rest of the chunk stays unread.
  while (verdict_ == Verdict::kPass && !bytes.empty()) {
    if (!server_.in_payload()) {
      server_.header_have += take(bytes, server_.header.data(), server_.header_have, 9);
      // This may already have ended a frame without payload, so the pass must not fall through to
      // the payload branches.
      if (server_.in_payload()) start_server_frame();
      continue;
    }
    if (server_.type == kData && need_pad_length_) {
      const std::uint8_t pad = static_cast<std::uint8_t>(bytes.front());
      bytes = bytes.subspan(1);
      need_pad_length_ = false;
      // The pad length byte counts towards the payload, so it is taken off before the comparison.
      // A payload of 3 with a pad of 5 leaves 2, which is too few.
      if (--server_.payload_left < pad) {
        malformed_ = fmt::format("a DATA frame on stream {} pads more than its length", server_.stream);
        fail(Verdict::kMalformed);
        break;
      }
      data_left_ = server_.payload_left - pad;
    } else if (data_left_ > 0) {
      const std::size_t n = std::min<std::size_t>(data_left_, bytes.size());
      read_message_bytes(bytes.first(n));
      bytes = bytes.subspan(n);
      data_left_ -= static_cast<std::uint32_t>(n);
      server_.payload_left -= static_cast<std::uint32_t>(n);
    } else {
      // Payload of frames other than DATA, or the padding behind a DATA frame's message bytes.
      const std::size_t n = std::min<std::size_t>(server_.payload_left, bytes.size());
      bytes = bytes.subspan(n);
      server_.payload_left -= static_cast<std::uint32_t>(n);
    }
    if (server_.payload_left == 0 && !need_pad_length_) end_server_frame();
  }
  return verdict_;
}

void ReplyLengthCheck::start_server_frame() {
  const auto& h = server_.header;
  server_.payload_left = big_endian(h.data(), 3);
  server_.type = h[3];
  server_.flags = h[4];
  // The top bit is reserved in HTTP/2 and is not part of the stream id.
  server_.stream = big_endian(h.data() + 5, 4) & 0x7fffffffu;
  need_pad_length_ = false;
  data_left_ = 0;
  if (server_.type == kData) {
    if (server_.stream == 0) {
      malformed_ = "a DATA frame on stream 0";
      fail(Verdict::kMalformed);
      return;
    }
    if ((server_.flags & kPadded) != 0) {
      if (server_.payload_left == 0) {
        malformed_ = fmt::format("a padded DATA frame on stream {} has no pad length", server_.stream);
        fail(Verdict::kMalformed);
        return;
      }
      need_pad_length_ = true;
    } else {
      data_left_ = server_.payload_left;
    }
  }
  // No payload byte will come to trigger the end, and an empty DATA frame may still carry
  // END_STREAM.
  if (server_.payload_left == 0) end_server_frame();
}

void ReplyLengthCheck::end_server_frame() {
  // The type is checked as well because the same bit means ACK on SETTINGS.
  const bool ends_stream = (server_.type == kData || server_.type == kHeaders) && (server_.flags & kEndStream) != 0;
  if (ends_stream || server_.type == kRstStream) {
    streams_.erase(server_.stream);
    reset_.erase(server_.stream);
  }
  server_ = FrameWalker{};
}

void ReplyLengthCheck::read_message_bytes(std::span<const std::byte> data) {
  // The reset dropped the position within the message, so these bytes would otherwise be taken for
  // a new prefix.
  if (reset_.contains(server_.stream)) return;
  auto it = streams_.find(server_.stream);
  if (it == streams_.end()) {
    if (streams_.size() >= kMaxStreams) {
      fail(Verdict::kTooManyStreams);
      return;
    }
    it = streams_.emplace(server_.stream, Message{}).first;
  }
  Message& m = it->second;
  while (!data.empty()) {
    if (m.body_left > 0) {
      const std::size_t n = std::min<std::uint64_t>(m.body_left, data.size());
      data = data.subspan(n);
      m.body_left -= n;
      continue;
    }
    m.prefix_have += take(data, m.prefix.data(), m.prefix_have, 5);
    // The data has run out inside the prefix; the next DATA frame of this stream completes it.
    if (m.prefix_have < 5) continue;
    m.prefix_have = 0;
    // Byte 0 is the compression flag and does not affect the length. A length of 0 leaves no body,
    // so the next byte starts another prefix.
    m.body_left = big_endian(m.prefix.data() + 1, 4);
    // A length equal to the limit passes. On failure the entry stays in streams_, so
    // open_messages() still counts it.
    if (m.body_left > limit_) {
      too_long_ = m.body_left;
      too_long_stream_ = server_.stream;
      fail(Verdict::kTooLong);
      return;
    }
  }
  // Between messages a stream needs no state.
  if (m.body_left == 0 && m.prefix_have == 0) streams_.erase(it);
}

void ReplyLengthCheck::client_sent(std::span<const std::byte> bytes) {
  if (client_preface_left_ > 0) {
    const std::size_t n = std::min(client_preface_left_, bytes.size());
    bytes = bytes.subspan(n);
    client_preface_left_ -= n;
  }
  while (!bytes.empty()) {
    if (!client_.in_payload()) {
      client_.header_have += take(bytes, client_.header.data(), client_.header_have, 9);
      if (!client_.in_payload()) continue;
      client_.payload_left = big_endian(client_.header.data(), 3);
      // The header alone names the stream, so the reset takes effect before its error code
      // arrives.
      if (client_.header[3] == kRstStream) client_reset(big_endian(client_.header.data() + 5, 4) & 0x7fffffffu);
    } else {
      const std::size_t n = std::min<std::size_t>(client_.payload_left, bytes.size());
      bytes = bytes.subspan(n);
      client_.payload_left -= static_cast<std::uint32_t>(n);
    }
    // Also reached straight after a header, so that a frame without payload, such as a SETTINGS
    // acknowledgement, makes way for the next one.
    if (client_.payload_left == 0) client_ = FrameWalker{};
  }
}

void ReplyLengthCheck::client_reset(std::uint32_t stream) {
  streams_.erase(stream);
  // A repeated reset must not queue the id twice, or evicting the first copy would forget it too
  // early.
  if (!reset_.insert(stream).second) return;
  reset_order_.push_back(stream);
  // The queue bounds the memory: reset 4097 evicts the oldest id.
  if (reset_order_.size() > kResetsRemembered) {
    reset_.erase(reset_order_.front());
    reset_order_.pop_front();
  }
}

std::string ReplyLengthCheck::reason() const {
  switch (verdict_) {
    case Verdict::kPass:
      return "";
    case Verdict::kTooLong:
      return fmt::format("a reply message on stream {} declares {} bytes, more than the {} bytes this channel takes",
                         too_long_stream_, too_long_, limit_);
    case Verdict::kMalformed:
      return fmt::format("malformed HTTP/2 from the server: {}", malformed_);
    case Verdict::kTooManyStreams:
      return fmt::format("more than {} replies at once are inside a message", kMaxStreams);
  }
  return "";
}

}  // namespace nimbra::proto
