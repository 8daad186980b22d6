// gRPC's own log records, written by the process logger.
//
// After install_grpc_log(), every record gRPC logs (gpr_log) becomes one
// record of the process logger under the target "grpc", so it is filtered,
// escaped and bounded like any other line: a text a peer chose can no longer
// start a line of its own. gRPC's severities map to the logger's levels:
// ERROR to error, INFO to info, DEBUG to debug. Only gRPC's errors are
// written unless a directive of the filter names "grpc" (NIMBRA_LOG=info
// writes its errors only; NIMBRA_LOG=info,grpc=debug all of them); then the
// filter's level for "grpc" decides. gRPC is told the same verbosity so it
// does not format records that would be dropped.
//
// Call it once the logger is installed (records are discarded before that);
// calling it again is harmless and tells gRPC the verbosity again.
// gRPC's start-up keeps a verbosity already set, so GRPC_VERBOSITY no longer
// applies once this ran.
#pragma once

namespace nimbra::proto {

void install_grpc_log();

}  // namespace nimbra::proto
