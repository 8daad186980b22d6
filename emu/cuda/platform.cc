/*
 * Keeps the state behind the emulated driver: which contexts, streams, events and modules exist,
 * how much device memory is charged, and which context each thread has current. Handles encode an
 * id and a kind, and an entry point turns them back into shared objects through tables guarded by
 * mu_. Most work on a context starts in current(), picks a stream with stream_of() and queues an
 * item there. Waiting for a stream or shutting it down must happen without mu_, because queued
 * items may take that lock themselves. Destroying a context removes its table entries first, then
 * drains its streams, and only then unmaps its memory.
 */
#include "emu/cuda/platform.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/src/sync/mutex.h"
#include "emu/cuda/config.h"
#include "emu/cuda/control.h"
#include "emu/cuda/handles.h"

namespace nimbra::emu {
namespace {

// The calling thread's current context (id; 0 for none), and a reference to
// it that spares the table lookup while it stays alive.
thread_local std::uint64_t tls_context = 0;
// May lag behind tls_context, since set_current and enter_runtime change only the id. current()
// compares the two before it trusts the reference.
thread_local std::shared_ptr<Context> tls_context_ref;
// The last stream this thread used, for the same reason.
thread_local std::shared_ptr<Stream> tls_stream_ref;
// The device whose primary context enter_runtime binds when the thread has none. set_current does
// not touch it.
thread_local int tls_runtime_device = 0;

constexpr const char* kDeviceName = "Nimbra Emulated GPU";

// "0000:10:00.0" from "00000000:10:00.0": the driver's form has a 4-digit domain.
std::string short_bus_id(const std::string& id) {
  // Cuts the domain to its last four digits, but only when a second colon shows that there is a
  // domain. In "00000000:10:00.0" the first colon is at 8, so the text from position 4 is kept.
  // "10:00.0" comes back unchanged.
  const std::size_t colon = id.find(':');
  if (colon != std::string::npos && colon > 4 && id.find(':', colon + 1) != std::string::npos) {
    return id.substr(colon - 4);
  }
  return id;
}

// Field 0 is the domain, 1 the bus and 2 the device. For "0000:10:00.0" and field 1 the loop drops
// "0000:", then reads "10" as hexadecimal and returns 16. An id with too few fields yields its
// last one.
int bus_field(const std::string& id, int field) {
  // domain:bus:device.function, hexadecimal
  std::string_view rest(id);
  unsigned long value = 0;
  for (int i = 0; i <= field; ++i) {
    const std::size_t end = rest.find_first_of(":.");
    // strtoul needs a terminated string, which a piece of a string_view is not.
    const std::string part(rest.substr(0, end));
    value = std::strtoul(part.c_str(), nullptr, 16);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return static_cast<int>(value);
}

}  // namespace

// A function-local static is initialised once even when several threads arrive together, so the
// first call needs no lock.
Platform& Platform::get() {
  static Platform* const platform = new Platform();  // never destroyed, see header
  return *platform;
}

// The per-device vectors get one slot per configured device, which is why a device number must
// pass check_device before it is used as an index. A 0 in primary_ means that the device has no
// primary context.
Platform::Platform()
    : device_count_(config().device_count),
      space_(std::make_unique<AddressSpace>(config().device_count)),
      primary_(static_cast<std::size_t>(config().device_count), 0),
      used_memory_(static_cast<std::size_t>(config().device_count), 0) {}

// The caller must hold mu_. Contexts, streams, events, modules and functions draw from this one
// counter and ids are not reused, which context_of relies on to tell a destroyed context from a
// bad handle.
std::uint64_t Platform::next_id() { return next_id_++; }

// ------------------------------------------------------------ init, devices

CUresult Platform::init(unsigned int flags) {
  if (flags != 0) return fail(CUDA_ERROR_INVALID_VALUE, "cuInit: flags must be 0, got {}", flags);
  // A bad configuration is reported here, at the first driver call that can return an error for
  // it.
  if (!config().error.empty()) {
    return fail(CUDA_ERROR_INVALID_VALUE, "emulated platform: {}", config().error);
  }
  if (device_count_ == 0) {
    return fail(CUDA_ERROR_NO_DEVICE, "emulated platform: NIMBRA_EMU_DEVICES is 0");
  }
  // Pairs with the acquire load in require_init. Calling init again simply stores the same value.
  initialized_.store(true, std::memory_order_release);
  return CUDA_SUCCESS;
}

CUresult Platform::require_init() const {
  if (!initialized_.load(std::memory_order_acquire)) {
    return fail(CUDA_ERROR_NOT_INITIALIZED, "cuInit has not been called");
  }
  return CUDA_SUCCESS;
}

int Platform::device_count() const { return device_count_; }

// Checks initialization before the range, so a call made too early reports that and not a bad
// device number.
CUresult Platform::check_device(int device) const {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  if (device < 0 || device >= device_count_) {
    return fail(CUDA_ERROR_INVALID_DEVICE, "device {} is not below the device count {}", device,
                device_count_);
  }
  return CUDA_SUCCESS;
}

CUresult Platform::device_name(char* name, int length, int device) const {
  if (CUresult r = check_device(device); r != CUDA_SUCCESS) return r;
  if (name == nullptr || length <= 0) return fail(CUDA_ERROR_INVALID_VALUE, "no name buffer");
  // A short buffer gets a shortened name that is still terminated: length 6 yields "Nimbr" and the
  // final NUL.
  const std::size_t n = std::min<std::size_t>(std::strlen(kDeviceName),
                                              static_cast<std::size_t>(length) - 1);
  std::memcpy(name, kDeviceName, n);
  name[n] = '\0';
  return CUDA_SUCCESS;
}

CUresult Platform::device_attribute(int* value, int attribute, int device) const {
  if (CUresult r = check_device(device); r != CUDA_SUCCESS) return r;
  if (value == nullptr) return fail(CUDA_ERROR_INVALID_VALUE, "no value pointer");
  const std::string& bus = config().pci_bus_ids[static_cast<std::size_t>(device)];
  switch (attribute) {
    // launch enforces the same thread, block, grid and shared memory limits with its own
    // constants, so a change here needs one there.
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *value = 1024; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X: *value = 1024; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y: *value = 1024; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z: *value = 64; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X: *value = 2147483647; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y: *value = 65535; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z: *value = 65535; break;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK: *value = 49152; break;
    case CU_DEVICE_ATTRIBUTE_WARP_SIZE: *value = 32; break;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: *value = kMultiprocessors; break;
    case CU_DEVICE_ATTRIBUTE_INTEGRATED: *value = 0; break;
    case CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY: *value = 1; break;
    case CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS: *value = 1; break;
    case CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID: *value = bus_field(bus, 0); break;
    case CU_DEVICE_ATTRIBUTE_PCI_BUS_ID: *value = bus_field(bus, 1); break;
    case CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID: *value = bus_field(bus, 2); break;
    case CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT: *value = 2; break;
    case CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING: *value = 1; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: *value = kComputeMajor; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: *value = kComputeMinor; break;
    case CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED: *value = config().memory_pools ? 1 : 0; break;
    // An unknown attribute is an error, so a program that needs one does not carry on with an
    // invented value.
    default:
      return fail(CUDA_ERROR_INVALID_VALUE, "attribute {} is not emulated", attribute);
  }
  return CUDA_SUCCESS;
}

// Every device reports the same configured size, which is also the limit mem_alloc checks against.
CUresult Platform::device_total_memory(std::size_t* bytes, int device) const {
  if (CUresult r = check_device(device); r != CUDA_SUCCESS) return r;
  if (bytes == nullptr) return fail(CUDA_ERROR_INVALID_VALUE, "no size pointer");
  *bytes = config().device_memory;
  return CUDA_SUCCESS;
}

CUresult Platform::device_pci_bus_id(char* bus_id, int length, int device) const {
  if (CUresult r = check_device(device); r != CUDA_SUCCESS) return r;
  const std::string id = short_bus_id(config().pci_bus_ids[static_cast<std::size_t>(device)]);
  // Equal length is refused too, because the terminating NUL needs a byte: the 12 characters of
  // "0000:10:00.0" take a buffer of 13. Unlike the device name, a bus id is not shortened.
  if (bus_id == nullptr || length <= static_cast<int>(id.size())) {
    return fail(CUDA_ERROR_INVALID_VALUE, "bus id buffer of {} bytes is too small", length);
  }
  std::memcpy(bus_id, id.c_str(), id.size() + 1);
  return CUDA_SUCCESS;
}

// ------------------------------------------------------------ contexts

CUresult Platform::retain_locked(int device, std::uint64_t& id) {
  // The caller holds mu_. The first retain creates the context and stores its id in primary_, and
  // later ones only add a reference, so all users of a device share one context.
  std::uint64_t& active = primary_[static_cast<std::size_t>(device)];
  if (active == 0) {
    active = next_id();
    contexts_[active].context = std::make_shared<Context>(active, device);
  }
  ++contexts_[active].references;
  id = active;
  return CUDA_SUCCESS;
}

CUresult Platform::retain_primary(int device, CUcontext* out) {
  if (CUresult r = check_device(device); r != CUDA_SUCCESS) return r;
  if (out == nullptr) return fail(CUDA_ERROR_INVALID_VALUE, "no context pointer");
  std::uint64_t id = 0;
  {
    common::MutexLock lock(mu_);
    retain_locked(device, id);
  }
  *out = encode<CUcontext>(id, HandleKind::kContext);
  return CUDA_SUCCESS;
}

// Drops one reference, and the last one destroys the context with everything in it.
CUresult Platform::release_primary(int device) {
  if (CUresult r = check_device(device); r != CUDA_SUCCESS) return r;
  std::uint64_t doomed = 0;
  {
    common::MutexLock lock(mu_);
    const std::uint64_t active = primary_[static_cast<std::size_t>(device)];
    if (active == 0) {
      return fail(CUDA_ERROR_INVALID_CONTEXT, "the primary context of device {} is not retained",
                  device);
    }
    ContextEntry& entry = contexts_[active];
    if (--entry.references == 0) doomed = active;
  }
  // Must run after the lock above is released, since destroy_context takes mu_ itself.
  if (doomed != 0) destroy_context(doomed);
  return CUDA_SUCCESS;
}

// Works in three steps: take everything out of the tables under the lock, drain the streams
// without it, then unmap the memory that is left. Unmapping any earlier would pull allocations
// from under kernels that are still queued and look up their addresses as they run.
void Platform::destroy_context(std::uint64_t id) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    common::MutexLock lock(mu_);
    auto it = contexts_.find(id);
    if (it == contexts_.end()) return;
    // Threads may hold this context in tls_context_ref. The mark makes current() drop that
    // reference and look the id up again, which then fails.
    it->second.context->mark_destroyed();
    const int device = it->second.context->device();
    if (it->second.null_stream) streams.push_back(std::move(it->second.null_stream));
    contexts_.erase(it);
    // The next retain creates a context with a new id, so handles to the old one do not come back
    // to life.
    primary_[static_cast<std::size_t>(device)] = 0;
    std::erase_if(streams_, [&](auto& s) {
      if (s.second->context()->id() != id) return false;
      streams.push_back(s.second);
      return true;
    });
    std::erase_if(events_, [&](auto& e) { return e.second->context()->id() == id; });
    std::erase_if(modules_, [&](auto& m) { return m.second.context->id() == id; });
    std::erase_if(functions_, [&](auto& f) { return f.second.context->id() == id; });
  }
  // mu_ must be free here. A queued mem_free takes it to adjust the memory count, and a shutdown
  // that waited for such an item with the lock held would never finish.
  for (auto& stream : streams) {
    stream->retire();
    stream->shutdown();
  }
  // Queued frees have run by now and given back their own bytes, so only allocations that nobody
  // freed are subtracted here.
  auto freed = space_->unmap_context(id);
  common::MutexLock lock(mu_);
  for (const auto& region : freed) {
    used_memory_[static_cast<std::size_t>(region->device)] -= region->size;
  }
}

CUresult Platform::context_of(CUcontext handle, std::shared_ptr<Context>& out) const {
  const std::uint64_t id = decode(handle, HandleKind::kContext);
  common::MutexLock lock(mu_);
  // An id that was never handed out cannot be a context. One that was, but has no entry, is taken
  // for a destroyed context, which gets its own error code.
  if (id == 0 || id >= next_id_) {
    return fail(CUDA_ERROR_INVALID_CONTEXT, "{} is not a context handle",
                static_cast<const void*>(handle));
  }
  auto it = contexts_.find(id);
  if (it == contexts_.end()) {
    return fail(CUDA_ERROR_CONTEXT_IS_DESTROYED,
                "context {} was destroyed (its last primary-context reference was released)", id);
  }
  out = it->second.context;
  return CUDA_SUCCESS;
}

// Null leaves the thread without a context, and a bad handle leaves the earlier choice in place.
// No reference is taken, so a context can be destroyed while it is current, and current() reports
// that on the next call.
CUresult Platform::set_current(CUcontext context) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  if (context == nullptr) {
    tls_context = 0;
    return CUDA_SUCCESS;
  }
  std::shared_ptr<Context> c;
  if (CUresult r = context_of(context, c); r != CUDA_SUCCESS) return r;
  tls_context = c->id();
  return CUDA_SUCCESS;
}

CUcontext Platform::current_handle() const {
  return tls_context == 0 ? nullptr : encode<CUcontext>(tls_context, HandleKind::kContext);
}

// Gives the caller the thread's context or the reason there is none. A context that has already
// failed returns its recorded error, so the entry points that start here refuse further work on
// it.
CUresult Platform::current(std::shared_ptr<Context>& out) const {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  if (tls_context == 0) {
    return fail(CUDA_ERROR_INVALID_CONTEXT, "no CUDA context is current on this thread");
  }
  // The reference is used without taking mu_ only if it exists, has the current id and has not
  // been destroyed.
  if (!tls_context_ref || tls_context_ref->id() != tls_context || tls_context_ref->destroyed()) {
    // Dropped before the lookup, so that a failing lookup does not leave this thread holding on to
    // a dead context.
    tls_context_ref.reset();
    std::shared_ptr<Context> live;
    if (CUresult r = context_of(current_handle(), live); r != CUDA_SUCCESS) return r;
    tls_context_ref = std::move(live);
  }
  out = tls_context_ref;
  return out->sticky();
}

// Collects the streams under the lock and waits after releasing it, because the work being waited
// for may need mu_. A stream created after the collection is not waited for.
CUresult Platform::synchronize_context(const std::shared_ptr<Context>& context) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    common::MutexLock lock(mu_);
    for (auto& [id, stream] : streams_) {
      if (stream->context() == context) streams.push_back(stream);
    }
    // The null stream lives in the context entry and not in streams_, so it has to be added
    // separately.
    auto it = contexts_.find(context->id());
    if (it != contexts_.end() && it->second.null_stream) streams.push_back(it->second.null_stream);
  }
  for (auto& stream : streams) stream->synchronize();
  return context->sticky();
}

CUresult Platform::synchronize_device(int device) {
  if (CUresult r = check_device(device); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Context> context;
  {
    common::MutexLock lock(mu_);
    const std::uint64_t active = primary_[static_cast<std::size_t>(device)];
    if (active == 0) return CUDA_SUCCESS;  // nothing can be queued without a context
    context = contexts_[active].context;
  }
  return synchronize_context(context);
}

// ------------------------------------------------------------ streams, events

CUresult Platform::create_stream(unsigned int flags, CUstream* out) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  if (out == nullptr) return fail(CUDA_ERROR_INVALID_VALUE, "no stream pointer");
  // Non-blocking is accepted but not passed on, so streams behave the same with or without it.
  if ((flags & ~CU_STREAM_NON_BLOCKING) != 0) {
    return fail(CUDA_ERROR_INVALID_VALUE, "stream flags 0x{:x} are not emulated", flags);
  }
  common::MutexLock lock(mu_);
  const std::uint64_t id = next_id();
  streams_.emplace(id, std::make_shared<Stream>(id, context));
  *out = encode<CUstream>(id, HandleKind::kStream);
  return CUDA_SUCCESS;
}

CUresult Platform::destroy_stream(CUstream handle) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Stream> stream;
  {
    common::MutexLock lock(mu_);
    auto it = streams_.find(decode(handle, HandleKind::kStream));
    if (it == streams_.end()) {
      return fail(CUDA_ERROR_INVALID_HANDLE, "{} is not a live stream",
                  static_cast<const void*>(handle));
    }
    // Once the entry is out of the table, no new lookup can find the handle. The stream object
    // lives on in this local pointer while it drains.
    stream = std::move(it->second);
    streams_.erase(it);
  }
  // Other threads may have this stream in tls_stream_ref, and retiring it makes any_stream ignore
  // those references. Both calls run without mu_, which queued items may need.
  stream->retire();
  stream->shutdown();  // queued work still runs, as on a GPU
  return CUDA_SUCCESS;
}

// Finds a stream without asking which context it belongs to. Repeated use of one stream from the
// same thread is answered from tls_stream_ref and skips the lock.
CUresult Platform::any_stream(CUstream handle, std::shared_ptr<Stream>& out) const {
  const std::uint64_t id = decode(handle, HandleKind::kStream);
  if (tls_stream_ref && tls_stream_ref->id() == id && !tls_stream_ref->retired()) {
    out = tls_stream_ref;
    return CUDA_SUCCESS;
  }
  common::MutexLock lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    return fail(CUDA_ERROR_INVALID_HANDLE, "{} is not a live stream",
                static_cast<const void*>(handle));
  }
  out = it->second;
  tls_stream_ref = out;
  return CUDA_SUCCESS;
}

CUresult Platform::stream_of(CUstream handle, const std::shared_ptr<Context>& current,
                             std::shared_ptr<Stream>& out) {
  const auto raw = reinterpret_cast<std::uintptr_t>(handle);
  // All three special handles lead to the same stream, one per context and created on first use.
  // Threads that use the per-thread default stream are therefore ordered with each other here.
  if (raw == 0 || raw == 1 || raw == 2) {  // the null, legacy and per-thread default streams
    common::MutexLock lock(mu_);
    auto it = contexts_.find(current->id());
    if (it == contexts_.end()) return fail(CUDA_ERROR_CONTEXT_IS_DESTROYED, "context destroyed");
    if (!it->second.null_stream) {
      it->second.null_stream = std::make_shared<Stream>(next_id(), current);
    }
    out = it->second.null_stream;
    return CUDA_SUCCESS;
  }
  if (CUresult r = any_stream(handle, out); r != CUDA_SUCCESS) return r;
  // The lookup accepts streams of any context, so ownership is checked here, before work for one
  // device lands on another's stream.
  if (out->context() != current) {
    return fail(CUDA_ERROR_INVALID_CONTEXT,
                "stream {} belongs to device {}'s context, not to the current context (device {})",
                out->id(), out->context()->device(), current->device());
  }
  return CUDA_SUCCESS;
}

// The null stream can only be found through the current context. For a created stream no context
// has to be current, and the error returned is that of the stream's own context.
CUresult Platform::synchronize_stream(CUstream handle) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Stream> stream;
  if (handle == nullptr) {
    std::shared_ptr<Context> context;
    if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
    if (CUresult r = stream_of(handle, context, stream); r != CUDA_SUCCESS) return r;
  } else if (CUresult r = any_stream(handle, stream); r != CUDA_SUCCESS) {
    return r;
  }
  stream->synchronize();
  return stream->context()->sticky();
}

CUresult Platform::query_stream(CUstream handle) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Stream> stream;
  if (CUresult r = any_stream(handle, stream); r != CUDA_SUCCESS) return r;
  // The context's error comes before the idle check, so a polling loop sees a failure at once
  // instead of being told to keep waiting.
  if (CUresult r = stream->context()->sticky(); r != CUDA_SUCCESS) return r;
  return stream->idle() ? CUDA_SUCCESS : CUDA_ERROR_NOT_READY;
}

// Hands out a shared reference, so an event that another thread destroys stays valid for the call
// that is using it.
CUresult Platform::event_of(CUevent handle, std::shared_ptr<Event>& out) const {
  common::MutexLock lock(mu_);
  auto it = events_.find(decode(handle, HandleKind::kEvent));
  if (it == events_.end()) {
    return fail(CUDA_ERROR_INVALID_HANDLE, "{} is not a live event",
                static_cast<const void*>(handle));
  }
  out = it->second;
  return CUDA_SUCCESS;
}

CUresult Platform::create_event(unsigned int flags, CUevent* out) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  if (out == nullptr) return fail(CUDA_ERROR_INVALID_VALUE, "no event pointer");
  constexpr unsigned int kKnown =
      CU_EVENT_BLOCKING_SYNC | CU_EVENT_DISABLE_TIMING | CU_EVENT_INTERPROCESS;
  // An interprocess event must also have timing disabled: flags 4 alone are refused, 4 | 2 are
  // accepted.
  if ((flags & ~kKnown) != 0 ||
      ((flags & CU_EVENT_INTERPROCESS) != 0 && (flags & CU_EVENT_DISABLE_TIMING) == 0)) {
    return fail(CUDA_ERROR_INVALID_VALUE, "event flags 0x{:x} are invalid", flags);
  }
  common::MutexLock lock(mu_);
  const std::uint64_t id = next_id();
  events_.emplace(id, std::make_shared<Event>(id, context));
  *out = encode<CUevent>(id, HandleKind::kEvent);
  return CUDA_SUCCESS;
}

CUresult Platform::record_event(CUevent handle, CUstream stream_handle) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Event> event;
  if (CUresult r = event_of(handle, event); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Stream> stream;
  if (CUresult r = stream_of(stream_handle, context, stream); r != CUDA_SUCCESS) return r;
  // stream_of has tied the stream to the current context, and this does the same for the event, so
  // both belong together before the record is made.
  if (event->context() != context) {
    return fail(CUDA_ERROR_INVALID_HANDLE, "event {} belongs to another context", event->id());
  }
  event->record(*stream);
  return CUDA_SUCCESS;
}

CUresult Platform::synchronize_event(CUevent handle) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Event> event;
  if (CUresult r = event_of(handle, event); r != CUDA_SUCCESS) return r;
  // The record to wait for is read once, now. If another thread records the event again meanwhile,
  // this call does not wait for that as well.
  event->wait_for(event->records());
  return event->context()->sticky();
}

CUresult Platform::query_event(CUevent handle) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Event> event;
  if (CUresult r = event_of(handle, event); r != CUDA_SUCCESS) return r;
  if (CUresult r = event->context()->sticky(); r != CUDA_SUCCESS) return r;
  return event->complete() ? CUDA_SUCCESS : CUDA_ERROR_NOT_READY;
}

CUresult Platform::destroy_event(CUevent handle) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  common::MutexLock lock(mu_);
  if (events_.erase(decode(handle, HandleKind::kEvent)) == 0) {
    return fail(CUDA_ERROR_INVALID_HANDLE, "{} is not a live event",
                static_cast<const void*>(handle));
  }
  return CUDA_SUCCESS;  // a pending record still completes; nobody can wait on it
}

// Only the stream has to belong to the current context. The event may come from another one, which
// lets streams of different devices wait for each other.
CUresult Platform::stream_wait_event(CUstream stream_handle, CUevent handle, unsigned int flags) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  if (flags != 0) return fail(CUDA_ERROR_INVALID_VALUE, "wait flags must be 0");
  std::shared_ptr<Event> event;
  if (CUresult r = event_of(handle, event); r != CUDA_SUCCESS) return r;
  std::shared_ptr<Stream> stream;
  if (CUresult r = stream_of(stream_handle, context, stream); r != CUDA_SUCCESS) return r;
  // Taken at the call and not when the stream gets to the item, so recording the event again later
  // does not change what this wait means.
  const std::uint64_t record = event->records();
  // The wait blocks the stream and not the caller. The closure holds the event, so destroy_event
  // may be called while it is still queued.
  stream->enqueue(Stream::Work::call_of(
      [event, record] {
        event->wait_for(record);
        return CUDA_SUCCESS;
      },
      true, "event wait"));
  return CUDA_SUCCESS;
}

// ------------------------------------------------------------ runtime support

CUresult Platform::enter_runtime() {
  // Runtime calls need no explicit cuInit, so the first one performs it.
  if (!initialized_.load(std::memory_order_acquire)) {
    if (CUresult r = init(0); r != CUDA_SUCCESS) return r;
  }
  if (tls_context != 0) {
    std::shared_ptr<Context> context;
    // A live context stays bound even if it belongs to a device other than tls_runtime_device. If
    // it was destroyed, the code below binds a primary context again.
    if (context_of(current_handle(), context) == CUDA_SUCCESS) return context->sticky();
  }
  const int device = tls_runtime_device;
  if (CUresult r = check_device(device); r != CUDA_SUCCESS) return r;
  std::uint64_t id = 0;
  {
    common::MutexLock lock(mu_);
    const std::uint64_t active = primary_[static_cast<std::size_t>(device)];
    // The runtime holds one reference per primary context, not one per thread. If two threads
    // enter on the same device, the first adds a reference and the second finds the flag and only
    // takes the id. A context retained solely through the driver calls still gets the runtime's
    // own reference.
    if (active != 0 && contexts_[active].runtime_reference) {
      id = active;
    } else {
      retain_locked(device, id);
      contexts_[id].runtime_reference = true;
    }
  }
  tls_context = id;
  return CUDA_SUCCESS;
}

// The device is checked before any thread state changes, so a bad number leaves the earlier choice
// in force. Clearing tls_context matters because enter_runtime would otherwise return early with
// the old device's context.
CUresult Platform::set_runtime_device(int device) {
  if (!initialized_.load(std::memory_order_acquire)) {
    if (CUresult r = init(0); r != CUDA_SUCCESS) return r;
  }
  if (CUresult r = check_device(device); r != CUDA_SUCCESS) return r;
  tls_runtime_device = device;
  tls_context = 0;  // the next runtime call binds the new device's primary context
  return enter_runtime();
}

int Platform::runtime_device() const { return tls_runtime_device; }

// ------------------------------------------------------------ emulated IPC

CUresult Platform::map_shared(int device, int fd, std::uint64_t bytes, CUdeviceptr* address,
                              void** host) {
  if (CUresult r = check_device(device); r != CUDA_SUCCESS) return r;
  if (address == nullptr || host == nullptr || bytes == 0) {
    return fail(CUDA_ERROR_INVALID_VALUE, "map_shared needs output pointers and a size");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(CUDA_ERROR_INVALID_VALUE, "descriptor {} is not a shared-memory object", fd);
  }
  // Touching a mapped page that lies wholly past the end of the file raises SIGBUS, so an object
  // that is too short is refused before it is mapped.
  if (static_cast<std::uint64_t>(st.st_size) < bytes) {
    return fail(CUDA_ERROR_INVALID_VALUE, "shared-memory object holds {} bytes, not {}",
                st.st_size, bytes);
  }
  // MAP_SHARED makes writes visible to other processes that map the same object. The mapping does
  // not depend on the descriptor afterwards, so the caller may close it.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    return fail(CUDA_ERROR_OUT_OF_MEMORY, "mmap of {} shared bytes failed: {}", bytes,
                std::strerror(errno));
  }
  auto backing = std::make_shared<Mapping>(p, bytes);
  // Context id 0 stands for no context, so the mapping is not tied to the life of one. Its bytes
  // are not charged to the device either, and mem_info does not count them.
  const CUdeviceptr base = space_->map(device, RegionKind::kShared, backing->bytes(), bytes, 0,
                                       backing);
  if (base == 0) return fail(CUDA_ERROR_OUT_OF_MEMORY, "device address space exhausted");
  *address = base;
  *host = p;
  return CUDA_SUCCESS;
}

// The kind check keeps device allocations out. Unmapping one here would leave its bytes charged in
// used_memory_, which only mem_free and destroy_context give back for a live allocation.
CUresult Platform::unmap_shared(CUdeviceptr address) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  auto region = space_->region_at(address);
  if (!region || region->kind != RegionKind::kShared) {
    return fail(CUDA_ERROR_INVALID_VALUE, "0x{:x} is not a shared mapping", address);
  }
  space_->unmap(address);
  return CUDA_SUCCESS;
}

}  // namespace nimbra::emu
