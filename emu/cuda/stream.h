// An emulated CUDA stream: one worker thread running queued work in FIFO
// order, and events recorded on streams.
//
// Work is queued by any thread and runs asynchronously on the stream's own
// thread, one item after another. A work item that fails records its failure
// in the stream's context (sticky, see context.h); from then on data-moving
// work of that context is skipped, while bookkeeping work (event completion,
// stream-ordered frees, waits) still runs so that nobody waits forever.
//
// Lifetime: shutdown() (or the destructor) lets queued work finish and joins
// the thread. Work holds references to whatever it touches.
// Thread safety: all public members may be called concurrently, except that
// shutdown() must not be called by the stream's own work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/src/cuda/cuda_types.h"
#include "common/src/sync/mutex.h"
#include "emu/cuda/context.h"

namespace nimbra::emu {

class Stream {
 public:
  // One item of work. Copies and fills are plain data (the common case, with
  // no allocation); anything else is a call.
  struct Work {
    enum class Kind : std::uint8_t { kCopy, kFill, kCall };
    Kind kind = Kind::kCall;
    std::byte* destination = nullptr;
    const std::byte* source = nullptr;
    std::uint64_t bytes = 0;
    unsigned char value = 0;
    std::move_only_function<CUresult()> call;
    bool bookkeeping = false;  // runs even after the context failed
    const char* what = "";     // names the work in the failure text (a literal)

    static Work copy(std::byte* destination, const std::byte* source, std::uint64_t bytes,
                     const char* what);
    static Work fill(std::byte* destination, unsigned char value, std::uint64_t bytes,
                     const char* what);
    static Work call_of(std::move_only_function<CUresult()> call, bool bookkeeping,
                        const char* what);
  };

  Stream(std::uint64_t id, std::shared_ptr<Context> context);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint64_t id() const { return id_; }
  const std::shared_ptr<Context>& context() const { return context_; }

  // Queues work; returns its sequence number (1, 2, ...). `keep_a` and
  // `keep_b` are held until the work has run (consecutive work on the same
  // owners shares one reference, so the stream thread and the caller do not
  // trade reference counts for every copy).
  std::uint64_t enqueue(Work work, std::shared_ptr<const void> keep_a = nullptr,
                        std::shared_ptr<const void> keep_b = nullptr);
  // Blocks until the work with sequence number `sequence` (and all before it) ran.
  void wait(std::uint64_t sequence);
  // Blocks until everything queued so far ran.
  void synchronize();
  // True when nothing queued is left to run.
  bool idle();
  // Runs what is queued, then ends the thread. Idempotent.
  void shutdown();

  // Set when the stream's handle is destroyed (alone or with its context).
  void retire() { retired_.store(true, std::memory_order_release); }
  bool retired() const { return retired_.load(std::memory_order_acquire); }

 private:
  void run();
  void hold(std::shared_ptr<const void> owner) NIMBRA_REQUIRES(mu_);

  const std::uint64_t id_;
  const std::shared_ptr<Context> context_;
  std::atomic<bool> retired_{false};

  common::Mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  // Guarded by mu_:
  std::deque<Work> queue_ NIMBRA_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const void>> held_ NIMBRA_GUARDED_BY(mu_);  // owners of what queue_ touches
  const void* recent_[2] NIMBRA_GUARDED_BY(mu_) = {nullptr, nullptr};  // owners already in held_
  std::uint64_t submitted_ NIMBRA_GUARDED_BY(mu_) = 0;
  std::uint64_t completed_ NIMBRA_GUARDED_BY(mu_) = 0;
  int waiters_ NIMBRA_GUARDED_BY(mu_) = 0;
  bool stopping_ NIMBRA_GUARDED_BY(mu_) = false;
  bool idle_thread_ NIMBRA_GUARDED_BY(mu_) = false;  // the thread is waiting for work

  std::thread thread_;  // started last, joined by shutdown()
};

// An emulated event: completes when the work queued before its latest record
// has run on the recording stream.
class Event : public std::enable_shared_from_this<Event> {
 public:
  Event(std::uint64_t id, std::shared_ptr<Context> context)
      : id_(id), context_(std::move(context)) {}

  std::uint64_t id() const { return id_; }
  const std::shared_ptr<Context>& context() const { return context_; }

  void record(Stream& stream);
  // The number of records so far; wait_for(n) blocks until record n completed.
  std::uint64_t records();
  void wait_for(std::uint64_t record);
  // True when every record so far has completed.
  bool complete();

 private:
  void mark(std::uint64_t record);

  const std::uint64_t id_;
  const std::shared_ptr<Context> context_;
  common::Mutex mu_;
  std::condition_variable cv_;
  std::uint64_t recorded_ NIMBRA_GUARDED_BY(mu_) = 0;
  std::uint64_t completed_ NIMBRA_GUARDED_BY(mu_) = 0;
  std::atomic<std::uint64_t> completed_hint_{0};  // completed_, for a spin without the lock
};

}  // namespace nimbra::emu
