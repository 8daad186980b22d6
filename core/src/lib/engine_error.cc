/*
 * Renders an engine error as text in two forms, both chosen by its kind. The display form is a
 * sentence, the debug form the kind name with its payload in parentheses. The device id is printed
 * for a missing worker alone. Instance ids are clipped in both forms, while the other payloads go
 * through at full length.
 */
#include "core/src/lib/engine_error.h"

#include "common/src/block/block_key.h"
#include "common/src/text/client_text.h"

namespace nimbra::core {

std::string_view kind_name(EngineError::Kind kind) {
  switch (kind) {
    case EngineError::Kind::kInstanceMissing: return "InstanceMissing";
    case EngineError::Kind::kWorkerMissing: return "WorkerMissing";
    case EngineError::Kind::kInvalidArgument: return "InvalidArgument";
    case EngineError::Kind::kCudaInit: return "CudaInit";
    case EngineError::Kind::kStorage: return "Storage";
    case EngineError::Kind::kPoisoned: return "Poisoned";
    case EngineError::Kind::kTopologyMismatch: return "TopologyMismatch";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new kind lacks a case.
  return "Unknown";
}

std::string EngineError::display_text() const {
  switch (kind_) {
    case Kind::kInstanceMissing: return fmt::format("instance {} not found", common::clipped(text_));
    case Kind::kWorkerMissing:
      return fmt::format("device {} not found in instance {}", device_id_, common::clipped(text_));
    case Kind::kInvalidArgument: return fmt::format("invalid argument: {}", text_);
    case Kind::kCudaInit: return fmt::format("failed to initialize CUDA: {}", text_);
    case Kind::kStorage: return fmt::format("storage error: {}", text_);
    case Kind::kPoisoned: return fmt::format("internal lock poisoned: {}", text_);
    case Kind::kTopologyMismatch: return fmt::format("topology mismatch: {}", text_);
  }
  return "unknown engine error";
}

std::string EngineError::debug_text() const {
  if (kind_ == Kind::kWorkerMissing) {
    // Clipping comes before quoting, so the cut cannot drop the closing quote or split an escape.
    return fmt::format("WorkerMissing({}, {})", common::quoted_escaped(common::clip(text_)), device_id_);
  }
  if (kind_ == Kind::kInstanceMissing) {
    return fmt::format("InstanceMissing({})", common::quoted_escaped(common::clip(text_)));
  }
  return fmt::format("{}({})", kind_name(kind_), common::quoted_escaped(text_));
}

}  // namespace nimbra::core
