#include "common/src/block/block_key.h"

#include <fmt/format.h>

namespace nimbra::common {

std::string quoted_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_string(const BlockKey& key) {
  return fmt::format("BlockKey {{ namespace: {}, hash: [{}] }}", quoted_escaped(key.namespace_),
                     fmt::join(key.hash, ", "));
}

}  // namespace nimbra::common

std::size_t std::hash<nimbra::common::BlockKey>::operator()(
    const nimbra::common::BlockKey& key) const noexcept {
  const std::size_t ns = std::hash<std::string_view>{}(key.namespace_);
  const std::size_t bytes = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.hash.data()), key.hash.size()));
  // Order-sensitive combination (boost::hash_combine's constant).
  return ns ^ (bytes + 0x9e3779b97f4a7c15ULL + (ns << 6) + (ns >> 2));
}
