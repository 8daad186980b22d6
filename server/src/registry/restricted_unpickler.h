// The unpickler for IPC handle bytes sent by clients.
//
// Handle bytes come from the network, so they are never given to pickle.loads.
// They go through an unpickler that
//  - resolves only the globals of kUnpickleAllowList: the client's wrapper
//    class and the torch function its pickled form names;
//  - runs only the opcodes that plain values, containers, those globals and
//    an instance of an allowed class with its state need: no REDUCE, INST,
//    OBJ, NEWOBJ_EX, extension codes, persistent ids or out-of-band buffers,
//    so no callable is ever called with data from the stream;
//  - instantiates (NEWOBJ) only allowed classes, restores state (BUILD) only
//    on their instances and only through the class's own __setstate__ (never
//    by writing attributes of modules, classes or functions), and appends or
//    sets items only into real lists, dicts and sets.
// Anything else raises pickle.UnpicklingError naming what was refused.
//
// make_restricted_loads() (interpreter lock held) returns a Python callable
// loads(data: bytes) -> object, or null with the Python exception pending.
#pragma once

#include <array>
#include <string_view>

#include "server/src/registry/python.h"

namespace nimbra::server::registry {

struct PickleGlobal {
  std::string_view module;
  std::string_view name;
};

inline constexpr std::array<PickleGlobal, 2> kUnpickleAllowList = {{
    {"nimbo_client", "CudaIPCWrapper"},
    {"torch.multiprocessing.reductions", "rebuild_cuda_tensor"},
}};

[[nodiscard]] python::PyRef make_restricted_loads();

}  // namespace nimbra::server::registry
