// Shared by the files that define the library's exported C entry points.
#pragma once

#include "common/src/cuda/cuda_types.h"
#include "emu/cuda/control.h"
#include "emu/cuda/entry_points.h"
#include "emu/cuda/platform.h"

// Everything else in the library is hidden (-fvisibility=hidden).
#define NIMBRA_EMU_EXPORT extern "C" __attribute__((visibility("default")))

namespace nimbra::emu {
inline Platform& platform() { return Platform::get(); }
}  // namespace nimbra::emu
