#include "common/src/text/client_text.h"

namespace nimbra::common {

std::size_t clip_point(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t keep = limit;
  // text[keep] is the first byte left out; while it continues a sequence,
  // that sequence started inside the kept part: leave it out whole. A UTF-8
  // sequence has at most three continuation bytes; longer runs are not UTF-8
  // and are cut where they are.
  for (int step = 0; step < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++step) {
    --keep;
  }
  if ((static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) keep = limit;
  return keep;
}

std::string clip(std::string_view text, std::size_t limit) { return fmt::format("{}", clipped(text, limit)); }

}  // namespace nimbra::common
