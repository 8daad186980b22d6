/*
 * Hands out device addresses by advancing one offset per device window and one for the pinned
 * window, and keeps regions and pins in two maps ordered by start address. Lookups find the
 * nearest start at or below an address and then check the length. A device-mapped pin lives in
 * both maps: add_pin creates its region through map, and remove_pin erases both. One reader-writer
 * lock guards the maps and the offsets.
 */
#include "common/src/sync/mutex.h"
#include "emu/cuda/address_space.h"

#include <sys/mman.h>

#include <mutex>

namespace nimbra::emu {
namespace {

constexpr std::uint64_t kGranule = 64 * 1024;  // region alignment and gap
constexpr std::uint64_t kPage = 4096;

// The step need not be a power of two. With a step of 65536, 1 becomes 65536, 65536 stays as it is
// and 0 stays 0.
std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
  return (value + step - 1) / step * step;
}

}  // namespace

Mapping::~Mapping() { munmap(address_, length_); }

// Offsets start at 1 MiB, so the first address of a window is never handed out.
AddressSpace::AddressSpace(int device_count)
    : next_offset_(static_cast<std::size_t>(device_count), std::uint64_t{1} << 20),
      next_pinned_offset_(std::uint64_t{1} << 20) {}

CUdeviceptr AddressSpace::map(int device, RegionKind kind, std::byte* host, std::uint64_t size,
                              std::uint64_t context_id, std::shared_ptr<Backing> backing) {
  auto region = std::make_shared<Region>();
  region->size = size;
  region->host = host;
  region->device = device;
  region->kind = kind;
  region->context_id = context_id;
  region->backing = std::move(backing);

  common::WriterLock lock(mu_);
  if (kind == RegionKind::kPinnedMapping) {
    // A host address 0x234 into its page with size 100 needs 564 + 100 = 664 bytes, rounded up to
    // 65536, plus a gap of 65536. The base then carries the same 0x234.
    const std::uint64_t in_page = reinterpret_cast<std::uintptr_t>(host) % kPage;
    const std::uint64_t span = round_up(size + in_page, kGranule) + kGranule;
    if (span > kSpaceEnd - kPinnedWindow - next_pinned_offset_) return 0;
    region->base = kPinnedWindow + next_pinned_offset_ + in_page;
    next_pinned_offset_ += span;
  } else {
    if (device < 0 || static_cast<std::size_t>(device) >= next_offset_.size()) return 0;
    std::uint64_t& next = next_offset_[static_cast<std::size_t>(device)];
    const std::uint64_t window = std::uint64_t{1} << kDeviceWindowBits;
    const std::uint64_t span = round_up(size, kGranule) + kGranule;
    // The size is tested on its own because rounding up a size near 2^64 can wrap to a small span
    // that would seem to fit.
    if (size > window || span > window - next) return 0;
    region->base =
        kDeviceWindows + (static_cast<std::uint64_t>(device) << kDeviceWindowBits) + next;
    next += span;
  }
  const CUdeviceptr base = region->base;
  regions_.emplace(base, std::move(region));
  return base;
}

// The caller receives the map's reference, so the backing lives at least until the caller drops
// it.
std::shared_ptr<const Region> AddressSpace::unmap(CUdeviceptr base) {
  common::WriterLock lock(mu_);
  auto it = regions_.find(base);
  if (it == regions_.end()) return nullptr;
  auto region = std::move(it->second);
  regions_.erase(it);
  return region;
}

std::shared_ptr<const Region> AddressSpace::region_at(CUdeviceptr base) const {
  common::ReaderLock lock(mu_);
  auto it = regions_.find(base);
  return it == regions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Region>> AddressSpace::unmap_context(
    std::uint64_t context_id) {
  std::vector<std::shared_ptr<const Region>> removed;
  common::WriterLock lock(mu_);
  for (auto it = regions_.begin(); it != regions_.end();) {
    // Pinned and shared regions stay even if their context id matches.
    if (it->second->kind == RegionKind::kDeviceAllocation &&
        it->second->context_id == context_id) {
      removed.push_back(std::move(it->second));
      it = regions_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

// Steps back from the first base above the address to the last one at or below it. The caller must
// hold the lock. For a region of 100 bytes, base + 100 is still found, while base + 101 gives
// null.
std::shared_ptr<const Region> AddressSpace::find_locked(CUdeviceptr address) const {
  auto it = regions_.upper_bound(address);
  if (it == regions_.begin()) return nullptr;
  --it;
  const Region& r = *it->second;
  if (address - r.base > r.size) return nullptr;  // address == end is allowed for empty ranges
  return it->second;
}

std::optional<DeviceBytes> AddressSpace::translate(CUdeviceptr address,
                                                   std::uint64_t length) const {
  common::ReaderLock lock(mu_);
  auto region = find_locked(address);
  if (!region) return std::nullopt;
  const std::uint64_t offset = address - region->base;
  // Comparing with the remaining bytes avoids computing offset + length, which could wrap for a
  // huge length.
  if (length > region->size - offset) return std::nullopt;
  if (length > 0 && offset == region->size) return std::nullopt;
  return DeviceBytes{region, region->host + offset};
}

bool AddressSpace::add_pin(HostPin pin, bool device_mapped) {
  std::byte* host = reinterpret_cast<std::byte*>(pin.host);
  if (device_mapped) {
    // Reserve the device view first; the pin and the view are published together.
    const CUdeviceptr base =
        map(kAnyDevice, RegionKind::kPinnedMapping, host, pin.size, 0, pin.backing);
    // The call to map takes the writer lock itself, so it has to come before the lock below. If an
    // overlap is then found, the new region is erased but its address range stays used up.
    if (base == 0) return false;
    pin.device = base;
  }
  common::WriterLock lock(mu_);
  // Stored pins do not overlap one another, so checking the nearest pin on each side is enough.
  // Ranges may touch: next to a pin over [100, 200), a new one at 200 is accepted and one at 199
  // is refused.
  auto next = pins_.lower_bound(pin.host);
  bool overlaps = next != pins_.end() && next->first < pin.host + pin.size;
  if (!overlaps && next != pins_.begin()) {
    auto prev = std::prev(next);
    overlaps = prev->first + prev->second.size > pin.host;
  }
  if (overlaps) {
    if (pin.device != 0) regions_.erase(pin.device);
    return false;
  }
  pins_.emplace(pin.host, std::move(pin));
  return true;
}

std::optional<HostPin> AddressSpace::remove_pin(std::uintptr_t host, bool owned) {
  common::WriterLock lock(mu_);
  auto it = pins_.find(host);
  // An ownership mismatch leaves the pin in place, so a registered pin cannot be removed as an
  // allocated one, or the reverse.
  if (it == pins_.end() || it->second.owned != owned) return std::nullopt;
  HostPin pin = std::move(it->second);
  pins_.erase(it);
  if (pin.device != 0) regions_.erase(pin.device);
  return pin;
}

std::optional<HostPin> AddressSpace::pin_containing(std::uintptr_t host) const {
  common::ReaderLock lock(mu_);
  auto it = pins_.upper_bound(host);
  if (it == pins_.begin()) return std::nullopt;
  --it;
  // Here the end is exclusive, unlike in find_locked: the address just past a pin does not belong
  // to it.
  if (host - it->first >= it->second.size) return std::nullopt;
  return it->second;
}

HostBytes AddressSpace::host_bytes(const void* host, std::uint64_t length) const {
  const auto address = reinterpret_cast<std::uintptr_t>(host);
  // This unpinned answer stands unless one pin holds the whole range, so a range across two
  // adjacent pins counts as unpinned. A registered pin without a backing gives pinned with a null
  // keepalive.
  HostBytes out{static_cast<std::byte*>(const_cast<void*>(host)), false, nullptr};
  common::ReaderLock lock(mu_);
  auto it = pins_.upper_bound(address);
  if (it == pins_.begin()) return out;
  --it;
  const HostPin& pin = it->second;
  const std::uint64_t offset = address - pin.host;
  if (offset < pin.size && length <= pin.size - offset) {
    out.pinned = true;
    out.keepalive = pin.backing;
  }
  return out;
}

}  // namespace nimbra::emu
