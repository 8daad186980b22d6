#include "core/src/backing/ssd_prefetch_read.h"

#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/error/fatal.h"
#include "common/src/logging/logging.h"
#include "common/src/runtime/oneshot.h"
#include "core/src/seal_offload/reconstruct.h"

namespace nimbra::core::backing {

namespace {

constexpr std::string_view kLogTarget = "nimbra_core::backing::ssd_cache";

// Each slot's segments, back to back from the slot's region, in slot order.
std::vector<iovec> buffers_of(const PrefetchTask& task) {
  std::vector<iovec> out;
  const auto& slots = task.request.entry.slots;
  const std::size_t pairs = std::min(slots.size(), task.slot_allocs.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const SlotAlloc& region = task.slot_allocs[i];
    if (!region.allocation) continue;
    std::byte* cursor = region.allocation->ptr() + region.offset;
    for (const std::uint64_t len : slots[i].segment_sizes) {
      out.push_back(iovec{cursor, len});
      cursor += len;
    }
  }
  return out;
}

// Rebuilds the block over the task's regions; null if a region does not
// hold its slot (a broken invariant, already reported on standard error).
SealedBlockRef rebuild(PrefetchTask& task) {
  std::vector<seal_offload::SlotRegion> regions;
  regions.reserve(task.slot_allocs.size());
  for (SlotAlloc& a : task.slot_allocs) regions.push_back({std::move(a.allocation), a.offset});
  task.slot_allocs.clear();
  try {
    std::vector<RawBlockRef> slots = seal_offload::reconstruct_raw_blocks(task.request.entry.slots, std::move(regions));
    return std::make_shared<const SealedBlock>(std::vector<std::int32_t>{}, std::move(slots));
  } catch (const common::InternalFault&) {
    return nullptr;
  }
}

// One read's state, shared by the caller and the engine's reply callback.
// Whoever lets go last reports the outcome if none was reported yet: a
// request the engine dropped unanswered.
class ReadState {
 public:
  ReadState(PrefetchTask task, std::move_only_function<void(PrefetchOutcome)> done)
      : task_(std::move(task)), done_(std::move(done)), start_(std::chrono::steady_clock::now()) {}
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;
  ~ReadState() {
    if (done_) {
      NIMBRA_WARN("SSD prefetch: read channel closed");
      report(nullptr);
    }
  }

  const PrefetchTask& task() const { return task_; }

  void refused(const IoError& error) {
    NIMBRA_WARN("SSD prefetch: failed to submit read: {}", error.display_text());
    report(nullptr);
  }

  void finished(const IoResult& result) {
    if (!result) {
      NIMBRA_WARN("SSD prefetch: read error: {}", result.error().display_text());
      report(nullptr);
      return;
    }
    const std::uint64_t size = task_.request.entry.size;
    if (*result != size) {
      NIMBRA_WARN("SSD prefetch: short read {} of {} bytes", *result, size);
      report(nullptr);
      return;
    }
    report(rebuild(task_));
  }

 private:
  void report(SealedBlockRef block) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Without a block the regions are released here: the kernel is done
    // with them.
    task_.slot_allocs.clear();
    const std::uint64_t bytes = task_.request.entry.size;
    done(PrefetchOutcome{std::move(task_.request), std::move(task_.ctx), std::move(block), seconds, bytes});
  }

  PrefetchTask task_;
  std::move_only_function<void(PrefetchOutcome)> done_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

void start_prefetch(PrefetchTask task, const UringIoEngine& io, std::move_only_function<void(PrefetchOutcome)> done) {
  const std::vector<iovec> buffers = buffers_of(task);
  const std::uint32_t shard = task.request.entry.shard;
  const std::uint64_t file_offset = task.request.entry.file_offset;
  auto state = std::make_shared<ReadState>(std::move(task), std::move(done));
  auto submitted = io.readv_at(shard, buffers, file_offset, [state](IoResult result) { state->finished(result); });
  // A refusal destroyed the callback unanswered; `state` is still held here.
  if (!submitted) state->refused(submitted.error());
}

asio::awaitable<PrefetchOutcome> execute_prefetch(PrefetchTask task, std::shared_ptr<UringIoEngine> io) {
  auto [tx, rx] = common::rt::oneshot::channel<PrefetchOutcome>();
  start_prefetch(std::move(task), *io, [tx = std::move(tx)](PrefetchOutcome outcome) mutable {
    (void)std::move(tx).send(std::move(outcome));
  });
  std::optional<PrefetchOutcome> outcome = co_await rx.recv();
  if (!outcome) common::internal_fault("SSD prefetch read ended without an outcome");
  co_return std::move(*outcome);
}

}  // namespace nimbra::core::backing
