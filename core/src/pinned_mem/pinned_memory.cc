/*
 * Creates and releases pinned host memory that the GPU can address, either by mapping pages and
 * registering them with CUDA or by asking CUDA for the memory. CudaPinnedMemorySource picks the
 * way from the requested kind and turns a typed error into text. The mapping way rounds the size
 * for huge pages, touches the pages on the wanted NUMA node, registers the range and then looks up
 * its device address, in that order. The destructor takes the matching way back, chosen by the
 * stored kind. Helpers read the huge page size and plan the touching threads.
 */
#include "core/src/pinned_mem/pinned_memory.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/src/error/fatal.h"
#include "common/src/logging/logging.h"
#include "common/src/numa/pin.h"
#include "core/src/cuda/cuda_error.h"

namespace nimbra::core {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::pinned_mem";
constexpr std::uint64_t kGiB = 1ull << 30;

std::string_view kind_name(PinnedMemError::Kind kind) {
  switch (kind) {
    case PinnedMemError::Kind::kMmapFailed: return "MmapFailed";
    case PinnedMemError::Kind::kCudaAllocFailed: return "CudaAllocFailed";
    case PinnedMemError::Kind::kCudaRegisterFailed: return "CudaRegisterFailed";
    case PinnedMemError::Kind::kCudaGetDevicePointerFailed: return "CudaGetDevicePointerFailed";
    case PinnedMemError::Kind::kZeroSize: return "ZeroSize";
    case PinnedMemError::Kind::kHugePageSizeUnavailable: return "HugePageSizeUnavailable";
  }
  return "Unknown";
}

std::optional<std::uint64_t> process_hugepage_size() {
  // Initialising a function-local static is thread-safe, so concurrent first callers wait for a
  // single read of the file.
  static const std::optional<std::uint64_t> size = read_hugepage_size_from_proc();
  return size;
}

void warn_on_stderr(std::string_view text) {
  std::string line = fmt::format("Warning: {}\n", text);
  // The line goes out in a single write, past any stream buffer. The result is dropped because the
  // destructor that calls this has no way to report it.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Counts the CPUs the calling thread may run on, which can be fewer than the machine has. If the
// call fails, for instance because the machine's CPU mask does not fit into cpu_set_t, 8 is
// assumed.
std::uint64_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  return 8;
}

}  // namespace

PinnedMemError PinnedMemError::mmap_failed(int err) {
  return PinnedMemError(Kind::kMmapFailed,
                        fmt::format("Os {{ code: {}, description: \"{}\" }}", err,
                                    std::strerror(err)));
}

PinnedMemError PinnedMemError::cuda(Kind kind, const cuda::RuntimeApi& api,
                                    cuda::cudaError_t code) {
  return PinnedMemError(kind, cuda::runtime_result_name(api, code));
}

std::string PinnedMemError::debug_text() const {
  // Kinds without a payload print as the bare name, without empty parentheses.
  if (payload_.empty()) return std::string(kind_name(kind_));
  return fmt::format("{}({})", kind_name(kind_), payload_);
}

std::optional<std::uint64_t> read_hugepage_size_from_proc(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("Hugepagesize:")) continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    // A matching line of another shape is passed over and the search goes on, whereas a bad number
    // below ends it with nothing.
    if (w.size() != 3 || w[2] != "kB") continue;
    std::string_view digits = w[1];
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // The largest 19-digit number is still below 2^64, so this limit keeps the digit loop from
    // overflowing.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Guards the conversion from kB to bytes; 2048 becomes 2097152.
    if (value > UINT64_MAX / 1024) return std::nullopt;
    return value * 1024;
  }
  return std::nullopt;
}

// For 3 GiB + 1 byte and a parallelism of 2, four GiB are started, so threads = min(2, 4) = 2 and
// chunk = 1.5 GiB + 1 byte; the second thread gets the remaining 1.5 GiB. A parallelism of 0
// counts as 1, which keeps the division valid.
PreTouchPlan plan_pre_touch(std::uint64_t size, std::uint64_t parallelism) {
  if (size == 0) return {0, 0};
  const std::uint64_t gibs = std::max<std::uint64_t>(1, (size + kGiB - 1) / kGiB);
  const std::uint64_t threads = std::min(std::max<std::uint64_t>(parallelism, 1), gibs);
  return {threads, (size + threads - 1) / threads};
}

void parallel_pre_touch(std::byte* ptr, std::uint64_t size, common::numa::NumaNode numa) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t step = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  const PreTouchPlan plan = plan_pre_touch(size, available_parallelism());
  std::vector<std::jthread> threads;
  threads.reserve(plan.threads);
  // The second condition keeps `begin` below `size`, so `len` is at least 1 and the write to
  // `bytes[len - 1]` stays in range.
  for (std::uint64_t i = 0; i < plan.threads && i * plan.chunk < size; ++i) {
    const std::uint64_t begin = i * plan.chunk;
    const std::uint64_t len = std::min(size, begin + plan.chunk) - begin;
    threads.emplace_back([=] {
      if (!numa.is_unknown()) {
        // A failed pin is only logged. The pages are still touched, but may then land on a
        // different node.
        if (auto pinned = common::numa::pin_thread_to_numa_node(numa); !pinned) {
          NIMBRA_WARN("pre-touch NUMA pin to {} failed: {}", numa, pinned.error());
        }
      }
      // Volatile keeps the compiler from dropping writes whose values are not read.
      auto* bytes = reinterpret_cast<volatile std::byte*>(ptr + begin);
      for (std::uint64_t off = 0; off < len; off += step) bytes[off] = std::byte{0};
      // A chunk need not start on a page boundary, so the stride can miss its last page. With
      // 4096-byte pages, a chunk at offset 100 of length 8192 writes at 100 and 4196, in pages 0
      // and 1; its last byte, 8291, lies in page 2.
      bytes[len - 1] = std::byte{0};
    });
  }
}  // threads join here

std::expected<std::unique_ptr<PinnedMemory>, PinnedMemError> PinnedMemory::allocate_mmap_register(
    const cuda::RuntimeApi& api, std::uint64_t size, PinnedMemoryKind kind,
    common::numa::NumaNode numa) {
  using Kind = PinnedMemError::Kind;
  // The wrong kind is a programming error and not a runtime condition, so it faults and returns no
  // error.
  if (kind == PinnedMemoryKind::kCudaHostAlloc) {
    common::internal_fault("allocate_mmap_register called with CudaHostAlloc");
  }
  if (size == 0) return std::unexpected(PinnedMemError::of(Kind::kZeroSize));
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (kind == PinnedMemoryKind::kHugePages) {
    const auto huge = process_hugepage_size();
    if (!huge || *huge == 0) return std::unexpected(PinnedMemError::of(Kind::kHugePageSizeUnavailable));
    // Rounds up to whole huge pages: 3 MiB with 2 MiB pages becomes 4 MiB. The rounded size is the
    // one stored, because munmap needs a multiple of the huge page size; size() can thus exceed
    // what was asked for.
    size = (size + *huge - 1) / *huge * *huge;
    flags |= MAP_HUGETLB;
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (mapped == MAP_FAILED) return std::unexpected(PinnedMemError::mmap_failed(errno));
  auto* ptr = static_cast<std::byte*>(mapped);
  // Must come before registration: pinning faults in whatever pages are still absent, and the
  // choice of node by first touch would be lost.
  parallel_pre_touch(ptr, size, numa);
  if (auto rc = api.cudaHostRegister(ptr, size, cuda::cudaHostRegisterMapped); rc != cuda::cudaSuccess) {
    ::munmap(ptr, size);
    return std::unexpected(PinnedMemError::cuda(Kind::kCudaRegisterFailed, api, rc));
  }
  void* device = nullptr;
  if (auto rc = api.cudaHostGetDevicePointer(&device, ptr, 0); rc != cuda::cudaSuccess) {
    // Undone in reverse order: the range has to be unregistered while it is still mapped.
    api.cudaHostUnregister(ptr);
    ::munmap(ptr, size);
    return std::unexpected(PinnedMemError::cuda(Kind::kCudaGetDevicePointerFailed, api, rc));
  }
  if (device == nullptr) {
    api.cudaHostUnregister(ptr);
    ::munmap(ptr, size);
    common::internal_fault("cudaHostGetDevicePointer returned null");
  }
  return std::unique_ptr<PinnedMemory>(
      new PinnedMemory(api, ptr, reinterpret_cast<std::uint64_t>(device), size, kind));
}

// Takes no NUMA node and does no pre-touch, since CUDA allocates the pages itself. Such memory
// must go back through cudaFreeHost, also on the error paths here, and never through munmap.
std::expected<std::unique_ptr<PinnedMemory>, PinnedMemError> PinnedMemory::allocate_cuda_host_alloc(
    const cuda::RuntimeApi& api, std::uint64_t size) {
  using Kind = PinnedMemError::Kind;
  if (size == 0) return std::unexpected(PinnedMemError::of(Kind::kZeroSize));
  void* ptr = nullptr;
  if (auto rc = api.cudaHostAlloc(&ptr, size, cuda::cudaHostAllocMapped); rc != cuda::cudaSuccess) {
    return std::unexpected(PinnedMemError::cuda(Kind::kCudaAllocFailed, api, rc));
  }
  if (ptr == nullptr) common::internal_fault("cudaHostAlloc returned null");
  void* device = nullptr;
  if (auto rc = api.cudaHostGetDevicePointer(&device, ptr, 0); rc != cuda::cudaSuccess) {
    api.cudaFreeHost(ptr);
    return std::unexpected(PinnedMemError::cuda(Kind::kCudaGetDevicePointerFailed, api, rc));
  }
  if (device == nullptr) {
    api.cudaFreeHost(ptr);
    common::internal_fault("cudaHostGetDevicePointer returned null");
  }
  return std::unique_ptr<PinnedMemory>(new PinnedMemory(
      api, static_cast<std::byte*>(ptr), reinterpret_cast<std::uint64_t>(device), size,
      PinnedMemoryKind::kCudaHostAlloc));
}

PinnedMemory::~PinnedMemory() {
  auto report = [this](std::string_view call, cuda::cudaError_t rc) {
    // The unloading code is what CUDA returns when the runtime is already shutting down, as can
    // happen at process exit, so it is not reported.
    if (rc == cuda::cudaSuccess || rc == cuda::cudaErrorCudartUnloading) return;
    warn_on_stderr(fmt::format("{} failed: {}", call, cuda::runtime_result_name(api_, rc)));
  };
  if (kind_ == PinnedMemoryKind::kCudaHostAlloc) {
    report("cudaFreeHost", api_.cudaFreeHost(ptr_));
    return;
  }
  // The mapping is removed even if unregistering failed; each failure gets a line of its own.
  report("cudaHostUnregister", api_.cudaHostUnregister(ptr_));
  if (::munmap(ptr_, size_) != 0) {
    warn_on_stderr(fmt::format("munmap failed: {}", common::os_error_text(errno)));
  }
}

common::TextResult<std::unique_ptr<PinnedBacking>> CudaPinnedMemorySource::allocate(
    std::uint64_t size, PinnedMemoryKind kind, common::numa::NumaNode numa) {
  auto region = kind == PinnedMemoryKind::kCudaHostAlloc
                    ? PinnedMemory::allocate_cuda_host_alloc(api_, size)
                    : PinnedMemory::allocate_mmap_register(api_, size, kind, numa);
  if (!region) return std::unexpected(region.error().debug_text());
  return std::unique_ptr<PinnedBacking>(std::move(*region));
}

}  // namespace nimbra::core
