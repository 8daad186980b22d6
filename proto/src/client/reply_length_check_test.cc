/*
 * Drives ReplyLengthCheck with hand-built HTTP/2 bytes, without sockets or gRPC. Small helpers
 * compose frames and message prefixes, and a table of rows states the verdict, the open message
 * count and the reason expected after each exchange. Each row runs on a fresh checker, once in
 * whole pieces and once byte by byte. A second test fills the table of open streams to its bound
 * and then goes one past it.
 */
#include "proto/src/client/reply_length_check.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra::proto {
namespace {

using Verdict = ReplyLengthCheck::Verdict;
using Bytes = std::vector<std::byte>;

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8;
// Small enough to build whole messages at the limit, while a prefix alone can declare one byte
// more.
constexpr std::size_t kLimit = 100;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Filler of 0xff makes mistakes visible: read as a message prefix, it would declare 4294967295
// bytes and fail the row.
Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, std::byte{value}); }

// The length field is taken from the payload and has 24 bits, so a payload must stay below 16 MiB.
// The header is thus consistent with its payload, and malformed rows get their fault from the
// stream id, the flags or the pad byte.
Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out = {std::byte(n >> 16), std::byte(n >> 8), std::byte(n), std::byte{type}, std::byte{flags},
               std::byte(stream >> 24), std::byte(stream >> 16), std::byte(stream >> 8), std::byte(stream)};
  return out + payload;
}

// A gRPC message's 5-byte prefix declaring `length`.
Bytes prefix(std::uint32_t length) {
  // The leading zero is the compression flag, unset. A length of 101 gives 00 00 00 00 65 in hex.
  return {std::byte{0}, std::byte(length >> 24), std::byte(length >> 16), std::byte(length >> 8), std::byte(length)};
}

// The result is 5 bytes longer than `length`: message(60) has 65 bytes, which is why the
// interleaved row slices up to 65.
Bytes message(std::uint32_t length) { return prefix(length) + filled(length, 'm'); }

// Takes the bytes from `from` up to but not including `to`, which must not exceed the size.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// These are the 24 bytes client_sent() skips before it looks for frames. A row with client bytes
// must start with them, or its first frames would be swallowed as preface.
const Bytes kPreface = [] {
  const std::string p = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  Bytes out;
  for (const char c : p) out.push_back(std::byte(c));
  return out;
}();

// The three byte strings are fed in the order of their fields, which lets a row place a client
// reset between two parts of the server's stream.
struct Row {
  const char* name;
  Bytes server;
  Bytes client;        // sent after the server's bytes
  Bytes server_after;  // sent after the client's
  Verdict verdict;
  std::size_t open_messages;
  std::string reason;
};

// Fed whole and then one byte at a time, every row must give the same.
TEST(ReplyLengthCheck, FindsTheFirstMessageOverTheLimitAtItsPrefix) {
  // In the row on padding, the payload is 1 + 10 + 10 = 21 bytes: the pad length, message(5) with
  // its prefix, and the padding. After the pad length 20 are left, and 20 - 10 = 10 are read as
  // message bytes. Rows ending in kTooLong expect one open message because the refused stream
  // keeps its entry; the malformed rows expect none because they fail before any message byte is
  // read.
  const std::vector<Row> rows = {
      {"a message at the limit", frame(kData, 0, 1, message(kLimit)), {}, {}, Verdict::kPass, 0, ""},
      {"an empty message", frame(kData, 0, 1, prefix(0)), {}, {}, Verdict::kPass, 0, ""},
      {"one byte over, refused at its prefix", frame(kData, 0, 1, prefix(kLimit + 1)), {}, {}, Verdict::kTooLong, 1,
       "a reply message on stream 1 declares 101 bytes, more than the 100 bytes this channel takes"},
      {"a 4 GiB declaration", frame(kData, 0, 7, prefix(0xffffffffu)), {}, {}, Verdict::kTooLong, 1,
       "a reply message on stream 7 declares 4294967295 bytes, more than the 100 bytes this channel takes"},
      {"a prefix split over two frames",
       frame(kData, 0, 3, slice(prefix(kLimit + 1), 0, 2)) + frame(kData, 0, 3, slice(prefix(kLimit + 1), 2, 5)),
       {}, {}, Verdict::kTooLong, 1,
       "a reply message on stream 3 declares 101 bytes, more than the 100 bytes this channel takes"},
      {"a second message of a frame", frame(kData, 0, 1, message(3) + prefix(kLimit + 1)), {}, {}, Verdict::kTooLong, 1,
       "a reply message on stream 1 declares 101 bytes, more than the 100 bytes this channel takes"},
      {"messages of two streams interleaved",
       frame(kData, 0, 1, slice(message(60), 0, 30)) + frame(kData, 0, 3, message(kLimit)) +
           frame(kData, 0, 1, slice(message(60), 30, 65)),
       {}, {}, Verdict::kPass, 0, ""},
      {"padding is not read as a message",
       frame(kData, kPadded, 1, Bytes{std::byte{10}} + message(5) + filled(10, 0xff)), {}, {}, Verdict::kPass, 0, ""},
      {"other frames are stepped over",
       frame(kHeaders, kEndHeaders, 1, filled(20, 0xff)) + frame(kSettings, 0, 0, filled(12, 0xff)) +
           frame(kData, 0, 1, message(10)),
       {}, {}, Verdict::kPass, 0, ""},
      {"a message open until the stream ends", frame(kData, 0, 1, slice(message(50), 0, 20)), {}, {}, Verdict::kPass, 1,
       ""},
      {"trailers end the stream",
       frame(kData, 0, 1, slice(message(50), 0, 20)) + frame(kHeaders, kEndHeaders | kEndStream, 1, filled(3, 1)),
       {}, {}, Verdict::kPass, 0, ""},
      {"END_STREAM on DATA ends the stream", frame(kData, kEndStream, 1, slice(message(50), 0, 20)), {},
       {}, Verdict::kPass, 0, ""},
      {"the server's RST_STREAM ends the stream",
       frame(kData, 0, 5, slice(message(50), 0, 20)) + frame(kRstStream, 0, 5, filled(4, 0)), {}, {}, Verdict::kPass, 0,
       ""},
      {"the client's RST_STREAM ends the stream", frame(kData, 0, 5, slice(message(50), 0, 20)),
       kPreface + frame(kSettings, 0, 0, filled(6, 0)) + frame(kRstStream, 0, 5, filled(4, 8)), {}, Verdict::kPass, 0,
       ""},
      {"what was in flight on a stream the client reset is not read",
       frame(kData, 0, 5, slice(message(50), 0, 20)), kPreface + frame(kRstStream, 0, 5, filled(4, 8)),
       frame(kData, 0, 5, filled(30, 0xff)) + frame(kData, 0, 7, message(kLimit)), Verdict::kPass, 0, ""},
      {"DATA on stream 0", frame(kData, 0, 0, message(1)), {}, {}, Verdict::kMalformed, 0,
       "malformed HTTP/2 from the server: a DATA frame on stream 0"},
      {"padding longer than its frame", frame(kData, kPadded, 9, Bytes{std::byte{5}} + filled(2, 0)), {}, {},
       Verdict::kMalformed, 0,
       "malformed HTTP/2 from the server: a DATA frame on stream 9 pads more than its length"},
      {"a padded frame with no pad length", frame(kData, kPadded, 9, {}), {}, {}, Verdict::kMalformed, 0,
       "malformed HTTP/2 from the server: a padded DATA frame on stream 9 has no pad length"},
      {"nothing passes after a refusal", frame(kData, 0, 1, prefix(kLimit + 1)) + frame(kData, 0, 3, message(1)), {},
       {}, Verdict::kTooLong, 1,
       "a reply message on stream 1 declares 101 bytes, more than the 100 bytes this channel takes"},
  };
  for (const Row& row : rows) {
    // Single bytes cut every header, prefix and padding at each possible place, so progress lost
    // between calls would show as a difference.
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(::testing::Message() << row.name << (bytewise ? ", byte by byte" : ", whole"));
      // A verdict sticks once it has failed, so no checker may be shared between passes.
      ReplyLengthCheck check(kLimit);
      const auto feed = [&](const Bytes& bytes, auto&& into) {
        if (!bytewise) return into(std::span<const std::byte>(bytes));
        for (std::size_t i = 0; i < bytes.size(); ++i) into(std::span<const std::byte>(bytes).subspan(i, 1));
      };
      // The returned verdicts can be dropped: a failure is kept and shows in verdict() at the end.
      feed(row.server, [&](std::span<const std::byte> b) { check.server_sent(b); });
      feed(row.client, [&](std::span<const std::byte> b) { check.client_sent(b); });
      feed(row.server_after, [&](std::span<const std::byte> b) { check.server_sent(b); });
      EXPECT_EQ(check.verdict(), row.verdict);
      EXPECT_EQ(check.open_messages(), row.open_messages);
      EXPECT_EQ(check.reason(), row.reason);
    }
  }
}

TEST(ReplyLengthCheck, BoundsTheStreamsInsideAMessage) {
  ReplyLengthCheck check(kLimit);
  // The ids are the odd numbers 1 to 131071, as for streams a client opens. Each prefix declares
  // 100 bytes and none follow, so every stream stays inside its message.
  for (std::uint32_t s = 0; s < ReplyLengthCheck::kMaxStreams; ++s) {
    ASSERT_EQ(check.server_sent(frame(kData, 0, 2 * s + 1, prefix(kLimit))), Verdict::kPass);
  }
  // Stream 1 then receives 10 of its 100 bytes and stays open, so no place becomes free for the
  // new stream.
  EXPECT_EQ(check.open_messages(), ReplyLengthCheck::kMaxStreams);
  // A stream already inside a message goes on; one more does not.
  EXPECT_EQ(check.server_sent(frame(kData, 0, 1, filled(10, 0))), Verdict::kPass);
  // Stream 131073 has no entry yet and is refused at its first DATA byte, before its small
  // declared length is read.
  EXPECT_EQ(check.server_sent(frame(kData, 0, 2 * ReplyLengthCheck::kMaxStreams + 1, prefix(1))),
            Verdict::kTooManyStreams);
  EXPECT_EQ(check.reason(), "more than 65536 replies at once are inside a message");
}

}  // namespace
}  // namespace nimbra::proto
