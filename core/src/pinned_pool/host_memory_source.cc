/*
 * Serves each request with its own anonymous mapping, handed to a HostBacking that unmaps it on
 * destruction. The source keeps no list of regions, so a backing can outlive it.
 */
#include "core/src/pinned_pool/host_memory_source.h"

#include <sys/mman.h>

#include <cerrno>

#include <fmt/format.h>

namespace nimbra::core {
namespace {

// Sole owner of its mapping; a copy would unmap the same range twice.
class HostBacking final : public PinnedBacking {
 public:
  HostBacking(std::byte* host, std::uint64_t size, std::uint64_t device_offset)
      : host_(host), size_(size), device_offset_(device_offset) {}
  ~HostBacking() override { ::munmap(host_, size_); }
  HostBacking(const HostBacking&) = delete;
  HostBacking& operator=(const HostBacking&) = delete;

  std::byte* host_ptr() const noexcept override { return host_; }
  std::uint64_t device_ptr() const noexcept override {
    return reinterpret_cast<std::uint64_t>(host_) + device_offset_;
  }
  std::uint64_t size() const noexcept override { return size_; }

 private:
  std::byte* host_;
  std::uint64_t size_;
  std::uint64_t device_offset_;
};

}  // namespace

common::TextResult<std::unique_ptr<PinnedBacking>> HostMemorySource::allocate(
    std::uint64_t size, PinnedMemoryKind /*kind*/, common::numa::NumaNode /*numa*/) {
  // Counted before the size check, so failed requests count too.
  calls_.fetch_add(1, std::memory_order_relaxed);
  // mmap would reject length 0 itself, but with an OS error instead of this fixed text.
  if (size == 0) return std::unexpected(std::string("ZeroSize"));
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    return std::unexpected(fmt::format("MmapFailed({})", common::os_error_text(errno)));
  }
  return std::make_unique<HostBacking>(static_cast<std::byte*>(p), size, device_offset_);
}

}  // namespace nimbra::core
