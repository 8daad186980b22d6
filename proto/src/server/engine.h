// Engine: the operations of the nimbra.Engine service, as the dispatch calls
// them. The engine service implements this interface; EngineServer serves it.
//
// Calling convention: the dispatch calls each operation on an Executor thread,
// once per call, after the request was read to its end and decoded. The
// operation completes the call by invoking `done` exactly once, from any
// thread, now or later; it must not block the calling thread for long (hand
// long work to the runtime). An operation's error status reaches the client
// unchanged. A call whose client went away or whose deadline passed is ended
// by the dispatch; a later `done` is then ignored.
//
// Thread safety: implementations must accept concurrent calls of all
// operations. The dispatch holds a shared reference on the implementation for
// as long as any call is in flight.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include <grpcpp/support/status.h>

#include "proto/nimbra.pb.h"
#include "proto/src/rpc/metadata.h"

namespace nimbra::proto {

template <class M>
struct Request {
  M message;
  Metadata metadata;  // the client's request headers
};

template <class M>
struct Response {
  M message;
  Metadata metadata;  // sent as response headers
};

template <class M>
using Outcome = std::expected<Response<M>, grpc::Status>;

template <class M>
using Done = std::move_only_function<void(Outcome<M>)>;

// The service's handle on an accepted Session call. Safe to use from any
// thread at any time, also after the call ended (then it does nothing).
class SessionStream {
 public:
  virtual ~SessionStream() = default;
  // Queues one event for the client.
  virtual void send(const SessionEvent& event) = 0;
  // Ends the call: OK ends the stream normally, any other status fails it.
  virtual void finish(grpc::Status status) = 0;
};

struct SessionAccepted {
  Metadata metadata;  // sent as response headers, which go out at once
  // Runs once on the Executor when the call is over for any reason: the
  // client cancelled it, its connection closed, the server shut down, or the
  // stream was finished. This is how the service learns that the client left.
  std::move_only_function<void()> on_closed;
};

using SessionOutcome = std::expected<SessionAccepted, grpc::Status>;
using SessionDone = std::move_only_function<void(SessionOutcome)>;

class Engine {
 public:
  virtual ~Engine() = default;

  virtual void register_context_batch(Request<RegisterContextRequest> request,
                                      Done<RegisterContextResponse> done) = 0;
  virtual void save(Request<SaveRequest> request, Done<SaveResponse> done) = 0;
  virtual void load(Request<LoadRequest> request, Done<LoadResponse> done) = 0;
  virtual void query_prefetch(Request<QueryRequest> request, Done<QueryResponse> done) = 0;
  virtual void release(Request<ReleaseRequest> request, Done<ReleaseResponse> done) = 0;
  virtual void unregister_context(Request<UnregisterRequest> request,
                                  Done<UnregisterResponse> done) = 0;
  virtual void query_blocks_for_transfer(Request<QueryBlocksForTransferRequest> request,
                                         Done<QueryBlocksForTransferResponse> done) = 0;
  virtual void release_transfer_lock(Request<ReleaseTransferLockRequest> request,
                                     Done<ReleaseTransferLockResponse> done) = 0;
  virtual void rdma_handshake(Request<RdmaHandshakeRequest> request,
                              Done<RdmaHandshakeResponse> done) = 0;
  // Must not stop the gRPC server from this call: grpc::Server::Shutdown
  // waits for in-flight calls, this one included. Signal whoever owns the
  // server instead.
  virtual void shutdown(Request<ShutdownRequest> request, Done<ShutdownResponse> done) = 0;
  virtual void health(Request<HealthRequest> request, Done<HealthResponse> done) = 0;
  // Server streaming. Accepting sends the response headers at once; `stream`
  // then carries events (never any, for this service) until the call ends.
  virtual void session(Request<SessionRequest> request, std::shared_ptr<SessionStream> stream,
                       SessionDone done) = 0;
};

}  // namespace nimbra::proto
