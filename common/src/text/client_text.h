// Bounded echoes of text that a client, a peer or the MetaServer chose:
// instance ids, layer names, namespaces, client versions, requester ids, node
// names, peers' status messages and the error texts that repeat them.
//
// The server repeats such text in gRPC status messages and in log lines. A
// status message travels as an HTTP/2 header, and a client refuses headers
// beyond its metadata limit (8 KiB by default) by breaking the connection, so
// the echo of a megabyte-long id would end every call and Session stream on
// that channel; in a log, a megabyte-long id makes a megabyte-long line and a
// newline in it starts a line the server never wrote. Every echo of such text
// therefore goes through clipped():
//   - each control character (below 0x20, and DEL) is written as an escape:
//     \t \r \n \0 by name, the others as \u{hex} ("\u{1b}"), as
//     quoted_escaped() writes them; every other byte, those of multi-byte
//     UTF-8 characters among them, stands for itself. The echo holds no
//     control character, so escaping it again changes nothing;
//   - an echo of at most `limit` bytes (kClientTextLimit unless given) is used
//     whole; otherwise the text is cut where its escaped form would pass
//     `limit` bytes, moved back to a UTF-8 character boundary, and followed by
//     the marker "…(truncated, N bytes)" with N the text's full length.
//
//   fmt::format("instance {} not found", clipped(instance_id))
//
// clip() returns the same as a string. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nimbra::common {

// The bound of one echoed field.
inline constexpr std::size_t kClientTextLimit = 256;
// The bound of a message that a lower layer built around client text (the
// CUDA registry's refusals).
inline constexpr std::size_t kClientMessageLimit = 1024;
// The bound of a whole gRPC status message, whatever built it. Percent-encoded
// on the wire, it takes at most three times as many bytes: about 6 KiB, below
// the clients' 8 KiB metadata limit together with the other headers.
inline constexpr std::size_t kStatusMessageLimit = 2048;
// The bound of an echoed list of fields in a log line (a debug line's layer
// names).
inline constexpr std::size_t kClientListLimit = 16 * 1024;

// A view of `text` that formats as its bounded echo. Holds no copy: the text
// must outlive the formatting.
struct ClippedText {
  std::string_view text;
  std::size_t limit = kClientTextLimit;
};

inline ClippedText clipped(std::string_view text, std::size_t limit = kClientTextLimit) {
  return ClippedText{text, limit};
}

// Whether `byte` is echoed as an escape: an ASCII control character or DEL.
constexpr bool is_control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// The escape of control byte `byte` described above (at most six bytes).
std::string control_escape(unsigned char byte);

// The length of the prefix of `text` that its echo keeps under `limit`: all of
// it when its escaped form fits in `limit` bytes, otherwise the longest prefix
// whose escaped form does, moved back (by at most three bytes) so that no
// UTF-8 sequence is split.
std::size_t clip_point(std::string_view text, std::size_t limit);

std::string clip(std::string_view text, std::size_t limit = kClientTextLimit);

// Whether the echo of `text` under `limit` is `text` itself.
bool echoes_unchanged(std::string_view text, std::size_t limit);

}  // namespace nimbra::common

template <>
struct fmt::formatter<nimbra::common::ClippedText> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const nimbra::common::ClippedText& value, FormatContext& ctx) const {
    if (nimbra::common::echoes_unchanged(value.text, value.limit)) {
      return fmt::formatter<std::string_view>::format(value.text, ctx);
    }
    const std::string echo = nimbra::common::clip(value.text, value.limit);
    return fmt::formatter<std::string_view>::format(echo, ctx);
  }
};
