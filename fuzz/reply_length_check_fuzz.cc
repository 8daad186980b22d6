// Fuzz target: the check that reads a server's HTTP/2 bytes for reply
// messages longer than a channel takes.
//
// Input: a split byte, then the server's bytes. Checked on every input: the
// bytes fed whole, in two pieces cut at the split and one byte at a time
// give the same verdict and reason, and while they pass the same open
// streams; no more streams are open than the check allows; a verdict other
// than pass never goes back.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "proto/src/client/reply_length_check.h"

namespace {

using nimbra::proto::ReplyLengthCheck;

using nimbra::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto bytes = std::as_bytes(std::span(data + 1, size - 1));
  const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  // A small limit, so that declared lengths of every size are judged.
  constexpr std::size_t kLimit = 300;

  ReplyLengthCheck whole(kLimit);
  whole.server_sent(bytes);

  ReplyLengthCheck halves(kLimit);
  const auto first = halves.server_sent(bytes.first(split));
  halves.server_sent(bytes.subspan(split));
  check(first == ReplyLengthCheck::Verdict::kPass || halves.verdict() == first, "a verdict went back");

  ReplyLengthCheck single(kLimit);
  for (std::size_t i = 0; i < bytes.size(); ++i) single.server_sent(bytes.subspan(i, 1));

  for (const ReplyLengthCheck* other : {&halves, &single}) {
    check(other->verdict() == whole.verdict(), "the verdict depends on how the bytes were cut");
    check(other->reason() == whole.reason(), "the reason depends on how the bytes were cut");
    // Once refused, the connection ends: what stays open then is no matter.
    check(whole.verdict() != ReplyLengthCheck::Verdict::kPass || other->open_messages() == whole.open_messages(),
          "the open streams depend on how the bytes were cut");
  }
  check(whole.open_messages() <= ReplyLengthCheck::kMaxStreams, "more streams open than allowed");
  return 0;
}
