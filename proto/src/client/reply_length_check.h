// ReplyLengthCheck: reads the bytes of one plain-text HTTP/2 connection of a
// gRPC client as they pass, and finds the first reply message whose length,
// as its 5-byte gRPC prefix declares it, is over a limit. It answers at the
// prefix, before any byte of the message itself has been read, so whoever
// relays the bytes can end the connection instead of letting the client
// buffer the message (gRPC 1.51 takes a whole message in before it applies
// its own receive limit).
//
// Contract:
//  - server_sent() takes the server's bytes in order, in chunks of any size.
//    It answers kPass while they are well formed and every message is within
//    the limit; any other answer means the connection must be ended, and
//    later calls repeat it.
//  - Only DATA frames carry messages (their padding is skipped); every other
//    frame is stepped over by its length. A stream is followed only while it
//    is inside a message: its state ends with the message, with END_STREAM
//    (on DATA or HEADERS) and with RST_STREAM from either side.
//  - client_sent() takes the client's bytes in order, the 24-byte connection
//    preface first, and only looks for the client's RST_STREAM frames: a
//    cancelled call leaves no state behind, and the DATA the server had
//    already sent on it is not read (its bytes are no message prefix). The
//    last kResetsRemembered such streams are remembered.
//  - At most kMaxStreams streams may be inside a message at once; more is
//    kTooManyStreams.
//  - Memory: constant, besides a few bytes per stream inside a message.
// Thread safety: a value type; one connection's relay owns it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace nimbra::proto {

class ReplyLengthCheck {
 public:
  enum class Verdict : std::uint8_t { kPass, kTooLong, kMalformed, kTooManyStreams };

  static constexpr std::size_t kMaxStreams = 65536;
  static constexpr std::size_t kResetsRemembered = 4096;

  explicit ReplyLengthCheck(std::size_t limit) : limit_(limit) {}

  Verdict server_sent(std::span<const std::byte> bytes);
  void client_sent(std::span<const std::byte> bytes);

  Verdict verdict() const { return verdict_; }
  // Why the connection must end, for a log line ("" while kPass).
  std::string reason() const;
  // The streams currently inside a message.
  std::size_t open_messages() const { return streams_.size(); }

 private:
  // Walks HTTP/2 frames: the 9-byte header, then the payload by its length.
  struct FrameWalker {
    std::array<std::uint8_t, 9> header{};
    std::size_t header_have = 0;
    std::uint32_t payload_left = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    bool in_payload() const { return header_have == 9; }
  };
  // Where a stream is in its gRPC message: the prefix, then the body.
  struct Message {
    std::array<std::uint8_t, 5> prefix{};
    std::size_t prefix_have = 0;
    std::uint64_t body_left = 0;
  };

  void start_server_frame();
  void end_server_frame();
  void read_message_bytes(std::span<const std::byte> data);
  void client_reset(std::uint32_t stream);
  void fail(Verdict verdict) { verdict_ = verdict; }

  const std::size_t limit_;
  Verdict verdict_ = Verdict::kPass;
  std::string malformed_;       // what was malformed, for reason()
  std::uint64_t too_long_ = 0;  // the declared length over the limit
  std::uint32_t too_long_stream_ = 0;

  FrameWalker server_;
  bool need_pad_length_ = false;  // a PADDED DATA frame's first payload byte
  std::uint32_t data_left_ = 0;   // message bytes left in the DATA frame

  FrameWalker client_;
  std::size_t client_preface_left_ = 24;

  std::unordered_map<std::uint32_t, Message> streams_;
  // Streams the client reset, oldest first.
  std::unordered_set<std::uint32_t> reset_;
  std::deque<std::uint32_t> reset_order_;
};

}  // namespace nimbra::proto
