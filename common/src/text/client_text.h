// Bounded echoes of text that a client or peer chose: instance ids, layer
// names, namespaces, client versions, requester ids.
//
// The server repeats such text in gRPC status messages and in log lines. A
// status message travels as an HTTP/2 header, and a client refuses headers
// beyond its metadata limit (8 KiB by default) by breaking the connection, so
// the echo of a megabyte-long id would end every call and Session stream on
// that channel. Every echo of client text therefore goes through clipped():
// text of at most `limit` bytes (kClientTextLimit unless given) is used as it
// is; longer text is cut to its first `limit` bytes, moved back to a UTF-8
// character boundary, and followed by the marker "…(truncated, N bytes)"
// with N the full length.
//
//   fmt::format("instance {} not found", clipped(instance_id))
//
// clip() returns the same as a string. Pure; thread-safe.
#pragma once

#include <algorithm>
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

// The length of the kept prefix of `text` under `limit`: `limit` moved back
// (by at most three bytes) so that no UTF-8 sequence is split.
std::size_t clip_point(std::string_view text, std::size_t limit);

std::string clip(std::string_view text, std::size_t limit = kClientTextLimit);

}  // namespace nimbra::common

template <>
struct fmt::formatter<nimbra::common::ClippedText> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const nimbra::common::ClippedText& value, FormatContext& ctx) const {
    if (value.text.size() <= value.limit) return fmt::formatter<std::string_view>::format(value.text, ctx);
    const std::size_t keep = nimbra::common::clip_point(value.text, value.limit);
    auto out = std::copy_n(value.text.data(), keep, ctx.out());
    return fmt::format_to(out, "…(truncated, {} bytes)", value.text.size());
  }
};
