// Helpers for tests and benchmarks that run transfer engines on the emulated
// NICs (emu/, libibverbs.so.1 first on the library path):
//  - EmuRdma: the emulator's controls, found in the libibverbs the process
//    loaded (live objects, faults, held completions);
//  - PeerProcess: this executable started again as a peer, talking over two
//    pipes in length-prefixed messages;
//  - Pattern buffers: page-aligned memory filled with a seeded pattern.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "transfer/src/engine/transfer_engine.h"

extern char** environ;

namespace nimbra::transfer::emu_test {

// The emulator's test controls.
struct EmuRdma {
  unsigned long long (*live)(const char*) = nullptr;
  int (*arm)(const char*) = nullptr;
  void (*clear)() = nullptr;
  unsigned long long (*calls)(const char*) = nullptr;
  void (*stall)(int) = nullptr;

  // Loads (or finds) libibverbs.so.1; nullopt when it is not the emulator.
  static std::optional<EmuRdma> find() {
    void* lib = dlopen("libibverbs.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) return std::nullopt;
    EmuRdma e;
    e.live = reinterpret_cast<unsigned long long (*)(const char*)>(dlsym(lib, "nimbra_emu_rdma_live"));
    e.arm = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "nimbra_emu_rdma_fault_arm_plan"));
    e.clear = reinterpret_cast<void (*)()>(dlsym(lib, "nimbra_emu_rdma_fault_clear"));
    e.calls = reinterpret_cast<unsigned long long (*)(const char*)>(dlsym(lib, "nimbra_emu_rdma_call_count"));
    e.stall = reinterpret_cast<void (*)(int)>(dlsym(lib, "nimbra_emu_rdma_stall"));
    if (!e.live || !e.arm || !e.clear || !e.calls || !e.stall) return std::nullopt;
    return e;
  }
};

// Page-aligned anonymous memory, unmapped on destruction.
class Buffer {
 public:
  explicit Buffer(std::size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~Buffer() {
    if (data_) munmap(data_, size_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::uint64_t addr() const { return reinterpret_cast<std::uint64_t>(data_); }
  std::size_t size() const { return size_; }

  void fill(std::uint32_t seed) {
    for (std::size_t i = 0; i < size_; ++i) data_[i] = pattern(seed, i);
  }
  // The first offset in [from, from + len) that differs from the pattern, or -1.
  std::int64_t mismatch(std::uint32_t seed, std::size_t from, std::size_t len, std::size_t at = 0) const {
    for (std::size_t i = 0; i < len; ++i) {
      if (data_[at + i] != pattern(seed, from + i)) return static_cast<std::int64_t>(i);
    }
    return -1;
  }
  static std::uint8_t pattern(std::uint32_t seed, std::size_t i) {
    return static_cast<std::uint8_t>((i * 131 + (i >> 12) * 7 + seed) & 0xFF);
  }

 private:
  std::size_t size_;
  std::uint8_t* data_;
};

// Length-prefixed messages over a pair of pipe ends.
class Channel {
 public:
  Channel(int read_fd, int write_fd) : in_(read_fd), out_(write_fd) {}
  bool send(const std::string& msg) const {
    std::uint32_t n = static_cast<std::uint32_t>(msg.size());
    return write_all(&n, sizeof n) && write_all(msg.data(), msg.size());
  }
  std::optional<std::string> recv() const {
    std::uint32_t n = 0;
    if (!read_all(&n, sizeof n)) return std::nullopt;
    std::string msg(n, '\0');
    if (!read_all(msg.data(), n)) return std::nullopt;
    return msg;
  }
  int in() const { return in_; }
  int out() const { return out_; }

 private:
  bool write_all(const void* p, std::size_t n) const {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::write(out_, c, n);
      if (w <= 0) return false;
      c += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool read_all(void* p, std::size_t n) const {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::read(in_, c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int in_;
  int out_;
};

// The environment variable that tells a started copy which pipe ends to use.
inline constexpr const char* kPeerFdsEnv = "NIMBRA_TRANSFER_PEER_FDS";

// In a started copy: the channel to its parent.
inline std::optional<Channel> peer_channel_from_env() {
  const char* v = std::getenv(kPeerFdsEnv);
  if (v == nullptr) return std::nullopt;
  int r = -1, w = -1;
  if (std::sscanf(v, "%d,%d", &r, &w) != 2) return std::nullopt;
  return Channel(r, w);
}

// This executable started again with `args`, its pipes and its pid.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kPeerFdsEnv) + "=" + std::to_string(to_child[0]) + "," +
                       std::to_string(from_child[1]));
    std::vector<std::string> argv_text = {"/proc/self/exe"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      execve("/proc/self/exe", argv.data(), envp.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    channel_.emplace(from_child[0], to_child[1]);
  }
  ~PeerProcess() {
    if (channel_) {
      close(channel_->in());
      close(channel_->out());
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool ok() const { return pid_ > 0 && channel_.has_value(); }
  const Channel& channel() const { return *channel_; }
  pid_t pid() const { return pid_; }

  // Kills the peer and waits for it to be gone.
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Waits for a peer that was told to end; its exit status.
  int wait_exit() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<Channel> channel_;
};

}  // namespace nimbra::transfer::emu_test

namespace nimbra::transfer::emu_test {

// ---- engines on the emulated NICs ----

inline const std::vector<std::string> kBothNics = {"emu_rdma0", "emu_rdma1"};

// Runs descriptors to completion: the bytes moved, or the first failure.
inline TransferResult<std::uint64_t> transfer_blocking(TransferEngine& engine, TransferOp op, std::string_view peer,
                                                       std::span<const TransferDesc> descs) {
  auto receivers = engine.batch_transfer_async(op, peer, descs);
  if (!receivers) return std::unexpected(receivers.error());
  std::uint64_t total = 0;
  std::optional<TransferError> first_error;
  for (BatchReceiver& rx : *receivers) {
    auto reply = rx.recv_blocking();
    if (!reply) {
      if (!first_error) first_error = TransferError::backend("reply channel closed");
    } else if (!reply->has_value()) {
      if (!first_error) first_error = reply->error();
    } else {
      total += **reply;
    }
  }
  if (first_error) return std::unexpected(*first_error);
  return total;
}

// Descriptors covering [0, len) in pieces of `piece` bytes.
inline std::vector<TransferDesc> pieces(std::uint64_t local, std::uint64_t remote, std::uint64_t len,
                                        std::uint64_t piece) {
  std::vector<TransferDesc> out;
  for (std::uint64_t off = 0; off < len; off += piece) out.push_back({local + off, remote + off, std::min(piece, len - off)});
  return out;
}

// The peer side of a two-process run (this executable started again). The
// first message is "<qps> <bytes> <seed>"; it answers "ready <src> <dst>"
// with the addresses of its two registered buffers (src filled with the
// pattern of `seed`), then serves:
//   "hs" + metadata bytes  -> a handshake as the serving side does: "ok" + its metadata, or "err" + text
//   "read <remote> <len> <piece> <seed>" -> reads that much of the parent's memory into dst and checks it
//   "quit" -> ends (exit status 0).
inline int serve_as_peer(const Channel& ch, const std::string& self_name = "peer", const std::string& parent = "parent") {
  auto first = ch.recv();
  if (!first) return 2;
  std::size_t qps = 0, bytes = 0;
  unsigned seed = 0;
  if (std::sscanf(first->c_str(), "%zu %zu %u", &qps, &bytes, &seed) != 3) return 3;
  (void)self_name;
  auto engine = TransferEngine::create(kBothNics, qps);
  if (!engine) {
    ch.send("err" + engine.error().display_text());
    return 4;
  }
  Buffer src(bytes), dst(bytes);
  src.fill(seed);
  const HostRegion regions[] = {{src.addr(), src.size()}, {dst.addr(), dst.size()}};
  if (auto r = (*engine)->register_memory(regions); !r) {
    ch.send("err" + r.error().display_text());
    return 5;
  }
  ch.send("ready " + std::to_string(src.addr()) + " " + std::to_string(dst.addr()));
  while (auto msg = ch.recv()) {
    if (msg->rfind("hs", 0) == 0) {
      auto remote = HandshakeMetadata::from_bytes(std::string_view(*msg).substr(2));
      if (!remote) {
        ch.send("err" + remote.error().display_text());
        continue;
      }
      (*engine)->invalidate_connection(parent);
      auto outcome = (*engine)->get_or_prepare(parent);
      if (!outcome || !std::holds_alternative<NeedsHandshake>(*outcome)) {
        ch.send(std::string("err") + (outcome ? "not prepared" : outcome.error().display_text()));
        continue;
      }
      NeedsHandshake attempt = std::get<NeedsHandshake>(std::move(*outcome));
      const std::string local = attempt.local().to_bytes();
      if (auto done = attempt.complete(*remote); !done) {
        ch.send("err" + done.error().display_text());
        continue;
      }
      ch.send("ok" + local);
    } else if (msg->rfind("read ", 0) == 0) {
      unsigned long long remote = 0, len = 0, piece = 0;
      unsigned parent_seed = 0;
      std::sscanf(msg->c_str() + 5, "%llu %llu %llu %u", &remote, &len, &piece, &parent_seed);
      std::memset(dst.data(), 0, dst.size());
      auto descs = pieces(dst.addr(), remote, len, piece);
      auto moved = transfer_blocking(**engine, TransferOp::kRead, parent, descs);
      if (!moved) {
        ch.send("err" + moved.error().display_text());
      } else if (*moved != len) {
        ch.send("err moved " + std::to_string(*moved));
      } else if (auto at = dst.mismatch(parent_seed, 0, len); at >= 0) {
        ch.send("err mismatch at " + std::to_string(at));
      } else {
        ch.send("ok");
      }
    } else if (*msg == "quit") {
      return 0;
    }
  }
  return 0;
}

// The parent side of the handshake with a peer process: prepares, sends its
// metadata, completes with the answer.
inline TransferStatus handshake_with_peer(TransferEngine& engine, const Channel& ch, std::string_view peer) {
  auto outcome = engine.get_or_prepare(peer);
  if (!outcome) return std::unexpected(outcome.error());
  if (!std::holds_alternative<NeedsHandshake>(*outcome)) {
    return std::unexpected(TransferError::invalid_argument("peer already connected or in progress"));
  }
  NeedsHandshake attempt = std::get<NeedsHandshake>(std::move(*outcome));
  if (!ch.send("hs" + attempt.local().to_bytes())) return std::unexpected(TransferError::backend("peer gone"));
  auto answer = ch.recv();
  if (!answer || answer->rfind("ok", 0) != 0) {
    return std::unexpected(TransferError::backend(answer ? answer->substr(3) : "peer gone"));
  }
  auto remote = HandshakeMetadata::from_bytes(std::string_view(*answer).substr(2));
  if (!remote) return std::unexpected(remote.error());
  return attempt.complete(*remote);
}

}  // namespace nimbra::transfer::emu_test
