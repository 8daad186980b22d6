/*
 * Drives the engine against real files in a scratch directory, from refusals at hand-off through
 * byte-exact round trips and kernel errors to failing enter calls and shutdown with a read still
 * pending. A test hands requests off either with a callback, which runs on a ring thread and
 * passes its result back through a std::promise, or through the one-shot receiver, which wait()
 * turns into a plain IoResult. To make a ring misbehave, faulty_engine() wraps the real ring of
 * thread 0 in a FaultyRing and leaves the other fifteen as they are. Callbacks capture a
 * shared_ptr token where a test must prove that the request was released.
 */
#include "core/src/backing/uring_io_engine.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"
#include "core/src/backing/ssd_files_for_test.h"
#include "core/src/backing/uring_ring.h"

namespace nimbra::core::backing {
namespace {

using testing_support::aligned_buffer;
using testing_support::AlignedBuffer;
using testing_support::direct_file;
using testing_support::ScratchDir;
using testing_support::TestFd;

// Returns null after recording the failure: EXPECT is used because gtest's ASSERT macros cannot be
// used in a function that returns a value.
std::shared_ptr<UringIoEngine> engine_over(std::vector<int> fds) {
  auto engine = UringIoEngine::new_multi(std::move(fds));
  EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().display_text());
  return engine ? *engine : nullptr;
}

// Folds the three ways a request can end into one IoResult: a refusal at hand-off, a request
// dropped unanswered, and the reply itself. The "reply channel closed" text is made up here, so a
// dropped request can be told from a kernel error.
IoResult wait(std::expected<UringIoEngine::Receiver, IoError> rx) {
  if (!rx) return std::unexpected(rx.error());
  auto result = rx->recv_blocking();
  if (!result) return std::unexpected(IoError::other("reply channel closed"));
  return std::move(*result);
}

// Cuts one buffer into back-to-back segments: {512, 7680, 4096} yields segments at 0, 512 and
// 8192, ending at 12288. Nothing checks the sum against the buffer, so the lengths must fit it.
// Callers may pass the returned vector as a temporary, since IoCtx holds its own iovec array.
std::vector<iovec> split(std::byte* base, std::initializer_list<std::size_t> lens) {
  std::vector<iovec> out;
  for (std::size_t len : lens) {
    out.push_back(iovec{base, len});
    base += len;
  }
  return out;
}

// Linux lists each thread of the process under /proc/self/task, with its name in comm. Names are
// limited to 15 characters, which "nimbra-uring-15" just fills. A thread that ends during the walk
// leaves an unreadable comm, hence an empty name that is not counted.
int count_threads_named(const std::string& prefix) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

TEST(UringIoEngine, RefusesEmptyFileList) {
  auto engine = UringIoEngine::new_multi({});
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().display_text(), "at least one fd is required");
  EXPECT_EQ(engine.error().kind(), IoError::Kind::kInvalidInput);
}

TEST(UringIoEngine, RefusesMisalignedOrInvalidRequestsBeforeQueueing) {
  ScratchDir dir;
  std::vector<TestFd> files;
  // Three files make 3 the lowest invalid file number.
  for (int i = 0; i < 3; ++i) files.push_back(direct_file(dir / fmt::format("f{}", i), 8192));
  auto engine = engine_over({files[0].get(), files[1].get(), files[2].get()});
  AlignedBuffer buf = aligned_buffer(8192);
  std::byte* b = buf.get();

  // Each text pins down the check that fired and the value it names: 513 prints as 0x201 and 100
  // as 0x64. In the two-segment case the address b + 1 and the length 100 are both wrong, and the
  // address must be the one reported.
  struct Case {
    IoOp op;
    std::vector<iovec> iovecs;
    std::uint64_t offset;
    std::uint32_t file;
    std::string text;
  } cases[] = {
      {IoOp::kRead, {}, 0, 0, "readv requires at least one iovec"},
      {IoOp::kWrite, {}, 0, 0, "writev requires at least one iovec"},
      {IoOp::kRead, {{b, 512}}, 513, 0, "O_DIRECT offset 0x201 is not 512-byte aligned"},
      {IoOp::kWrite, {{b, 100}}, 0, 0, "O_DIRECT iovec length 0x64 is not 512-byte aligned"},
      {IoOp::kWrite, {{b, 512}, {b + 1, 100}}, 0, 0,
       fmt::format("O_DIRECT buffer address {:#x} is not 512-byte aligned", reinterpret_cast<std::uintptr_t>(b + 1))},
      {IoOp::kRead, {{b, 512}}, 0, 3, "invalid SSD shard id 3"},
      // Alignment is checked before the file number.
      {IoOp::kRead, {{b, 512}}, 100, 7, "O_DIRECT offset 0x64 is not 512-byte aligned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The callback holds the second reference, so a count of 1 afterwards proves that it was
    // destroyed and not merely left uncalled.
    auto token = std::make_shared<int>(0);
    bool called = false;
    IoCallback reply = [token, &called](IoResult) { called = true; };
    auto submitted = c.op == IoOp::kRead ? engine->readv_at(c.file, c.iovecs, c.offset, std::move(reply))
                                         : engine->writev_at(c.file, c.iovecs, c.offset, std::move(reply));
    ASSERT_FALSE(submitted.has_value()) << c.text;
    EXPECT_EQ(submitted.error().display_text(), c.text);
    EXPECT_EQ(submitted.error().kind(), IoError::Kind::kInvalidInput);
    EXPECT_FALSE(called);
    EXPECT_EQ(token.use_count(), 1) << "refused request released its reply";
  }
}

TEST(UringIoEngine, WritesThenReadsBackByteExactAcrossTwentyFiles) {
  ScratchDir dir;
  constexpr std::uint64_t kFileSize = 64 * 1024;
  std::vector<TestFd> files;
  std::vector<int> fds;
  // With sixteen threads, files 16 to 19 land on threads 0 to 3 again, so those rings serve two
  // files each.
  for (int i = 0; i < 20; ++i) {
    files.push_back(direct_file(dir / fmt::format("shard-{}", i), kFileSize));
    fds.push_back(files.back().get());
  }
  auto engine = engine_over(fds);
  ASSERT_TRUE(engine);
  // Counts by prefix over the whole process, so an engine still alive from elsewhere would break
  // the exact 16.
  EXPECT_EQ(count_threads_named("nimbra-uring-"), 16);

  // File i gets a 3-segment block (K, V and one more) at a file-specific offset.
  constexpr std::size_t kBlock = 3 * 4096;
  // Keeps the source blocks alive while the writes are in flight, and for the comparison at the
  // end.
  std::vector<AlignedBuffer> written;
  std::vector<UringIoEngine::Receiver> pending;
  for (std::uint32_t f = 0; f < 20; ++f) {
    written.push_back(aligned_buffer(kBlock, static_cast<std::uint8_t>(f)));
    // The offsets cycle through 0, 8192, 16384 and 24576. The furthest block ends at 24576 + 12288
    // = 36864, inside the 65536-byte file.
    auto rx = engine->writev_at_async(f, split(written.back().get(), {4096, 4096, 4096}), (f % 4) * 8192);
    ASSERT_TRUE(rx.has_value()) << rx.error().display_text();
    pending.push_back(std::move(*rx));
  }
  // Waiting in file order is fine whatever order the writes complete in, because every receiver
  // carries its own result.
  for (auto& rx : pending) {
    auto r = rx.recv_blocking();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().display_text();
    EXPECT_EQ(**r, kBlock);
  }
  for (std::uint32_t f = 0; f < 20; ++f) {
    AlignedBuffer back = aligned_buffer(kBlock, 0xEE);
    // Read with a different split than the write used.
    IoResult r = wait(engine->readv_at_async(f, split(back.get(), {512, 8192 - 512, 4096}), (f % 4) * 8192));
    ASSERT_TRUE(r.has_value()) << r.error().display_text();
    EXPECT_EQ(*r, kBlock);
    EXPECT_EQ(std::memcmp(back.get(), written[f].get(), kBlock), 0) << "file " << f;
  }
}

TEST(UringIoEngine, RingThreadsBlockAsynchronousSignalsAndCarryTheirNames) {
  ScratchDir dir;
  TestFd file = direct_file(dir / "f", 4096);
  auto engine = engine_over({file.get()});
  AlignedBuffer buf = aligned_buffer(4096);
  std::promise<std::pair<std::string, std::vector<int>>> seen;
  iovec v{buf.get(), 4096};
  // The reply runs on the ring thread, so the name and the signal mask read inside it are that
  // thread's own.
  auto submitted = engine->readv_at(0, {&v, 1}, 0, [&seen](IoResult) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    sigset_t mask;
    // With a null new set the call changes nothing and only reports the current mask; SIG_SETMASK
    // is ignored.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    std::vector<int> blocked;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD}) blocked.push_back(sigismember(&mask, sig));
    seen.set_value({name, blocked});
  });
  ASSERT_TRUE(submitted.has_value());
  auto [name, blocked] = seen.get_future().get();
  EXPECT_EQ(name, "nimbra-uring-0");
  EXPECT_EQ(blocked, (std::vector<int>{1, 1, 1, 1, 1, 1}));
}

// Kernel-side failures come back as answers; the ring thread keeps serving and
// every request (with its reply) is released.
TEST(UringIoEngine, KernelErrorsAreAnsweredAndTheThreadGoesOn) {
  ScratchDir dir;
  TestFd good = direct_file(dir / "good", 8192);
  TestFd read_only = direct_file(dir / "ro", 8192, O_RDONLY);
  // The engine starts even with descriptor -1; the error appears per request, when the kernel
  // rejects it.
  auto engine = engine_over({good.get(), read_only.get(), -1});
  AlignedBuffer buf = aligned_buffer(4096);
  std::vector<iovec> one = split(buf.get(), {4096});

  // Writing through a read-only descriptor gives EBADF (9), just as descriptor -1 does. A read at
  // 16384 in an 8192-byte file is a success of 0 bytes. The last row reads file 1, whose write
  // failed in the first row, so thread 1 must have survived that error.
  struct Case {
    IoOp op;
    std::uint32_t file;
    std::uint64_t offset;
    std::string expect;  // error text, or "bytes=N"
  } cases[] = {
      {IoOp::kWrite, 1, 0, "Bad file descriptor (os error 9)"},
      {IoOp::kRead, 2, 0, "Bad file descriptor (os error 9)"},
      {IoOp::kWrite, 2, 0, "Bad file descriptor (os error 9)"},
      {IoOp::kRead, 0, 16384, "bytes=0"},  // past the end: reported as it is
      {IoOp::kWrite, 0, 4096, "bytes=4096"},
      {IoOp::kRead, 1, 0, "bytes=4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    auto token = std::make_shared<int>(0);
    std::promise<IoResult> done;
    IoCallback reply = [token, &done](IoResult r) { done.set_value(std::move(r)); };
    auto submitted = c.op == IoOp::kRead ? engine->readv_at(c.file, one, c.offset, std::move(reply))
                                         : engine->writev_at(c.file, one, c.offset, std::move(reply));
    ASSERT_TRUE(submitted.has_value());
    IoResult r = done.get_future().get();
    const std::string got = r ? fmt::format("bytes={}", *r) : r.error().display_text();
    EXPECT_EQ(got, c.expect);
    if (!r) {
      EXPECT_EQ(r.error().kind(), IoError::Kind::kOs);
    }
    // The ring thread drops the request right after answering.
    for (int spins = 0; token.use_count() > 1 && spins < 1000000; ++spins) std::this_thread::yield();
    EXPECT_EQ(token.use_count(), 1) << c.expect;
  }
}

// A ring whose enter call fails as the plan says, forwarding to a real ring.
struct FaultPlan {
  int fail_calls = 0;          // the first N submit_and_wait calls fail...
  int err = EINTR;             // ...with this errno
  bool submit_first = false;   // hand the entries to the kernel before failing
};

// Only submit_and_wait is altered; the other calls pass through, with peek_batch also counting
// what it returns. calls_ needs no lock because a single ring thread drives the ring.
class FaultyRing final : public UringRing {
 public:
  FaultyRing(std::unique_ptr<UringRing> inner, FaultPlan plan) : inner_(std::move(inner)), plan_(plan) {}
  io_uring_sqe* get_sqe() override { return inner_->get_sqe(); }
  int submit_and_wait(unsigned wait_nr) override {
    // With fail_calls = 3 the calls numbered 0, 1 and 2 fail and the fourth reaches the real ring.
    if (calls_++ < plan_.fail_calls) {
      // Waiting for 0 completions hands the entries over without blocking. The caller then sees an
      // error although the kernel has the request and will still post a completion for it.
      if (plan_.submit_first) (void)inner_->submit_and_wait(0);
      return -plan_.err;
    }
    return inner_->submit_and_wait(wait_nr);
  }
  int wait_cqe() override { return inner_->wait_cqe(); }
  unsigned peek_batch(std::span<io_uring_cqe*> out) override {
    const unsigned n = inner_->peek_batch(out);
    reaped += n;
    return n;
  }
  void cq_advance(unsigned n) override { inner_->cq_advance(n); }
  unsigned sq_ready() override { return inner_->sq_ready(); }

  std::atomic<unsigned> reaped{0};  // completions seen by the ring thread

 private:
  std::unique_ptr<UringRing> inner_;
  FaultPlan plan_;
  int calls_ = 0;
};

// Engine whose thread 0 runs on a FaultyRing; `*faulty` points at it.
std::shared_ptr<UringIoEngine> faulty_engine(std::vector<int> fds, FaultPlan plan, FaultyRing** faulty) {
  auto engine = UringIoEngine::new_multi(
      std::move(fds), [&](unsigned index, unsigned entries) -> std::expected<std::unique_ptr<UringRing>, IoError> {
        auto ring = LiburingRing::create(entries);
        if (!ring) return std::unexpected(ring.error());
        // Threads 1 to 15 get the real ring, so a fault stays confined to files whose number is a
        // multiple of 16.
        if (index != 0) return std::unique_ptr<UringRing>(std::move(*ring));
        auto wrapped = std::make_unique<FaultyRing>(std::move(*ring), plan);
        *faulty = wrapped.get();
        return std::unique_ptr<UringRing>(std::move(wrapped));
      });
  EXPECT_TRUE(engine.has_value());
  return engine ? *engine : nullptr;
}

class TransientEnterError : public ::testing::TestWithParam<int> {};

TEST_P(TransientEnterError, IsRetriedAndTheRequestCompletes) {
  ScratchDir dir;
  TestFd file = direct_file(dir / "f", 8192);
  FaultyRing* faulty = nullptr;
  // submit_first stays false, so failed calls leave the entries unsubmitted and the request can
  // complete only if the thread tries again.
  auto engine = faulty_engine({file.get()}, FaultPlan{.fail_calls = 3, .err = GetParam()}, &faulty);
  ASSERT_TRUE(engine);
  AlignedBuffer data = aligned_buffer(4096, 5);
  IoResult w = wait(engine->writev_at_async(0, split(data.get(), {4096}), 4096));
  ASSERT_TRUE(w.has_value()) << w.error().display_text();
  EXPECT_EQ(*w, 4096u);
  AlignedBuffer back = aligned_buffer(4096, 9);
  IoResult r = wait(engine->readv_at_async(0, split(back.get(), {4096}), 4096));
  ASSERT_TRUE(r.has_value()) << r.error().display_text();
  EXPECT_EQ(std::memcmp(back.get(), data.get(), 4096), 0);
}

INSTANTIATE_TEST_SUITE_P(EintrEagainEbusy, TransientEnterError, ::testing::Values(EINTR, EAGAIN, EBUSY));

// The parameter says whether the kernel received the entry before the enter call reported its
// failure.
class FatalEnterError : public ::testing::TestWithParam<bool> {};

// A hard enter failure ends the ring thread; its request is answered with the
// failure only once the kernel is done with it, and later hand-offs fail.
TEST_P(FatalEnterError, AnswersAfterTheKernelIsDoneAndEndsTheThread) {
  const bool kernel_took_it = GetParam();
  testing_support::ScratchDir dir;
  TestFd file = direct_file(dir / "f", 8192);
  FaultyRing* faulty = nullptr;
  auto engine = faulty_engine({file.get()},
                              FaultPlan{.fail_calls = 1, .err = EINVAL, .submit_first = kernel_took_it}, &faulty);
  ASSERT_TRUE(engine);
  common::testing_support::LogCapture log;
  AlignedBuffer data = aligned_buffer(4096, 3);
  auto token = std::make_shared<int>(0);
  std::promise<std::pair<IoResult, unsigned>> done;
  iovec v{data.get(), 4096};
  // The reaped count is sampled inside the reply, on the ring thread. Read later from the test
  // thread, it could include completions reaped after the answer and would prove nothing about the
  // order.
  ASSERT_TRUE(engine->writev_at(0, {&v, 1}, 0, [&, token](IoResult r) {
    done.set_value({std::move(r), faulty->reaped.load()});
  }).has_value());
  auto [result, reaped_at_answer] = done.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display_text(), "io_uring submit failed: Invalid argument (os error 22)");
  EXPECT_EQ(result.error().kind(), IoError::Kind::kOther);
  // A count of 1 means the completion was collected before the answer, so the kernel had finished
  // with the buffer. With 0 the entry never left the ring and there was nothing to wait for.
  EXPECT_EQ(reaped_at_answer, kernel_took_it ? 1u : 0u);

  // The answer comes before the thread has closed its queue; its exit signal
  // says when hand-offs to it fail.
  engine->wait_thread_exited(0);
  EXPECT_FALSE(engine->thread_exited(1));
  auto later = engine->writev_at(0, {&v, 1}, 0, [](IoResult) {});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().display_text(), "io_uring writev send failed: channel closed");
  EXPECT_EQ(later.error().kind(), IoError::Kind::kBrokenPipe);
  // Other threads are unaffected.
  engine.reset();
  // Joining the threads rules out a callback still being torn down, so the count can be checked
  // without spinning.
  EXPECT_EQ(token.use_count(), 1);
  const std::string text = log.text();
  EXPECT_EQ(common::testing_support::count_of(text, "io_uring submit_and_wait failed: Invalid argument (os error 22), shutting down"), 1);

  // The kernel wrote the block exactly when it had taken the entry.
  AlignedBuffer back = aligned_buffer(4096);
  // A fresh descriptor without O_DIRECT checks the file's contents independently of the engine.
  TestFd plain(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::pread(plain.get(), back.get(), 4096, 0), 4096);
  EXPECT_EQ(std::memcmp(back.get(), data.get(), 4096) == 0, kernel_took_it);
}

INSTANTIATE_TEST_SUITE_P(KernelTookEntryOrNot, FatalEnterError, ::testing::Bool());

// A request that never completes by itself (a read of an empty pipe) holds
// neither later requests of its thread nor the engine's destruction: the
// thread is woken for new work, and at shutdown it cancels, reaps and answers.
TEST(UringIoEngine, ShutdownCancelsAndReapsOutstandingRequests) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // The write end has to stay open: once it closed, the pipe read would see end of file and
  // complete by itself.
  TestFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  ScratchDir dir;
  TestFd file = direct_file(dir / "f", 8192);
  // Seventeen entries make file number 16 valid, and 16 mod 16 = 0 puts it on the ring that holds
  // the pipe read.
  std::vector<int> fds(17, file.get());
  fds[0] = read_end.get();  // files 0 and 16 share thread 0
  auto engine = engine_over(fds);
  common::testing_support::LogCapture log;
  AlignedBuffer buf = aligned_buffer(4096);
  auto stuck = engine->readv_at_async(0, split(buf.get(), {4096}), 0);
  ASSERT_TRUE(stuck.has_value());

  AlignedBuffer data = aligned_buffer(4096, 1);
  IoResult w = wait(engine->writev_at_async(16, split(data.get(), {4096}), 0));
  ASSERT_TRUE(w.has_value()) << w.error().display_text();
  EXPECT_EQ(*w, 4096u);
  // The write has finished while the earlier read on the same ring is still pending, so completion
  // does not follow hand-off order.
  EXPECT_FALSE(stuck->try_recv().has_value());

  engine.reset();  // returns only after all sixteen threads ended
  // try_recv does not wait, so the answer must already be there once the destructor has returned.
  auto answer = stuck->try_recv();
  ASSERT_TRUE(answer.has_value()) << "answered before the engine was gone";
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().display_text(), "Operation canceled (os error 125)");
  // The fifteen idle threads saw their queues close: a planned stop, which
  // warns about nothing.
  const std::string warnings = log.text();
  EXPECT_EQ(common::testing_support::count_of(warnings, " WARN "), 0) << warnings;
}

}  // namespace
}  // namespace nimbra::core::backing
