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
// clip() returns the same as a string. A list in a log line goes through
// clipped_list(): its first few entries, each clipped, and how many were left
// out. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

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

// How many entries of a list a log line shows.
inline constexpr std::size_t kListEntriesShown = 8;

// `text` as a quoted literal (quoted_escaped() in block_key.h) of the part
// that its echo keeps, followed by the marker when that is not all of it.
std::string quoted_clip(std::string_view text, std::size_t limit = kClientTextLimit);

// A list in a log line, "[a, b, … (N more)]": the first `shown` entries of
// `items`, each as `project` makes it (texts quoted and clipped, other values
// as fmt writes them), then how many were left out. Costs the entries shown,
// whatever the list's size.
template <class Range, class Projection = std::identity>
std::string clipped_list(const Range& items, std::size_t shown = kListEntriesShown, Projection project = {}) {
  std::string out = "[";
  std::size_t written = 0;
  for (const auto& item : items) {
    if (written == shown) break;
    if (written > 0) out += ", ";
    const auto& value = std::invoke(project, item);
    if constexpr (std::is_convertible_v<decltype(value), std::string_view>) {
      out += quoted_clip(value);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", value);
    }
    ++written;
  }
  const auto total = static_cast<std::size_t>(std::size(items));
  if (total > written) fmt::format_to(std::back_inserter(out), ", … ({} more)", total - written);
  out += ']';
  return out;
}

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
