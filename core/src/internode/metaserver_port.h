// MetaServerPort: the calls this server makes to the MetaServer, as the
// registration client sees them. The server adapts its gRPC client of
// nimbra.MetaServer to it (this module knows no gRPC); tests use fakes.
//
// Contract for implementations:
//  - connect() opens a connection of its own (never shared with another
//    connection or with the prefix queries) and returns once it is up, or
//    fails with a transport text; it gives up after `limit`.
//  - Every call ends within about its `limit`: a call that has no reply by
//    then is cancelled and fails with RpcError::timeout(). Callers also bound
//    each await by the same limit, so a port that overruns it costs no more.
//  - query_prefix_blocks() runs on a channel of its own that connects on
//    first use and reconnects by itself; calls may run concurrently.
//  - A reply's `status` is reported as it came (RegistrationReply); judging
//    it is the caller's business.
//
// Thread safety: a port and its connections may be used from any task; one
// connection is used by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/storage/prefetch/prefetch_ports.h"

namespace nimbra::core::internode {

using Hash = std::vector<std::uint8_t>;

// A failed call: a gRPC status (code and message) or the call's time limit.
class RpcError {
 public:
  // The gRPC codes the client acts on.
  static constexpr int kDeadlineExceeded = 4;
  static constexpr int kFailedPrecondition = 9;

  static RpcError status(int code, std::string message) { return RpcError(code, std::move(message), false); }
  static RpcError timeout(std::chrono::milliseconds limit);

  int code() const { return code_; }
  const std::string& message() const { return message_; }
  bool timed_out() const { return timed_out_; }
  // The MetaServer no longer knows the session.
  bool failed_precondition() const { return !timed_out_ && code_ == kFailedPrecondition; }
  // The status in text form: status: FAILED_PRECONDITION, message: "...".
  std::string text() const;

 private:
  RpcError(int code, std::string message, bool timed_out)
      : code_(code), message_(std::move(message)), timed_out_(timed_out) {}
  int code_;
  std::string message_;
  bool timed_out_;
};

// The canonical name of a gRPC status code ("FAILED_PRECONDITION"), or
// "UNKNOWN_CODE" outside 0..16.
std::string_view status_code_name(int code);

template <class T>
using RpcResult = std::expected<T, RpcError>;

// How this server names itself in every registration call.
struct NodeIdentity {
  std::string node;     // the advertised address
  std::string node_id;  // the session id
};

// An InsertBlockHashes or RemoveBlockHashes reply.
struct RegistrationReply {
  bool status_present = false;
  bool ok = false;  // the status's flag (when present)
  std::string message;
  std::uint64_t count = 0;  // inserted_count or removed_count

  // A reply without status, or with an ok status, reports success.
  bool succeeded() const { return !status_present || ok; }
};

class MetaServerConnection {
 public:
  virtual ~MetaServerConnection() = default;
  // HeartbeatNode: the reply's stale_after_secs.
  virtual asio::awaitable<RpcResult<std::uint64_t>> heartbeat_node(const NodeIdentity& self,
                                                                   std::chrono::milliseconds limit) = 0;
  virtual asio::awaitable<RpcResult<RegistrationReply>> insert_block_hashes(const std::string& namespace_,
                                                                           const std::vector<Hash>& hashes,
                                                                           const NodeIdentity& self,
                                                                           std::chrono::milliseconds limit) = 0;
  virtual asio::awaitable<RpcResult<RegistrationReply>> remove_block_hashes(const std::string& namespace_,
                                                                           const std::vector<Hash>& hashes,
                                                                           const NodeIdentity& self,
                                                                           std::chrono::milliseconds limit) = 0;
  // UnregisterNode: the reply's removed_owners.
  virtual asio::awaitable<RpcResult<std::uint64_t>> unregister_node(const NodeIdentity& self,
                                                                    std::chrono::milliseconds limit) = 0;
};

class MetaServerPort {
 public:
  virtual ~MetaServerPort() = default;
  // The MetaServer address as configured (for log lines).
  virtual const std::string& address() const = 0;
  // Opens a new connection, or the transport error's text.
  virtual asio::awaitable<std::expected<std::unique_ptr<MetaServerConnection>, std::string>> connect(
      std::chrono::milliseconds limit) = 0;
  // QueryPrefixBlocks: the reply's node list as received.
  virtual asio::awaitable<RpcResult<std::vector<NodePrefix>>> query_prefix_blocks(
      const std::string& namespace_, const std::vector<Hash>& hashes, std::chrono::milliseconds limit) = 0;
};

}  // namespace nimbra::core::internode
