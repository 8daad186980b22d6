// BlockKey: the identity of one KV block everywhere in the server.
//
// A plain value type: `namespace_` is the namespace of the instance that saved
// the block (the field is spelled with a trailing underscore because
// `namespace` is a keyword), `hash` the client's block hash exactly as it
// arrived, never parsed or re-hashed. Two keys are equal when both fields are
// equal; std::hash covers both fields, namespace first. Empty fields are valid.
//
// Formatting: fmt "{}" (and "{:?}") give the debug form
//   BlockKey { namespace: "ns", hash: [1, 2, 255] }
// with the namespace quoted, escaped and clipped (client_text.h). Both fields
// are the client's: a hash longer than kHashBytesShown bytes is shown by its
// first bytes and its length, "hash: [1, 2, …] (262144 bytes)".
//
// Thread safety: a value type; const access from many threads is safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace nimbra::common {

struct BlockKey {
  std::string namespace_;
  std::vector<std::uint8_t> hash;

  friend bool operator==(const BlockKey&, const BlockKey&) = default;
};

// The hash bytes the debug form shows.
inline constexpr std::size_t kHashBytesShown = 32;

// The debug form described above.
std::string debug_string(const BlockKey& key);

// `text` as a quoted string literal: " and \ escaped, control characters as
// control_escape() writes them (\t \r \n \0 by name, the others as \u{hex}).
// Bytes of multi-byte characters pass through unchanged.
std::string quoted_escaped(std::string_view text);

}  // namespace nimbra::common

template <>
struct std::hash<nimbra::common::BlockKey> {
  std::size_t operator()(const nimbra::common::BlockKey& key) const noexcept;
};

template <>
struct fmt::formatter<nimbra::common::BlockKey> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for BlockKey");
    return it;
  }
  template <class FormatContext>
  auto format(const nimbra::common::BlockKey& key, FormatContext& ctx) const {
    const std::string text = nimbra::common::debug_string(key);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
