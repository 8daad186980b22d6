/*
 * Builds system-error values that keep the error number beside its text.
 */
#include "core/src/backing/uring_error.h"

#include "common/src/error/result.h"

namespace nimbra::core::backing {

IoError IoError::os(int err) { return IoError(Kind::kOs, err, common::os_error_text(err)); }

}  // namespace nimbra::core::backing
