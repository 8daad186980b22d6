// Modules loaded from PTX, and kernel launches, on the emulated platform.
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/src/sync/mutex.h"
#include "emu/cuda/config.h"
#include "emu/cuda/control.h"
#include "emu/cuda/handles.h"
#include "emu/cuda/platform.h"

namespace nimbra::emu {

// Parses the image and checks it against the emulated driver and device before anything is stored,
// so a refused module leaves no entry behind. The lock is taken only for the final insert, which
// keeps parsing out of it.
CUresult Platform::module_load(CUmodule* out, const void* image) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  if (out == nullptr || image == nullptr) {
    return fail(CUDA_ERROR_INVALID_VALUE, "cuModuleLoadData needs an output pointer and an image");
  }
  // Read as unsigned char because 0xED and 0xBA would be negative in a signed char and never
  // compare equal.
  const auto* bytes = static_cast<const unsigned char*>(image);
  // ELF (cubin) or fatbin magic; compared byte by byte so a short text stops at its NUL.
  if ((bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F') ||
      (bytes[0] == 0x50 && bytes[1] == 0xED && bytes[2] == 0x55 && bytes[3] == 0xBA)) {
    return fail(CUDA_ERROR_NOT_SUPPORTED, "the emulated driver loads PTX text only, not binaries");
  }
  auto ptx = parse_ptx(static_cast<const char*>(image));
  if (!ptx) return fail(CUDA_ERROR_INVALID_IMAGE, "image is not PTX: {}", ptx.error());
  // The version packs major * 1000 + minor * 10, so 12040 appears as 12.4 in the message below.
  const int driver = config().driver_version.load();
  // The same packing as the driver's limit: ISA 7.8 becomes 78.
  const int isa = ptx->version_major * 10 + ptx->version_minor;
  if (isa > max_ptx_isa_for_driver(driver)) {
    return fail(CUDA_ERROR_UNSUPPORTED_PTX_VERSION,
                "PTX ISA {}.{} is newer than driver {}.{} can compile (it takes up to {}.{})",
                ptx->version_major, ptx->version_minor, driver / 1000, driver % 1000 / 10,
                max_ptx_isa_for_driver(driver) / 10, max_ptx_isa_for_driver(driver) % 10);
  }
  if (ptx->target_sm > kComputeMajor * 10 + kComputeMinor) {
    return fail(CUDA_ERROR_INVALID_PTX, "PTX targets sm_{}, the device is sm_{}{}",
                ptx->target_sm, kComputeMajor, kComputeMinor);
  }
  common::MutexLock lock(mu_);
  const std::uint64_t id = next_id();
  // The last member, the table of functions already looked up, starts empty and is filled by
  // module_function.
  modules_.emplace(id, ModuleEntry{context, std::move(*ptx), {}});
  *out = encode<CUmodule>(id, HandleKind::kModule);
  return CUDA_SUCCESS;
}

// Function handles die with their module. A launch that is already queued still runs, because it
// carries its own copy of what it needs.
CUresult Platform::module_unload(CUmodule module) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  common::MutexLock lock(mu_);
  const std::uint64_t id = decode(module, HandleKind::kModule);
  auto it = modules_.find(id);
  if (it == modules_.end()) {
    return fail(CUDA_ERROR_INVALID_HANDLE, "{} is not a loaded module",
                static_cast<const void*>(module));
  }
  // These entries must go before the module does, since the module's table is the list of which
  // ones to remove.
  for (const auto& [name, function] : it->second.functions) functions_.erase(function);
  modules_.erase(it);
  return CUDA_SUCCESS;
}

// The first lookup of a name creates a function entry, and later lookups return the same handle
// from the module's table.
CUresult Platform::module_function(CUfunction* out, CUmodule module, const char* name) {
  if (CUresult r = require_init(); r != CUDA_SUCCESS) return r;
  if (out == nullptr || name == nullptr) {
    return fail(CUDA_ERROR_INVALID_VALUE, "cuModuleGetFunction needs an output and a name");
  }
  common::MutexLock lock(mu_);
  auto it = modules_.find(decode(module, HandleKind::kModule));
  if (it == modules_.end()) {
    return fail(CUDA_ERROR_INVALID_HANDLE, "{} is not a loaded module",
                static_cast<const void*>(module));
  }
  ModuleEntry& m = it->second;
  if (auto known = m.functions.find(name); known != m.functions.end()) {
    *out = encode<CUfunction>(known->second, HandleKind::kFunction);
    return CUDA_SUCCESS;
  }
  for (const PtxEntry& entry : m.ptx.entries) {
    if (entry.name != name) continue;
    const std::uint64_t id = next_id();
    // find_kernel may return null. The lookup succeeds all the same, and launch is where the
    // lacking implementation is reported.
    functions_.emplace(id, FunctionEntry{m.context, it->first, entry, find_kernel(name)});
    m.functions.emplace(name, id);
    *out = encode<CUfunction>(id, HandleKind::kFunction);
    return CUDA_SUCCESS;
  }
  return fail(CUDA_ERROR_NOT_FOUND, "the module has no kernel entry {:?}", name);
}

// Refuses at the call whatever can be judged from the arguments, then copies the parameters and
// queues the kernel. Failures inside the kernel, such as an illegal address, come later and are
// recorded in the context.
CUresult Platform::launch(CUfunction function, Dim3 grid, Dim3 block, unsigned int shared_bytes,
                          CUstream stream_handle, void** params, void** extra) {
  std::shared_ptr<Context> context;
  if (CUresult r = current(context); r != CUDA_SUCCESS) return r;
  FunctionEntry f;
  {
    common::MutexLock lock(mu_);
    auto it = functions_.find(decode(function, HandleKind::kFunction));
    if (it == functions_.end()) {
      return fail(CUDA_ERROR_INVALID_HANDLE, "{} is not a kernel of a loaded module",
                  static_cast<const void*>(function));
    }
    // A copy, so the lock can be dropped and the module unloaded by another thread while this
    // launch goes on.
    f = it->second;
  }
  if (f.context != context) {
    return fail(CUDA_ERROR_INVALID_CONTEXT, "kernel {} was loaded in another context",
                f.entry.name);
  }
  std::shared_ptr<Stream> stream;
  if (CUresult r = stream_of(stream_handle, context, stream); r != CUDA_SUCCESS) return r;
  // These limits, and those for the block and shared memory below, are the values device_attribute
  // reports. The two places must change together.
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > 2147483647u || grid.y > 65535 ||
      grid.z > 65535) {
    return fail(CUDA_ERROR_INVALID_VALUE, "grid ({}, {}, {}) is out of range", grid.x, grid.y,
                grid.z);
  }
  // The total counts as well as each side: 32 x 32 x 1 is exactly 1024 threads and passes, while
  // 32 x 32 x 2 fails although each side is in range.
  if (block.x == 0 || block.y == 0 || block.z == 0 || block.x > 1024 || block.y > 1024 ||
      block.z > 64 || std::uint64_t{block.x} * block.y * block.z > 1024) {
    return fail(CUDA_ERROR_INVALID_VALUE, "block ({}, {}, {}) is out of range", block.x, block.y,
                block.z);
  }
  if (shared_bytes > 49152) {
    return fail(CUDA_ERROR_INVALID_VALUE, "{} bytes of shared memory exceed 48 KiB",
                shared_bytes);
  }
  if (extra != nullptr) {
    return fail(CUDA_ERROR_NOT_SUPPORTED, "the emulated driver takes kernel parameters only");
  }
  if (!f.entry.param_sizes.empty() && params == nullptr) {
    return fail(CUDA_ERROR_INVALID_VALUE, "kernel {} takes {} parameters, none were given",
                f.entry.name, f.entry.param_sizes.size());
  }
  if (f.impl == nullptr) {
    return fail(CUDA_ERROR_NOT_SUPPORTED, "the emulator has no implementation of kernel {}",
                f.entry.name);
  }
  // The implementations read parameters at fixed offsets without checking the length, so this
  // comparison is what keeps those reads inside the buffer.
  if (f.entry.param_sizes != f.impl->param_sizes) {
    return fail(CUDA_ERROR_NOT_SUPPORTED,
                "kernel {} declares parameters of {} bytes; the emulator implements ({})",
                f.entry.name, fmt::join(f.entry.param_sizes, ", "),
                fmt::join(f.impl->param_sizes, ", "));
  }
  // Parameters are copied at launch, as the driver does.
  Launch launch{grid, block, context->device(), {}};
  // Values are packed without padding. Sizes 8 and 4 give 12 bytes with the second value at offset
  // 8, where run_batch_copy reads its count.
  for (std::size_t i = 0; i < f.entry.param_sizes.size(); ++i) {
    const auto* p = static_cast<const std::byte*>(params[i]);
    launch.params.insert(launch.params.end(), p, p + f.entry.param_sizes[i]);
  }
  if (trace_on()) {
    trace_line(fmt::format("cuLaunchKernel {} grid={},{},{} block={},{},{} shared={} stream={}",
                           f.entry.name, grid.x, grid.y, grid.z, block.x, block.y, block.z,
                           shared_bytes, stream->id()));
  }
  // The closure owns the packed parameters and a reference to the context, so nothing in it points
  // back at the caller's arguments.
  stream->enqueue(Stream::Work::call_of(
      [this, impl = f.impl, launch = std::move(launch), context]() {
        std::string why;
        const CUresult r = impl->run(launch, *space_, why);
        // The caller has long returned, so the failure is stored in the context, where later calls
        // find it through sticky().
        if (r != CUDA_SUCCESS) context->fail(r, std::move(why));
        return r;
      },
      false, "kernel launch"));
  return CUDA_SUCCESS;
}

}  // namespace nimbra::emu
