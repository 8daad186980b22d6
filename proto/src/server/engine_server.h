// EngineServer: the server side of the nimbra.Engine service over gRPC's
// callback API.
//
// It is a generic callback service: it sees every call of the gRPC server
// whose path no registered service claims, so a server that registers only
// this service routes every request here. Each call is matched by its path
// (the part before any query string) byte for byte against
// "/nimbra.Engine/<Method>"; any other path is answered UNIMPLEMENTED with no
// message text and an empty body, without reading the request.
//
// A matched call is refused before any operation runs when its request is
// compressed (grpc-encoding other than identity: UNIMPLEMENTED; a message
// with compressed-flag 1: INTERNAL), when the first message is longer than
// the decoding limit (OUT_OF_RANGE), when the body ends without a message
// (INTERNAL "Missing request message.") or when the message does not decode
// (INTERNAL with the decoder's text). Otherwise the request is read to its
// end, decoded and handed to the Engine operation on the Executor; its reply
// goes back uncompressed, or as OUT_OF_RANGE when the encoded reply exceeds
// the encoding limit.
//
// What gRPC's core answers itself, before this service sees the call: a
// message longer than the server's own receive limit (serve_engine() lifts
// that limit so the check here applies); compressed-flag values other than 0
// and 1 (the core reads them as uncompressed); a body that ends inside a
// message (the core reports it exactly like an empty body, so it gets
// "Missing request message."); grpc-encoding values the core does not know
// (it drops the header, so the request counts as identity).
//
// Thread safety: the limits are set before serving and not changed after;
// everything else is per call. Reactions run on gRPC's callback threads and
// only start work; decoding and operations run on the Executor.
// Lifetime: the EngineServer must outlive the grpc::Server it is registered
// with; the Engine implementation lives as long as any call holds it.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>

#include <grpcpp/generic/async_generic_service.h>

#include "proto/src/executor/executor.h"
#include "proto/src/rpc/message_limits.h"
#include "proto/src/server/engine.h"

namespace nimbra::proto {

inline constexpr std::string_view kEngineServiceName = "nimbra.Engine";
// kServerMessageLimit (message_limits.h) is the limit serve_engine's callers set.
// The gRPC stack's defaults when no limit is set.
inline constexpr std::size_t kDefaultDecodingLimit = 4u * 1024 * 1024;
inline constexpr std::size_t kDefaultEncodingLimit = std::numeric_limits<std::size_t>::max();

class EngineServer final : public grpc::CallbackGenericService {
 public:
  EngineServer(std::shared_ptr<Engine> engine, Executor executor);

  // Largest request message accepted; largest reply message sent.
  void set_max_decoding_message_size(std::size_t bytes) { max_decoding_ = bytes; }
  void set_max_encoding_message_size(std::size_t bytes) { max_encoding_ = bytes; }

 private:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  const std::shared_ptr<Engine> engine_;
  const Executor executor_;
  std::size_t max_decoding_ = kDefaultDecodingLimit;
  std::size_t max_encoding_ = kDefaultEncodingLimit;
};

}  // namespace nimbra::proto
