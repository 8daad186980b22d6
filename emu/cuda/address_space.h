// The emulated GPUs' address space: device address ranges and the host bytes
// behind them, and the registry of pinned host memory.
//
// Device addresses are never host addresses. They are handed out from
// windows far outside the canonical x86-64 user range (a host dereference of
// one faults at once, and a host pointer is never found here):
//   GPU d allocations and shared mappings: 0x5000'0000'0000'0000 + d * 2^44
//   device mappings of pinned host memory:  0x6000'0000'0000'0000
// Each region is followed by an unmapped gap of at least 64 KiB, so an access
// that runs past its end fails instead of landing in a neighbour. Addresses
// are never reused. A device mapping of pinned host memory keeps the host
// address's offset within its page, so alignment is the same on both sides.
//
// Lifetime: a region's bytes are owned by its Backing (when it has one);
// every translation hands out a reference, so queued work that still uses a
// region keeps its bytes alive after the region left the map. Pinned memory
// registered by the caller has no Backing: the caller owns it.
// Thread safety: all members may be called concurrently (one reader-writer
// lock; translations are readers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/src/cuda/cuda_types.h"
#include "common/src/sync/mutex.h"

namespace nimbra::emu {

using nimbra::cuda::CUdeviceptr;

// Owner of the bytes of a region or pin.
class Backing {
 public:
  virtual ~Backing() = default;
};

// An anonymous or shared mapping, unmapped when the last reference goes.
class Mapping final : public Backing {
 public:
  Mapping(void* address, std::size_t length) : address_(address), length_(length) {}
  ~Mapping() override;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::byte* bytes() const { return static_cast<std::byte*>(address_); }

 private:
  void* address_;
  std::size_t length_;
};

enum class RegionKind : std::uint8_t {
  kDeviceAllocation,  // cuMemAlloc / cuMemAllocAsync
  kPinnedMapping,     // device view of pinned host memory
  kShared,            // POSIX shared memory mapped as device memory (emulated IPC)
};

// Regions of pinned host memory are reachable from every GPU.
inline constexpr int kAnyDevice = -1;

struct Region {
  CUdeviceptr base = 0;
  std::uint64_t size = 0;
  std::byte* host = nullptr;  // host bytes behind base
  int device = kAnyDevice;
  RegionKind kind = RegionKind::kDeviceAllocation;
  std::uint64_t context_id = 0;      // allocating context (allocations only)
  std::shared_ptr<Backing> backing;  // null: caller-owned host memory
};

// A translated device range: the bytes, and what keeps them alive.
struct DeviceBytes {
  std::shared_ptr<const Region> region;
  std::byte* bytes = nullptr;
};

struct HostPin {
  std::uintptr_t host = 0;
  std::uint64_t size = 0;
  bool owned = false;       // allocated by the emulator (host alloc), else registered
  CUdeviceptr device = 0;   // device address of `host`, 0 when not device-mapped
  std::shared_ptr<Backing> backing;
};

// A host range classified for a copy.
struct HostBytes {
  std::byte* bytes = nullptr;
  bool pinned = false;
  std::shared_ptr<Backing> keepalive;  // the pin's backing, when it has one
};

class AddressSpace {
 public:
  static constexpr CUdeviceptr kDeviceWindows = 0x5000'0000'0000'0000;
  static constexpr int kDeviceWindowBits = 44;
  static constexpr CUdeviceptr kPinnedWindow = 0x6000'0000'0000'0000;
  static constexpr CUdeviceptr kSpaceEnd = 0x7000'0000'0000'0000;

  // True when `address` lies where the emulator puts device addresses.
  static bool in_device_space(std::uint64_t address) {
    return address >= kDeviceWindows && address < kSpaceEnd;
  }

  explicit AddressSpace(int device_count);

  // Adds a region of `size` bytes at `host` on `device`, at a fresh device
  // address; 0 when the device's window is exhausted.
  CUdeviceptr map(int device, RegionKind kind, std::byte* host, std::uint64_t size,
                  std::uint64_t context_id, std::shared_ptr<Backing> backing);
  // Removes the region that starts exactly at `base`; null when none does.
  std::shared_ptr<const Region> unmap(CUdeviceptr base);
  // The region that starts exactly at `base`.
  std::shared_ptr<const Region> region_at(CUdeviceptr base) const;
  // Removes every device allocation made by a context; returns them.
  std::vector<std::shared_ptr<const Region>> unmap_context(std::uint64_t context_id);

  // The bytes of [address, address + length) when one region holds all of it.
  std::optional<DeviceBytes> translate(CUdeviceptr address, std::uint64_t length) const;

  // Pinned host memory. add_pin fails (false) when the range overlaps a pin.
  // With `device_mapped`, the pin also gets a region in the pinned window.
  bool add_pin(HostPin pin, bool device_mapped);
  // Removes the pin starting exactly at `host` if its ownership matches.
  std::optional<HostPin> remove_pin(std::uintptr_t host, bool owned);
  // The pin that contains `host`.
  std::optional<HostPin> pin_containing(std::uintptr_t host) const;
  // Classifies [host, host + length) for a copy: pinned when one pin holds it.
  HostBytes host_bytes(const void* host, std::uint64_t length) const;

 private:
  std::shared_ptr<const Region> find_locked(CUdeviceptr address) const NIMBRA_REQUIRES_SHARED(mu_);

  mutable common::SharedMutex mu_;
  // Guarded by mu_:
  std::map<CUdeviceptr, std::shared_ptr<const Region>> regions_ NIMBRA_GUARDED_BY(mu_);
  std::map<std::uintptr_t, HostPin> pins_ NIMBRA_GUARDED_BY(mu_);
  std::vector<std::uint64_t> next_offset_ NIMBRA_GUARDED_BY(mu_);  // per device window
  std::uint64_t next_pinned_offset_ NIMBRA_GUARDED_BY(mu_);
};

}  // namespace nimbra::emu
