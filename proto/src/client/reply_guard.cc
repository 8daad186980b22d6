/*
 * Relays connections between this process's gRPC channel and a server, checking the server's bytes
 * before the channel gets them. start() opens an abstract Unix socket, whose name becomes the
 * channel's target, and starts one thread in run(). That thread accepts each connection, opens a
 * TCP connection to the server for it, and moves bytes both ways through service(). Both
 * directions feed a ReplyLengthCheck, and a failed verdict ends the connection. The list of
 * connections belongs to the thread alone; the destructor stops it through an eventfd and joins
 * it.
 */
#include "proto/src/client/reply_guard.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/src/error/result.h"
#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"
#include "proto/src/client/reply_length_check.h"

namespace nimbra::proto {

namespace {

constexpr std::string_view kLogTarget = "nimbra_proto::client::reply_guard";
constexpr std::size_t kChunk = 64 * 1024;
// With 64 KiB chunks, 16 rounds move at most 1 MiB each way per connection before the next one is
// served.
constexpr int kRounds = 16;
// poll reports POLLHUP and POLLERR unasked; counting them as readable lets recv collect the last
// bytes, the end or the error.
constexpr short kReadable = POLLIN | POLLHUP | POLLERR;

using common::UniqueFd;


// One direction of a relayed connection: bytes read from one side that wait
// to be written to the other.
struct Pipe {
  // Bytes in [off, len) still wait to be sent. The buffer keeps its full size throughout; only the
  // two offsets move.
  std::vector<std::byte> buf = std::vector<std::byte>(kChunk);
  std::size_t off = 0;
  std::size_t len = 0;
  bool eof = false;   // the source sends no more
  bool shut = false;  // and the destination was told so
  bool pending() const { return off < len; }
  // Reading only into an empty pipe holds back a fast sender: if 65536 bytes were read and 10000
  // sent, nothing more is read until the other 55536 are gone.
  bool wants_bytes() const { return !pending() && !eof; }
};

// One accepted connection and its server counterpart. The check is kept per connection because it
// follows that connection's two byte streams.
struct Relayed {
  Relayed(UniqueFd c, UniqueFd s, std::size_t limit)
      : client(std::move(c)), server(std::move(s)), check(limit) {}
  UniqueFd client;  // the channel's side
  UniqueFd server;
  ReplyLengthCheck check;
  Pipe up;    // channel to server
  Pipe down;  // server to channel, checked before it is passed on
  bool done = false;
};

// Reads into an empty pipe: the bytes read, 0 when there were none, -1 when
// the connection must end.
ssize_t fill(int fd, Pipe& p) {
  // The pipe must be empty, since a read overwrites the buffer from the start.
  for (;;) {
    const ssize_t n = ::recv(fd, p.buf.data(), p.buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      p.off = 0;
      p.len = static_cast<std::size_t>(n);
      return n;
    }
    // An orderly end also returns 0; `eof` is what tells it from a socket with nothing to read
    // yet.
    if (n == 0) {
      p.eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Writes what the pipe holds, then passes its end on. false: the connection
// must end.
bool drain(int fd, Pipe& p) {
  while (p.pending()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could kill the process.
    const ssize_t n = ::send(fd, p.buf.data() + p.off, p.len - p.off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      p.off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer is not a failure: the rest stays pending and events_of() then asks for
    // POLLOUT.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Reached only with the buffer empty, so the half-close follows the last byte. The opposite
  // direction can go on.
  if (p.eof && !p.shut) {
    ::shutdown(fd, SHUT_WR);
    p.shut = true;
  }
  return true;
}

// `reading` is the pipe filled from this descriptor and `writing` the one drained into it, so
// run() swaps the two for the server side.
short events_of(const Pipe& reading, const Pipe& writing) {
  return static_cast<short>((reading.wants_bytes() ? POLLIN : 0) | (writing.pending() ? POLLOUT : 0));
}

// Moves what can be moved without blocking, at most kRounds chunks each way
// so that the other connections get their turn. Answers false once the
// server broke the check (the connection is then done).
bool service(Relayed& r, short client_events, short server_events) {
  bool client_readable = (client_events & kReadable) != 0;
  bool server_readable = (server_events & kReadable) != 0;
  for (int round = 0; round < kRounds && !r.done; ++round) {
    bool moved = false;
    if (client_readable && r.up.wants_bytes()) {
      const ssize_t got = fill(r.client.get(), r.up);
      if (got < 0) r.done = true;
      // The check sees the request bytes before they are sent on, so it knows of a request before
      // any reply to it can arrive.
      if (got > 0) r.check.client_sent(std::span(r.up.buf.data(), static_cast<std::size_t>(got)));
      moved = got > 0;
      client_readable = got > 0;
    }
    // Runs even when nothing was read, to send bytes left over from an earlier pass or pass on an
    // end.
    if (!r.done && !drain(r.server.get(), r.up)) r.done = true;
    if (!r.done && server_readable && r.down.wants_bytes()) {
      const ssize_t got = fill(r.server.get(), r.down);
      if (got < 0) r.done = true;
      // Checked before the drain below; on a bad verdict the return skips that drain, so none of
      // this chunk reaches the channel.
      if (got > 0 && r.check.server_sent(std::span(r.down.buf.data(), static_cast<std::size_t>(got))) !=
                         ReplyLengthCheck::Verdict::kPass) {
        r.done = true;
        return false;
      }
      moved = moved || got > 0;
      server_readable = got > 0;
    }
    if (!r.done && !drain(r.client.get(), r.down)) r.done = true;
    if (!moved) break;
  }
  // Both ways ended; or a side hung up after its last bytes were passed on.
  const bool client_gone = (client_events & POLLHUP) != 0 && r.up.eof && !r.up.pending();
  const bool server_gone = (server_events & POLLHUP) != 0 && r.down.eof && !r.down.pending();
  // One shut direction alone keeps the connection open for the other. A hang-up counts only after
  // that side's end was read and its bytes were sent on.
  if ((r.up.shut && r.down.shut) || client_gone || server_gone || ((client_events | server_events) & POLLERR) != 0) {
    r.done = true;
  }
  // True also covers ordinary ends and socket errors; `done` tells the caller to drop the
  // connection, while false only adds the reason to the log.
  return true;
}

bool from_this_process(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Abstract sockets have no file permissions, so the peer's pid decides. A failed lookup counts
  // as a foreign process.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == ::getpid();
}

// Connects to the server, within `timeout` for all its addresses. Gives up
// early once `wake_fd` is readable.
std::expected<UniqueFd, std::string> connect_server(const ReplyGuard::Server& server,
                                                    std::chrono::milliseconds timeout, int wake_fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  if (const int rc = ::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(fmt::format("name lookup failed: {}", ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  // One deadline, started after the name lookup, serves the whole address list: with 5000 ms, a
  // first address refused after 200 ms leaves 4800 ms for the rest.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no address";
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = common::os_error_text(errno);
      continue;
    }
    int err = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    while (err == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      // The cast drops fractions, so less than one millisecond left counts as expired.
      if (left.count() <= 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wake_fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return std::unexpected(common::os_error_text(errno));
      // Stopping wins over a finished connect. The eventfd is not read here, so it stays readable
      // and run() sees it on its next poll.
      if (fds[1].revents != 0) return std::unexpected(std::string("the relay is stopping"));
      if (n > 0 && fds[0].revents != 0) {
        socklen_t len = sizeof err;
        // Writability only says the attempt ended; SO_ERROR gives 0 for success or the error that
        // ended it, and either value leaves the loop.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) {
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last = common::os_error_text(err);
    if (err == ETIMEDOUT) break;
  }
  return std::unexpected(std::move(last));
}

// An abstract Unix socket under a name of its own: "nimbra-reply-guard.<pid>.<n>.<random>".
std::expected<std::pair<UniqueFd, std::string>, std::string> listen_abstract() {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = fmt::format("nimbra-reply-guard.{}.{}.{:08x}{:08x}", ::getpid(), counter++, random(),
                                         random());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(fmt::format("socket: {}", common::os_error_text(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed first byte of sun_path marks the name as abstract, so the text starts at the
    // second. It takes at most 67 bytes of the 107 left.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length must be exact, because every byte it covers is part of an abstract name, trailing
    // zeros included.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      // A taken name is retried with a new counter value and new random digits, up to eight times
      // in all.
      if (errno == EADDRINUSE) continue;
      return std::unexpected(fmt::format("bind: {}", common::os_error_text(errno)));
    }
    if (::listen(fd.get(), 16) != 0) return std::unexpected(fmt::format("listen: {}", common::os_error_text(errno)));
    return std::pair{std::move(fd), name};
  }
  return std::unexpected(std::string("no free name for the relay's socket"));
}

std::string server_text(const ReplyGuard::Server& server) {
  // An IPv6 host needs brackets to set its colons apart from the port's: ::1 with port 8080 gives
  // [::1]:8080.
  if (server.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", server.host, server.port);
  return fmt::format("{}:{}", common::clipped(server.host), server.port);
}

}  // namespace

std::expected<std::unique_ptr<ReplyGuard>, std::string> ReplyGuard::start(Server server, std::size_t limit,
                                                                          std::chrono::milliseconds connect_timeout) {
  // The socket is already listening when start() returns, so a channel may connect to the target
  // before the thread first polls.
  auto listening = listen_abstract();
  if (!listening) return std::unexpected(fmt::format("cannot start the reply guard: {}", listening.error()));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    return std::unexpected(fmt::format("cannot start the reply guard: eventfd: {}", common::os_error_text(errno)));
  }
  std::unique_ptr<ReplyGuard> guard(new ReplyGuard(std::move(server), limit, connect_timeout,
                                                   std::move(listening->first), std::move(wake),
                                                   "unix-abstract:" + listening->second));
  // Started last, when the object is complete. The raw pointer stays valid as the unique_ptr
  // moves, since the object itself stays where it is.
  guard->thread_ = std::thread([g = guard.get()] { g->run(); });
  return guard;
}

// server_text_ is built from server_, and members are initialised in declaration order, so server_
// must be declared first.
ReplyGuard::ReplyGuard(Server server, std::size_t limit, std::chrono::milliseconds connect_timeout,
                       UniqueFd listener, UniqueFd wake, std::string target)
    : server_(std::move(server)),
      server_text_(server_text(server_)),
      limit_(limit),
      connect_timeout_(connect_timeout),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      target_(std::move(target)) {}

ReplyGuard::~ReplyGuard() {
  ::eventfd_write(wake_.get(), 1);
  // Joining before the members go keeps the descriptors and texts alive for run(). Without the
  // wake-up written first, the thread could sleep in poll forever.
  if (thread_.joinable()) thread_.join();
}

void ReplyGuard::run() {
  pthread_setname_np(pthread_self(), "reply-guard");
  std::vector<std::unique_ptr<Relayed>> relayed;
  std::vector<pollfd> fds;
  for (;;) {
    // Rebuilt every turn, because the connections and the events they wait for change. Slot 0 is
    // the wake-up, slot 1 the listener, and connection i has slots 2 + 2i and 3 + 2i, so
    // connection 1 uses 4 and 5.
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({listener_.get(), POLLIN, 0});
    for (const auto& r : relayed) {
      fds.push_back({r->client.get(), events_of(r->up, r->down), 0});
      fds.push_back({r->server.get(), events_of(r->down, r->up), 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      NIMBRA_ERROR("Reply guard for {} stopped: poll: {}", server_text_, common::os_error_text(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    for (std::size_t i = 0; i < relayed.size(); ++i) {
      Relayed& r = *relayed[i];
      if (!service(r, fds[2 + 2 * i].revents, fds[3 + 2 * i].revents)) {
        NIMBRA_WARN("Closed the connection to {}: {}", server_text_, r.check.reason());
      }
    }
    // Erased only after the loop, since removing an entry earlier would shift the others away from
    // their poll slots.
    std::erase_if(relayed, [](const auto& r) { return r->done; });
    if ((fds[1].revents & POLLIN) == 0) continue;
    for (;;) {
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (client.get() < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: the connection stays queued; try
          // again shortly rather than spin on it.
          NIMBRA_WARN("Reply guard for {} cannot accept a connection: {}", server_text_, common::os_error_text(errno));
          // Waits up to 100 ms, but a stop request ends the wait at once; the outer poll then sees
          // it too.
          pollfd wake{wake_.get(), POLLIN, 0};
          ::poll(&wake, 1, 100);
        }
        break;
      }
      if (!from_this_process(client.get())) {
        NIMBRA_WARN("Reply guard for {} refused a connection from another process", server_text_);
        // Leaving the turn drops `client`, and accepting goes on with the next queued connection.
        continue;
      }
      auto server = connect_server(server_, connect_timeout_, wake_.get());
      if (!server) {
        NIMBRA_DEBUG("Reply guard could not connect to {}: {}", server_text_, server.error());
        continue;
      }
      // New connections join after this turn's results were used, and get their slots when the
      // list is next rebuilt.
      relayed.push_back(std::make_unique<Relayed>(std::move(client), std::move(*server), limit_));
    }
  }
}

}  // namespace nimbra::proto
