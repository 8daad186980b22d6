#include "proto/src/client/reply_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/src/client/channel.h"
#include "proto/src/client/engine_client.h"
#include "proto/src/executor/thread_pool.h"

namespace nimbra::proto {
namespace {

// A TCP listener on the loopback address (127.0.0.1, or ::1 when `ipv6`)
// with a port of its own; fd is -1 where the address family is missing.
struct Listener {
  explicit Listener(bool ipv6 = false) : fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if (fd.get() < 0 || ::bind(fd.get(), addr, len) != 0 || ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), addr, &len) != 0) {
      fd.reset();
      return;
    }
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  common::UniqueFd fd;
  std::uint16_t port = 0;
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const char header[9] = {char(n >> 16), char(n >> 8), char(n), char(type), char(flags),
                          char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
  return std::string(header, 9) + payload;
}

// A server that speaks just enough HTTP/2 to answer one unary call with a
// message whose prefix declares `declared` bytes, of which it sends `sent`.
// A whole message is followed by trailers with status OK; an unfinished one
// is held until the client closes the connection.
class RawHttp2Server {
 public:
  RawHttp2Server(std::uint32_t declared, std::uint32_t sent)
      : declared_(declared), sent_(sent), thread_([this] { serve(); }) {}
  ~RawHttp2Server() {
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    if (const int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
  }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }
  // Whether the client ended the connection while the reply was unfinished.
  std::future<bool>& closed_early() { return closed_early_future_; }

 private:
  void serve() {
    common::UniqueFd conn(::accept(listener_.fd.get(), nullptr, nullptr));
    if (conn.get() < 0) return;
    conn_ = conn.get();
    std::string in;
    std::size_t at = 24;  // past the client's preface
    bool answered = false;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      const bool first = in.empty();
      in.append(buf, static_cast<std::size_t>(n));
      if (first) send_all(conn.get(), frame(0x4, 0, 0, "") + frame(0x4, 0x1, 0, ""));  // SETTINGS, ACK
      while (!answered && in.size() >= at + 9) {
        const auto* h = reinterpret_cast<const unsigned char*>(in.data() + at);
        const std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
        const std::uint32_t stream = ((h[5] & 0x7fu) << 24) | (h[6] << 16) | (h[7] << 8) | h[8];
        if (in.size() < at + 9 + len) break;
        at += 9 + len;
        if (h[3] != 0x1) continue;  // until the call's HEADERS
        answered = true;
        answer(conn.get(), stream);
      }
    }
    closed_early_.set_value(answered && sent_ < declared_);
    conn_ = -1;
  }

  void answer(int fd, std::uint32_t stream) {
    // :status 200 (static index 8), content-type (static index 31) application/grpc.
    const std::string headers = std::string("\x88\x0f\x10\x10", 4) + "application/grpc";
    const char prefix[5] = {0, char(declared_ >> 24), char(declared_ >> 16), char(declared_ >> 8), char(declared_)};
    std::string out = frame(0x1, 0x4, stream, headers) +
                      frame(0x0, 0, stream, std::string(prefix, 5) + std::string(sent_, '\0'));
    // grpc-status: 0 as a literal with a new name, ending the stream.
    if (sent_ == declared_) out += frame(0x1, 0x5, stream, std::string("\x00\x0bgrpc-status\x01" "0", 15));
    send_all(fd, out);
  }

  static void send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  const std::uint32_t declared_;
  const std::uint32_t sent_;
  Listener listener_;
  std::atomic<int> conn_{-1};
  std::promise<bool> closed_early_;
  std::future<bool> closed_early_future_ = closed_early_.get_future();
  std::thread thread_;
};

template <class Result, class Start>
Result await(Start start) {
  std::promise<Result> p;
  start([&p](Result r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

// A reply is judged by the length its prefix declares: one over the limit
// ends the connection at once, though the server has sent only a few bytes
// of it and would go on (gRPC alone would wait for the whole gigabyte, or
// the call's time limit).
TEST(ReplyGuard, EndsAReplyWhenItsPrefixDeclaresTooMuch) {
  ThreadPool pool{2};
  struct Row {
    const char* name;
    std::uint32_t declared;
    std::uint32_t sent;
    bool ok;
  } rows[] = {
      {"an empty reply", 0, 0, true},
      {"a reply declaring 1 GiB", 1u << 30, 16, false},
      {"one byte over the limit, 16 bytes of it sent", kClientReceiveLimit + 1, 16, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawHttp2Server server(row.declared, row.sent);
    EngineClient client(*make_lazy_channel(server.uri()), pool.executor());
    auto r = await<TimedResult<ReleaseTransferLockResponse>>([&](auto cb) {
      client.release_transfer_lock(ReleaseTransferLockRequest(), std::chrono::seconds(60), std::move(cb));
    });
    if (row.ok) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<grpc::Status>(r.error())) << "timed out";
    EXPECT_EQ(std::get<grpc::Status>(r.error()).error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(std::get<grpc::Status>(r.error()).error_message(), "Socket closed");
    EXPECT_TRUE(server.closed_early().get());
  }
}

// The next connection of a listener, or -1 when none comes within `limit`.
int accept_within(int listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  return ::accept(listener, nullptr, nullptr);
}

// Dials the relay's abstract socket named by its gRPC target.
int dial(const std::string& target) {
  const std::string name = target.substr(std::strlen("unix-abstract:"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 ? fd : -1;
}

// Bytes sent to the relay at `target` reach `server`.
void expect_relayed(const std::string& target, const Listener& server) {
  common::UniqueFd own(dial(target));
  ASSERT_GE(own.get(), 0);
  ASSERT_EQ(::send(own.get(), "hello", 5, MSG_NOSIGNAL), 5);
  common::UniqueFd accepted(accept_within(server.fd.get(), std::chrono::seconds(10)));
  ASSERT_GE(accepted.get(), 0) << "the relay did not connect";
  char got[5];
  ASSERT_EQ(::recv(accepted.get(), got, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
}

// The server is reached by IPv4 or IPv6 address or by name.
TEST(ReplyGuard, ReachesItsServerByAddressOrName) {
  struct Row {
    const char* host;
    bool ipv6;
  } rows[] = {{"127.0.0.1", false}, {"::1", true}, {"localhost", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.host << (row.ipv6 ? " on ::1" : " on 127.0.0.1"));
    Listener server(row.ipv6);
    if (server.fd.get() < 0) {
      std::fprintf(stderr, "no loopback address of this family here: row skipped\n");
      continue;
    }
    auto guard = ReplyGuard::start({row.host, server.port}, 1024, std::chrono::seconds(5));
    ASSERT_TRUE(guard) << guard.error();
    expect_relayed((*guard)->grpc_target(), server);
  }
}

// The relay's socket takes this process's connections only.
TEST(ReplyGuard, TakesConnectionsOnlyFromItsOwnProcess) {
  Listener upstream;
  auto guard = ReplyGuard::start({"127.0.0.1", upstream.port}, 1024, std::chrono::seconds(5));
  ASSERT_TRUE(guard) << guard.error();
  const std::string target = (*guard)->grpc_target();
  ASSERT_TRUE(target.starts_with("unix-abstract:"));

  // Another process is let in by the kernel and then shut out: it reads the
  // end of the connection.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = dial(target);
    char c;
    ::_exit(fd >= 0 && ::recv(fd, &c, 1, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // This process is relayed: its bytes reach the server.
  expect_relayed(target, upstream);
  // The child's connection never reached the server.
  ASSERT_EQ(::fcntl(upstream.fd.get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_LT(::accept(upstream.fd.get(), nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace nimbra::proto
