// Device memory, copies and pinned host memory of the emulated platform.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/src/sync/mutex.h"
#include "emu/cuda/config.h"
#include "emu/cuda/control.h"
#include "emu/cuda/dma_copy.h"
#include "emu/cuda/platform.h"

namespace nimbra::emu {
namespace {

// mincore accepts only a start address on a page boundary, and host_register aligns down with this
// constant before calling it.
constexpr std::uint64_t kPage = 4096;

// Rounds up to whole pages: 1 becomes 4096, 4096 stays, 4097 becomes 8192, and 0 stays 0.
std::uint64_t page_round(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// Anonymous memory, optionally filled with a poison pattern so that reads of
// memory nobody wrote show up as garbage, as on a GPU.
// `resident`: the pages are faulted in now, as page-locked host memory is
// when the driver hands it out; otherwise they come on first touch.
std::shared_ptr<Mapping> anonymous(std::uint64_t bytes, bool poison, bool resident = false) {
  const std::uint64_t length = page_round(bytes);
  // MAP_NORESERVE lets a large device allocation succeed without setting swap aside for all of it,
  // since pages nobody touches cost no memory. MAP_POPULATE takes its place for resident memory,
  // where every page is wanted at once.
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (resident ? MAP_POPULATE : MAP_NORESERVE);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
  // errno still holds the reason from mmap here, and host_alloc puts it in its message.
  if (p == MAP_FAILED) return nullptr;
  // Only the requested bytes are filled, and this touches every page that holds them, so a
  // poisoned allocation takes up real memory at once. For 5000 bytes the mapping is 8192 long and
  // the last 3192 bytes stay zero.
  if (poison) std::memset(p, 0xA5, bytes);
  return std::make_shared<Mapping>(p, length);
}

// Picks the reason text for an error message. It looks at the address alone, so it makes sense
// only after translate has already refused the range.
const char* where(std::uint64_t address) {
  return AddressSpace::in_device_space(address) ? "no live device allocation holds it"
                                                : "it is not a device address";
}

}  // namespace

// ------------------------------------------------------------ device memory

CUresult Platform::mem_alloc(CUdeviceptr* out, std::size_t bytes, CUstream stream_handle,
                             bool stream_ordered) {
  const char* entry = stream_ordered ? "cuMemAllocAsync" : "cuMemAlloc_v2";
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  if (out == nullptr || bytes == 0) {
    return fail(CUDA_ERROR_INVALID_VALUE, "{}: needs an output pointer and a size", entry);
  }
  std::shared_ptr<Stream> stream;
  // For the stream-ordered form the stream is looked up only to validate the handle. The memory is
  // allocated within this call in both forms, and nothing is queued.
  if (stream_ordered) {
    if (!config().memory_pools) {
      return fail(CUDA_ERROR_NOT_SUPPORTED,
                  "{}: device {} does not support memory pools (NIMBRA_EMU_MEMORY_POOLS=0)", entry,
                  context->device());
    }
    if (CUresult r = stream_of(stream_handle, context, stream); r != CUDA_SUCCESS) return r;
  }
  const int device = context->device();
  {
    // The bytes are charged to the device before host memory is requested. Check and charge share
    // one lock, so two threads cannot both claim the last free bytes.
    common::MutexLock lock(mu_);
    std::uint64_t& used = used_memory_[static_cast<std::size_t>(device)];
    // Comparing with what is left avoids the sum used + bytes, which could wrap for a huge
    // request. With 1000 bytes configured and 900 in use, a request for 100 passes and one for 101
    // fails.
    if (bytes > config().device_memory - used) {
      return fail(CUDA_ERROR_OUT_OF_MEMORY, "{}: {} bytes requested, {} of {} in use on device {}",
                  entry, bytes, used, config().device_memory, device);
    }
    used += bytes;
  }
  // Mapping and poisoning run outside the lock, because filling a large block takes time and would
  // hold up every other call that needs mu_.
  auto backing = anonymous(bytes, config().poison);
  CUdeviceptr base = 0;
  if (backing) {
    base = space_->map(device, RegionKind::kDeviceAllocation, backing->bytes(), bytes,
                       context->id(), backing);
  }
  // A base of 0 covers both failures, no host memory and no place in the device address space. The
  // charge made above must be undone on this path, or the device would seem to shrink with each
  // failed call.
  if (base == 0) {
    common::MutexLock lock(mu_);
    used_memory_[static_cast<std::size_t>(device)] -= bytes;
    return fail(CUDA_ERROR_OUT_OF_MEMORY, "{}: host memory for {} bytes is not available", entry,
                bytes);
  }
  *out = base;
  if (trace_on()) trace_line(fmt::format("{} bytes={} address=0x{:x}", entry, bytes, base));
  return CUDA_SUCCESS;
}

// Checks the address at the call, then releases it either at once or as an item on the stream.
// Only the exact start of an allocation is accepted. Shared mappings are refused because
// map_shared never charged them, so releasing one here would subtract bytes that were not added.
CUresult Platform::mem_free(CUdeviceptr address, CUstream stream_handle, bool stream_ordered) {
  const char* entry = stream_ordered ? "cuMemFreeAsync" : "cuMemFree_v2";
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  auto region = space_->region_at(address);
  if (!region || region->kind != RegionKind::kDeviceAllocation) {
    return fail(CUDA_ERROR_INVALID_VALUE, "{}: 0x{:x} is not the start of a device allocation",
                entry, address);
  }
  // The budget shrinks only when unmap hands back a region, and by that region's size. If two
  // queued frees name the same address, the one that finds nothing to unmap subtracts nothing.
  auto release = [this, address] {
    if (auto freed = space_->unmap(address)) {
      common::MutexLock lock(mu_);
      used_memory_[static_cast<std::size_t>(freed->device)] -= freed->size;
    }
    return CUDA_SUCCESS;
  };
  if (trace_on()) trace_line(fmt::format("{} address=0x{:x}", entry, address));
  if (!stream_ordered) return release();
  std::shared_ptr<Stream> stream;
  if (CUresult r = stream_of(stream_handle, context, stream); r != CUDA_SUCCESS) return r;
  // Until the stream reaches this item the address stays mapped and its bytes stay charged, so
  // work queued earlier on the stream can still use the memory.
  stream->enqueue(Stream::Work::call_of(release, true, entry));
  return CUDA_SUCCESS;
}

// Free memory is the configured size minus what is charged to the current context's device. A
// stream-ordered free therefore shows up here only once it has run.
CUresult Platform::mem_info(std::size_t* free_bytes, std::size_t* total_bytes) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  if (free_bytes == nullptr || total_bytes == nullptr) {
    return fail(CUDA_ERROR_INVALID_VALUE, "cuMemGetInfo_v2 needs two output pointers");
  }
  common::MutexLock lock(mu_);
  *total_bytes = config().device_memory;
  *free_bytes = config().device_memory - used_memory_[static_cast<std::size_t>(context->device())];
  return CUDA_SUCCESS;
}

// The synchronous form writes from the calling thread and does not wait for queued work. The async
// form validates everything now, so a bad address is reported by this call and not later by the
// stream.
CUresult Platform::memset_d8(CUdeviceptr address, unsigned char value, std::size_t count,
                             CUstream stream_handle, bool async) {
  const char* entry = async ? "cuMemsetD8Async" : "cuMemsetD8_v2";
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Stream> stream;
  if (async) {
    if (CUresult r = stream_of(stream_handle, context, stream); r != CUDA_SUCCESS) return r;
  }
  // A zero count succeeds without a look at the address, but only after the context and, for the
  // async form, the stream have been checked.
  if (count == 0) return CUDA_SUCCESS;
  auto target = space_->translate(address, count);
  if (!target) {
    return fail(CUDA_ERROR_INVALID_VALUE, "{}: [0x{:x}, +{}) is not device memory: {}", entry,
                address, count, where(address));
  }
  if (trace_on()) trace_line(fmt::format("{} address=0x{:x} bytes={}", entry, address, count));
  if (!async) {
    std::memset(target->bytes, value, count);
    return CUDA_SUCCESS;
  }
  // The work item carries a raw pointer, so the region travels with it. Moving the region out
  // leaves target->bytes as it was, whichever argument is evaluated first.
  stream->enqueue(Stream::Work::fill(target->bytes, value, count, entry),
                  std::move(target->region));
  return CUDA_SUCCESS;
}

// ------------------------------------------------------------ copies

CUresult Platform::copy_htod(CUdeviceptr destination, const void* source, std::size_t bytes,
                             CUstream stream_handle, bool async, const char* entry) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Stream> stream;
  // The synchronous form ignores the stream handle and shows stream 0 in the trace.
  if (async) {
    if (CUresult r = stream_of(stream_handle, context, stream); r != CUDA_SUCCESS) return r;
  }
  if (bytes == 0) return CUDA_SUCCESS;
  const auto source_address = reinterpret_cast<std::uintptr_t>(source);
  // Refusing device addresses here turns swapped arguments into an error instead of a read through
  // a pointer the host cannot follow.
  if (source == nullptr || AddressSpace::in_device_space(source_address)) {
    return fail(CUDA_ERROR_INVALID_VALUE, "{}: source {} is not a host pointer", entry, source);
  }
  auto target = space_->translate(destination, bytes);
  if (!target) {
    return fail(CUDA_ERROR_INVALID_VALUE,
                "{}: destination [0x{:x}, +{}) is not device memory: {}", entry, destination,
                bytes, where(destination));
  }
  HostBytes host = space_->host_bytes(source, bytes);
  if (trace_on()) {
    trace_line(fmt::format("{} dst=0x{:x} src=0x{:x} bytes={} stream={}{}", entry, destination,
                           source_address, bytes, stream ? stream->id() : 0,
                           host.pinned ? "" : " pageable"));
  }
  if (!async) {
    // The bytes are copied on the calling thread, so the source is free for reuse on return
    // whether it is pinned or not.
    dma_copy(target->bytes, static_cast<const std::byte*>(source), bytes);
    return CUDA_SUCCESS;
  }
  // From pinned memory the stream reads the source when it gets to the copy, so the caller must
  // leave the bytes unchanged until then. The keepalive goes along so that host_free may be called
  // earlier.
  if (host.pinned) {
    stream->enqueue(Stream::Work::copy(target->bytes, host.bytes, bytes, entry),
                    std::move(target->region), std::move(host.keepalive));
    return CUDA_SUCCESS;
  }
  // Pageable memory: the source is staged now, so the caller may reuse it at once.
  auto staged = std::make_shared<std::vector<std::byte>>(
      static_cast<const std::byte*>(source), static_cast<const std::byte*>(source) + bytes);
  // The pointer is taken before the enqueue call because that call also moves `staged`. Argument
  // order is unspecified, so calling data() inside the call could meet an empty pointer.
  const std::byte* staged_bytes = staged->data();
  stream->enqueue(Stream::Work::copy(target->bytes, staged_bytes, bytes, entry),
                  std::move(target->region), std::move(staged));
  return CUDA_SUCCESS;
}

// Mirrors copy_htod with one difference: pageable memory cannot be staged on the way out, because
// the caller expects its own buffer to be filled. An async copy to pageable memory therefore still
// goes through the stream, in order with earlier work, and this call waits for it.
CUresult Platform::copy_dtoh(void* destination, CUdeviceptr source, std::size_t bytes,
                             CUstream stream_handle, bool async, const char* entry) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Stream> stream;
  if (async) {
    if (CUresult r = stream_of(stream_handle, context, stream); r != CUDA_SUCCESS) return r;
  }
  if (bytes == 0) return CUDA_SUCCESS;
  const auto destination_address = reinterpret_cast<std::uintptr_t>(destination);
  if (destination == nullptr || AddressSpace::in_device_space(destination_address)) {
    return fail(CUDA_ERROR_INVALID_VALUE, "{}: destination {} is not a host pointer", entry,
                destination);
  }
  auto from = space_->translate(source, bytes);
  if (!from) {
    return fail(CUDA_ERROR_INVALID_VALUE, "{}: source [0x{:x}, +{}) is not device memory: {}",
                entry, source, bytes, where(source));
  }
  HostBytes host = space_->host_bytes(destination, bytes);
  if (trace_on()) {
    trace_line(fmt::format("{} dst=0x{:x} src=0x{:x} bytes={} stream={}{}", entry,
                           destination_address, source, bytes, stream ? stream->id() : 0,
                           host.pinned ? "" : " pageable"));
  }
  if (!async) {
    dma_copy(static_cast<std::byte*>(destination), from->bytes, bytes);
    return CUDA_SUCCESS;
  }
  const bool pinned = host.pinned;
  // The sequence number names this copy, so the wait below does not depend on work that other
  // threads queue after it.
  const std::uint64_t sequence =
      stream->enqueue(Stream::Work::copy(host.bytes, from->bytes, bytes, entry),
                      std::move(from->region), std::move(host.keepalive));
  if (pinned) return CUDA_SUCCESS;
  // Pageable memory: the copy is done when the call returns.
  stream->wait(sequence);
  // A kernel queued earlier may have failed while this call waited, and the context's error
  // reports that here.
  return context->sticky();
}

// Has no synchronous form: the copy is queued on the stream. Neither range is compared with the
// context's device, so the two ends may lie on different devices.
CUresult Platform::copy_dtod(CUdeviceptr destination, CUdeviceptr source, std::size_t bytes,
                             CUstream stream_handle) {
  constexpr const char* entry = "cuMemcpyDtoDAsync_v2";
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Stream> stream;
  if (CUresult r = stream_of(stream_handle, context, stream); r != CUDA_SUCCESS) return r;
  if (bytes == 0) return CUDA_SUCCESS;
  auto to = space_->translate(destination, bytes);
  auto from = space_->translate(source, bytes);
  if (!to || !from) {
    // When both ranges are bad, the message names the destination.
    const CUdeviceptr bad = to ? source : destination;
    return fail(CUDA_ERROR_INVALID_VALUE, "{}: [0x{:x}, +{}) is not device memory: {}", entry,
                bad, bytes, where(bad));
  }
  if (trace_on()) {
    trace_line(fmt::format("{} dst=0x{:x} src=0x{:x} bytes={} stream={}", entry, destination,
                           source, bytes, stream->id()));
  }
  // Both regions go with the item, since either allocation may be freed before the stream gets to
  // the copy.
  stream->enqueue(Stream::Work::copy(to->bytes, from->bytes, bytes, entry),
                  std::move(to->region), std::move(from->region));
  return CUDA_SUCCESS;
}

// ------------------------------------------------------------ pinned host memory

CUresult Platform::host_alloc(void** out, std::size_t bytes, unsigned int flags) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  constexpr unsigned int kKnown =
      CU_MEMHOSTALLOC_PORTABLE | CU_MEMHOSTALLOC_DEVICEMAP | CU_MEMHOSTALLOC_WRITECOMBINED;
  if (out == nullptr || bytes == 0 || (flags & ~kKnown) != 0) {
    return fail(CUDA_ERROR_INVALID_VALUE,
                "host allocation needs an output pointer, a size and known flags (0x{:x})", flags);
  }
  // Host memory is not poisoned, so it starts out as the zeros an anonymous mapping provides.
  auto backing = anonymous(bytes, false, /*resident=*/true);
  if (!backing) {
    return fail(CUDA_ERROR_OUT_OF_MEMORY, "mmap of {} bytes failed: {}", bytes,
                std::strerror(errno));
  }
  HostPin pin;
  pin.host = reinterpret_cast<std::uintptr_t>(backing->bytes());
  // The pin covers the requested size, not the page-rounded length of the mapping behind it.
  pin.size = bytes;
  pin.owned = true;
  // Copied and not moved, because `backing` is needed again below for the result and the trace.
  pin.backing = backing;
  if (!space_->add_pin(std::move(pin), (flags & CU_MEMHOSTALLOC_DEVICEMAP) != 0)) {
    return fail(CUDA_ERROR_OUT_OF_MEMORY, "no device address space left for {} bytes", bytes);
  }
  *out = backing->bytes();
  if (trace_on()) {
    trace_line(fmt::format("host alloc host={} bytes={} flags=0x{:x}",
                           static_cast<void*>(backing->bytes()), bytes, flags));
  }
  return CUDA_SUCCESS;
}

// Needs cuInit but no current context. The `true` matches the owned mark that host_alloc sets, so
// registered memory has to go through host_unregister instead.
CUresult Platform::host_free(void* host) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  if (!space_->remove_pin(reinterpret_cast<std::uintptr_t>(host), true)) {
    return fail(CUDA_ERROR_INVALID_VALUE, "{} was not returned by a pinned host allocation", host);
  }
  return CUDA_SUCCESS;  // queued copies keep the bytes until they ran
}

// The memory stays the caller's: the pin gets no backing and is marked as not owned. Only the
// range is recorded, in the caller's exact bytes and not in whole pages.
CUresult Platform::host_register(void* host, std::size_t bytes, unsigned int flags) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  constexpr unsigned int kKnown = CU_MEMHOSTREGISTER_PORTABLE | CU_MEMHOSTREGISTER_DEVICEMAP |
                                  CU_MEMHOSTREGISTER_IOMEMORY | CU_MEMHOSTREGISTER_READ_ONLY;
  const auto address = reinterpret_cast<std::uintptr_t>(host);
  if (host == nullptr || bytes == 0 || (flags & ~kKnown) != 0 ||
      AddressSpace::in_device_space(address)) {
    return fail(CUDA_ERROR_INVALID_VALUE,
                "host registration needs host memory, a size and known flags (0x{:x})", flags);
  }
  // The range must be mapped memory of this process, as pinning it would require.
  const std::uintptr_t first_page = address / kPage * kPage;
  // The span counts from the page start, so a range that crosses a boundary covers both pages. For
  // address 0x1ff0 and 32 bytes, first_page is 0x1000, the distance to the end is 4112, and the
  // span is 8192, two pages.
  const std::size_t span = page_round(address + bytes - first_page);
  std::vector<unsigned char> residency(span / kPage);
  // Only the return value matters: mincore fails if a page in the span is unmapped. Pages that are
  // mapped but not resident are accepted, and the vector merely gives the call its one byte per
  // page.
  if (mincore(reinterpret_cast<void*>(first_page), span, residency.data()) != 0) {
    return fail(CUDA_ERROR_INVALID_VALUE, "[{}, +{}) is not mapped memory of this process", host,
                bytes);
  }
  HostPin pin;
  pin.host = address;
  pin.size = bytes;
  pin.owned = false;
  if (!space_->add_pin(std::move(pin), (flags & CU_MEMHOSTREGISTER_DEVICEMAP) != 0)) {
    return fail(CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED,
                "[{}, +{}) overlaps memory that is already pinned", host, bytes);
  }
  if (trace_on()) {
    trace_line(fmt::format("host register host={} bytes={} flags=0x{:x}", host, bytes, flags));
  }
  return CUDA_SUCCESS;
}

// The counterpart of host_register, and like host_free it works without a current context. The
// address must be the one that was registered, not one inside the range.
CUresult Platform::host_unregister(void* host) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  if (!space_->remove_pin(reinterpret_cast<std::uintptr_t>(host), false)) {
    return fail(CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED, "{} is not the start of registered memory",
                host);
  }
  return CUDA_SUCCESS;
}

CUresult Platform::host_device_pointer(CUdeviceptr* out, void* host, unsigned int flags) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  if (out == nullptr || flags != 0) {
    return fail(CUDA_ERROR_INVALID_VALUE, "needs an output pointer and flags 0");
  }
  const auto address = reinterpret_cast<std::uintptr_t>(host);
  // Pointers into the middle of a pin are allowed, and the result keeps their offset: a host
  // address 0x10 past the start of the pin gives the device address 0x10 past pin->device.
  auto pin = space_->pin_containing(address);
  if (!pin) return fail(CUDA_ERROR_INVALID_VALUE, "{} is not pinned host memory", host);
  // A device address of 0 marks a pin that was added without the devicemap flag.
  if (pin->device == 0) {
    return fail(CUDA_ERROR_INVALID_VALUE,
                "{} is pinned without a device mapping (pass the map/devicemap flag)", host);
  }
  *out = pin->device + (address - pin->host);
  return CUDA_SUCCESS;
}

}  // namespace nimbra::emu
