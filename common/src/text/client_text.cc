#include "common/src/text/client_text.h"

#include "common/src/block/block_key.h"

#include <algorithm>
#include <iterator>

namespace nimbra::common {
namespace {

std::size_t escaped_size(unsigned char byte) { return is_control_byte(byte) ? control_escape(byte).size() : 1; }

}  // namespace

std::string control_escape(unsigned char byte) {
  switch (byte) {
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\n': return "\\n";
    case '\0': return "\\0";
    default: return fmt::format("\\u{{{:x}}}", byte);
  }
}

std::size_t clip_point(std::string_view text, std::size_t limit) {
  std::size_t keep = 0;
  for (std::size_t width = 0; keep < text.size(); ++keep) {
    width += escaped_size(static_cast<unsigned char>(text[keep]));
    if (width > limit) break;
  }
  if (keep == text.size()) return keep;
  // text[keep] is the first byte left out; while it continues a sequence,
  // that sequence started inside the kept part: leave it out whole. A UTF-8
  // sequence has at most three continuation bytes; longer runs are not UTF-8
  // and are cut where they are.
  const std::size_t cut = keep;
  for (int step = 0; step < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++step) {
    --keep;
  }
  if ((static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) keep = cut;
  return keep;
}

bool echoes_unchanged(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return false;
  for (const char c : text) {
    if (is_control_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string quoted_clip(std::string_view text, std::size_t limit) {
  const std::size_t keep = clip_point(text, limit);
  std::string out = quoted_escaped(text.substr(0, keep));
  if (keep < text.size()) fmt::format_to(std::back_inserter(out), "…(truncated, {} bytes)", text.size());
  return out;
}

std::string clip(std::string_view text, std::size_t limit) {
  const std::size_t keep = clip_point(text, limit);
  std::string out;
  out.reserve(std::min(text.size(), limit) + 32);
  for (const char c : text.substr(0, keep)) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_control_byte(byte)) {
      out += control_escape(byte);
    } else {
      out += c;
    }
  }
  if (keep < text.size()) fmt::format_to(std::back_inserter(out), "…(truncated, {} bytes)", text.size());
  return out;
}

}  // namespace nimbra::common
