// ReplyGuard: a relay between one client channel and its server that ends
// the connection at the first reply message longer than the channel takes,
// as soon as the message's prefix declares it (see reply_length_check.h).
// gRPC 1.51 applies a channel's receive limit only once it holds the whole
// message, so without the relay a server could make the client buffer up to
// 4 GiB per reply.
//
//   auto guard = ReplyGuard::start({"10.0.0.7", 50055}, 64 << 20, 5s);
//   grpc::CreateCustomChannel((*guard)->grpc_target(), ...);
//
// Contract:
//  - The relay listens on an abstract Unix socket of its own (grpc_target())
//    and takes connections only from this process. For each one it resolves
//    and connects to the server (each attempt bounded by the connect
//    timeout; a failure closes the accepted connection, which the channel
//    sees as a failed connect) and then passes bytes both ways unchanged.
//  - A server whose reply declares more than the limit, or whose frames are
//    malformed, has its connection ended on both sides with one WARN line
//    "Closed the connection to <server>: <why>". Every call on that
//    connection then fails UNAVAILABLE; the channel connects again for the
//    next call.
//  - One thread per guard serves all of its connections (a channel keeps
//    one at a time); connecting blocks that thread, so a server slow to
//    answer delays only its own channel.
//  - Destruction ends the thread and closes every connection; it waits for
//    a name lookup under way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "common/src/fd/unique_fd.h"

namespace nimbra::proto {

class ReplyGuard {
 public:
  struct Server {
    std::string host;  // a name or an address (IPv6 without brackets)
    std::uint16_t port = 0;
  };

  [[nodiscard]] static std::expected<std::unique_ptr<ReplyGuard>, std::string> start(
      Server server, std::size_t limit, std::chrono::milliseconds connect_timeout);

  ~ReplyGuard();
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;

  // The gRPC target a channel connects to: "unix-abstract:<name>".
  const std::string& grpc_target() const { return target_; }

 private:
  ReplyGuard(Server server, std::size_t limit, std::chrono::milliseconds connect_timeout, common::UniqueFd listener,
             common::UniqueFd wake, std::string target);
  void run();

  // Constant after construction; read by the relay thread.
  const Server server_;
  const std::string server_text_;  // "host:port", for log lines
  const std::size_t limit_;
  const std::chrono::milliseconds connect_timeout_;
  const common::UniqueFd listener_;
  const common::UniqueFd wake_;  // an eventfd: written once to stop the thread
  const std::string target_;
  std::thread thread_;
};

}  // namespace nimbra::proto
