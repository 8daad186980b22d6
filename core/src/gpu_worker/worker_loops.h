// The task loops of a GPU's load and save threads.
//
// Each loop blocks on its queue (the thread is not a runtime worker), runs one
// task at a time in queue order, and returns once the queue is closed and
// drained, logging "Load worker shutting down: device={}" or "Save worker
// shutting down: device={}"; the runtime is dropped on return.
//
// Per task: plan the copies (copy_plan.h); queue them with the backend;
// record one event and block until it completes. Any failure after planning
// (backend, event record, event wait) first synchronises the thread's stream,
// so no copy of the task is still running when the task's buffers are
// released or reused; then the result is reported. A load reports through
// its LoadCompletion and only afterwards drops the task (and with it the
// RawBlock handles); a save sends its reply (a receiver that is gone is
// ignored). Task failures never end the loop.
//
// Metrics (loads only): nimbra_load_bytes and nimbra_load_duration when the
// first layer has blocks; nimbra_load_failures on every failed load.
#pragma once

#include <cstdint>

#include "common/src/runtime/mpsc.h"
#include "core/src/gpu_worker/gpu_tasks.h"
#include "core/src/gpu_worker/worker_runtime.h"

namespace nimbra::core::gpu_worker {

void load_worker_loop(std::int32_t device, common::rt::mpsc::Receiver<LoadTask>& queue,
                      WorkerRuntime runtime, const GpuWorkerEnv& env);
void save_worker_loop(std::int32_t device, common::rt::mpsc::Receiver<SaveTask>& queue,
                      WorkerRuntime runtime, const GpuWorkerEnv& env);

}  // namespace nimbra::core::gpu_worker
