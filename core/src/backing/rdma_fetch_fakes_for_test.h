// Test helpers of the remote fetch: a peer whose blocks live in this
// process's memory (so "RDMA reads" are memcpy), a scripted peer client and a
// scripted transfer engine.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/src/runtime/oneshot.h"
#include "common/src/runtime/semaphore.h"
#include "common/src/runtime/time.h"
#include "core/src/backing/rdma_fetch_ports.h"
#include "core/src/block/block_layout.h"
#include "core/src/internode/metaserver_client.h"

namespace nimbra::core::backing::testing_support {

// Blocks of a fake peer: per block, per slot, K and V bytes in memory of
// this process. slot_info() describes them as the peer would.
struct FakePeerBlock {
  Hash hash;
  std::vector<std::vector<std::uint8_t>> k;  // per slot
  std::vector<std::vector<std::uint8_t>> v;  // per slot; empty: no V segment
  std::uint32_t numa = 0;

  PeerBlock info() const {
    PeerBlock out{hash, {}};
    for (std::size_t s = 0; s < k.size(); ++s) {
      PeerSlot slot;
      slot.k_ptr = k[s].empty() ? 0 : reinterpret_cast<std::uint64_t>(k[s].data());
      slot.k_size = k[s].size();
      if (s < v.size() && !v[s].empty()) {
        slot.v_ptr = reinterpret_cast<std::uint64_t>(v[s].data());
        slot.v_size = v[s].size();
      }
      slot.numa_node = numa;
      out.slots.push_back(slot);
    }
    return out;
  }
};

// Block `n` whose slots have the given K and V sizes (V 0: no V segment).
inline FakePeerBlock make_shaped_block(std::uint8_t n, const std::vector<SlotShape>& shapes, std::uint32_t numa = 0) {
  FakePeerBlock b{Hash{n}, {}, {}, numa};
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    std::vector<std::uint8_t> k(shapes[s].k_bytes), v(shapes[s].v_bytes);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 31 + s * 7 + i);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(n * 17 + s * 5 + i + 128);
    b.k.push_back(std::move(k));
    b.v.push_back(std::move(v));
  }
  return b;
}

inline FakePeerBlock make_block(std::uint8_t n, std::size_t slots, std::size_t k_len, std::size_t v_len,
                                std::uint32_t numa = 0) {
  return make_shaped_block(n, std::vector<SlotShape>(slots, SlotShape{k_len, v_len}), numa);
}

// The layout whose blocks look like `block`.
inline BlockLayoutRef layout_of(const FakePeerBlock& block) {
  auto layout = std::make_shared<BlockLayout>();
  for (std::size_t s = 0; s < block.k.size(); ++s) {
    layout->slots.push_back(SlotShape{block.k[s].size(), s < block.v.size() ? block.v[s].size() : 0});
  }
  return layout;
}

class FakePeerClient final : public PeerClient {
 public:
  // Behaviour of each call; set before the fetch.
  enum class Mode { kAnswer, kFail, kHang };
  Mode handshake_mode = Mode::kAnswer;
  Mode query_mode = Mode::kAnswer;
  Mode release_mode = Mode::kAnswer;
  std::vector<std::uint8_t> handshake_reply{9, 9};
  PeerLockReply lock_reply;
  // When set, answers each query in place of lock_reply, from the hashes
  // asked.
  std::function<PeerLockReply(const std::vector<Hash>&)> answer;
  // When set, the query of this number (1 for the first) fails.
  int fail_query = 0;
  // When set, the query of this number waits for a permit of query_gate
  // before it answers.
  int gate_query = 0;
  common::rt::Semaphore query_gate{0};
  // Handshakes wait for a permit of this gate when `gate_handshakes` is set.
  bool gate_handshakes = false;
  common::rt::Semaphore handshake_gate{0};

  std::atomic<int> handshakes{0}, queries{0}, releases{0};
  std::mutex mu;
  std::vector<std::string> released_sessions;  // guarded by mu
  std::vector<std::vector<Hash>> asked;        // guarded by mu
  std::vector<std::size_t> reply_limits;       // of each query; guarded by mu

  asio::awaitable<std::expected<std::vector<std::uint8_t>, PeerCallError>> rdma_handshake(
      std::string, std::vector<std::uint8_t>, Duration limit) override {
    ++handshakes;
    if (gate_handshakes) {
      common::rt::Permit permit = co_await handshake_gate.acquire();
      permit.forget();
    }
    if (handshake_mode == Mode::kHang) {
      co_await common::rt::sleep(limit);
      co_return std::unexpected(PeerCallError::timeout());
    }
    if (handshake_mode == Mode::kFail) co_return std::unexpected(PeerCallError::status("UNAVAILABLE: down"));
    co_return handshake_reply;
  }

  asio::awaitable<std::expected<PeerLockReply, PeerCallError>> query_blocks_for_transfer(
      std::string, std::vector<Hash> hashes, std::string, std::size_t reply_limit, Duration limit) override {
    const int number = ++queries;
    {
      std::lock_guard lock(mu);
      asked.push_back(hashes);
      reply_limits.push_back(reply_limit);
    }
    if (number == gate_query) {
      common::rt::Permit permit = co_await query_gate.acquire();
      permit.forget();
    }
    if (query_mode == Mode::kHang) {
      co_await common::rt::sleep(limit);
      co_return std::unexpected(PeerCallError::timeout());
    }
    if (query_mode == Mode::kFail || number == fail_query) {
      co_return std::unexpected(PeerCallError::status("UNAVAILABLE: down"));
    }
    if (answer) co_return answer(hashes);
    co_return lock_reply;
  }

  asio::awaitable<std::expected<void, PeerCallError>> release_transfer_lock(std::string session,
                                                                           Duration limit) override {
    {
      std::lock_guard lock(mu);
      released_sessions.push_back(session);
    }
    ++releases;
    if (release_mode == Mode::kHang) {
      co_await common::rt::sleep(limit);
      co_return std::unexpected(PeerCallError::timeout());
    }
    if (release_mode == Mode::kFail) co_return std::unexpected(PeerCallError::status("UNAVAILABLE: down"));
    co_return std::expected<void, PeerCallError>{};
  }
};

class FakeFetchEngine final : public RdmaFetchEngine {
 public:
  enum class ReadMode { kCopy, kHold, kFailSubmit, kFailBatch, kCloseBatch };
  ReadMode read_mode = ReadMode::kCopy;
  std::size_t descs_per_batch = 2;
  bool refuse_metadata = false;
  bool prepare_in_progress = false;

  std::atomic<int> prepares{0}, completes{0}, aborts{0}, invalidations{0};

  std::expected<PrepareOutcome, std::string> get_or_prepare(const std::string&) override {
    ++prepares;
    std::lock_guard lock(mu_);
    if (connected_) return PrepareOutcome{PrepareOutcome::Kind::kEstablished, {}};
    if (in_progress_ || prepare_in_progress) return PrepareOutcome{PrepareOutcome::Kind::kInProgress, {}};
    in_progress_ = true;
    return PrepareOutcome{PrepareOutcome::Kind::kNeedsHandshake,
                          LocalHandshake{{1, 2, 3}, std::make_shared<int>(7)}};
  }
  std::expected<void, CompleteFailure> complete_handshake(const std::string&, const LocalHandshake&,
                                                          std::span<const std::uint8_t>) override {
    ++completes;
    if (refuse_metadata) return std::unexpected(CompleteFailure{true, "truncated"});
    std::lock_guard lock(mu_);
    in_progress_ = false;
    connected_ = true;
    return {};
  }
  void abort_handshake(const std::string&, const LocalHandshake&) override {
    ++aborts;
    std::lock_guard lock(mu_);
    in_progress_ = false;
  }
  void invalidate_connection(const std::string&) override {
    ++invalidations;
    std::lock_guard lock(mu_);
    connected_ = false;
  }
  bool connected() {
    std::lock_guard lock(mu_);
    return connected_;
  }

  // Like the engine: reads need an established connection.
  BatchSubmission batch_read(const std::string& peer, std::span<const TransferDesc> descs) override {
    BatchSubmission out;
    if (read_mode == ReadMode::kFailSubmit) {
      out.error = "backend error: session worker channel disconnected";
      return out;
    }
    if (!connected()) {
      out.error = "backend error: no connection for remote addr " + peer;
      return out;
    }
    for (std::size_t at = 0; at < descs.size(); at += descs_per_batch) {
      const std::size_t n = std::min(descs_per_batch, descs.size() - at);
      std::vector<TransferDesc> batch(descs.begin() + at, descs.begin() + at + n);
      auto [tx, rx] = common::rt::oneshot::channel<BatchReply>();
      out.posted.push_back(std::move(rx));
      switch (read_mode) {
        case ReadMode::kCopy:
          (void)std::move(tx).send(copy(batch));
          break;
        case ReadMode::kFailBatch:
          (void)std::move(tx).send(std::unexpected(std::string("backend error: remote access error")));
          break;
        case ReadMode::kCloseBatch:
          break;  // the sender goes without an answer
        case ReadMode::kHold:
        case ReadMode::kFailSubmit: {
          std::lock_guard lock(mu_);
          held_.emplace_back(std::move(batch), std::move(tx));
          break;
        }
      }
    }
    return out;
  }

  // Runs the held reads now (late), then answers them.
  void complete_held() {
    std::deque<std::pair<std::vector<TransferDesc>, common::rt::oneshot::Sender<BatchReply>>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& [batch, tx] : held) (void)std::move(tx).send(copy(batch));
  }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  static BatchReply copy(const std::vector<TransferDesc>& batch) {
    std::uint64_t bytes = 0;
    for (const TransferDesc& d : batch) {
      std::memcpy(reinterpret_cast<void*>(d.local_addr), reinterpret_cast<const void*>(d.remote_addr), d.len);
      bytes += d.len;
    }
    return bytes;
  }

  std::mutex mu_;
  bool connected_ = false;    // guarded by mu_
  bool in_progress_ = false;  // guarded by mu_
  std::deque<std::pair<std::vector<TransferDesc>, common::rt::oneshot::Sender<BatchReply>>> held_;  // guarded by mu_
};

class FakeMetaServer final : public MetaServerClient {
 public:
  std::vector<NodePrefix> nodes;
  void try_register_namespace(std::string, std::vector<std::vector<std::uint8_t>>) override {}
  void try_unregister(std::span<const common::BlockKey>) override {}
  asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> query_prefix(
      std::string, std::vector<std::vector<std::uint8_t>>) override {
    co_return nodes;
  }
  void stop() override {}
};

}  // namespace nimbra::core::backing::testing_support
