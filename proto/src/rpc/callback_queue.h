// Keeps gRPC's shared callback completion queue alive for the whole process.
//
// On this platform gRPC runs the callback API of every server and channel on
// one shared completion queue with its own threads, reference counted by its
// users: when the last server or channel using it goes away, the queue is shut
// down, and the next user starts a new one. gRPC 1.51 can abort in that
// hand-over ("assertion failed: prior > 0" in grpc_cq_internal_unref) when
// users come and go quickly, as with clients that reconnect after failures.
// Holding one user for the life of the process means the queue never shuts
// down. Called by serve_engine() and by the clients' channel factory; cheap
// after the first call.
#pragma once

namespace nimbra::proto {

void keep_callback_queue_alive();

}  // namespace nimbra::proto
