// Executor: where work leaves gRPC's callback threads.
//
// gRPC runs its reactions on a small pool of its own threads that must never
// block. The dispatch and the clients hand everything else (decoding, the
// service's operations, completion callbacks) to an Executor: a callable that
// queues a task to run soon on another thread. It must be thread-safe, must
// not run the task inline in the caller, and must accept tasks for as long as
// any gRPC server or client that uses it exists. The process's asynchronous
// runtime satisfies it by posting to its worker pool.
#pragma once

#include <functional>

namespace nimbra::proto {

using Task = std::move_only_function<void()>;
using Executor = std::function<void(Task)>;

}  // namespace nimbra::proto
