// IoCtx: one vectored read or write on its way through a ring thread.
//
// Ownership: the request owns its iovec array, so the array the kernel reads
// stays valid until the request is completed; the buffers the iovecs point to
// belong to the caller, who must keep them alive until the reply arrives.
// `reply` is called at most once, on the ring thread, after the kernel is done
// with the buffers. A request destroyed unanswered (dropped from the queue of
// a ring thread that has ended) destroys its callback unanswered, which a
// one-shot reply sender turns into a closed channel.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/src/backing/uring_error.h"

namespace nimbra::core::backing {

enum class IoOp : std::uint8_t { kRead, kWrite };

constexpr std::string_view op_name(IoOp op) {
  switch (op) {
    case IoOp::kRead: return "readv";
    case IoOp::kWrite: return "writev";
  }
  return "readv";
}

// Must not block: it runs on a ring thread.
using IoCallback = std::move_only_function<void(IoResult)>;

struct IoCtx {
  IoOp op = IoOp::kRead;
  int fd = -1;
  std::uint64_t offset = 0;
  std::vector<iovec> iovecs;
  IoCallback reply;

  // Hands `result` to the caller (once; later calls do nothing).
  void answer(IoResult result);
};

}  // namespace nimbra::core::backing
