// The adapters over real transfer engines on the emulated RDMA NICs
// (emu_rdma0, emu_rdma1): two engines in this process stand for this server
// and a peer.
#include "server/src/rdma/rdma_seams.h"

#include <sys/mman.h>

#include <array>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nimbra::server::rdma {
namespace {

using transfer::HandshakeMetadata;
using transfer::TransferEngine;
using Failure = core::RdmaHandshakeFailure;

const std::vector<std::string> kNics = {"emu_rdma0", "emu_rdma1"};

std::shared_ptr<TransferEngine> open_engine() {
  auto engine = TransferEngine::create(kNics, 2);
  EXPECT_TRUE(engine) << engine.error().display_text();
  return engine ? std::move(*engine) : nullptr;
}

std::vector<std::uint8_t> bytes_of(const HandshakeMetadata& metadata) {
  const std::string encoded = metadata.to_bytes();
  return {encoded.begin(), encoded.end()};
}

HandshakeMetadata decode(const std::vector<std::uint8_t>& bytes) {
  auto decoded = HandshakeMetadata::from_bytes(std::span<const std::uint8_t>(bytes));
  EXPECT_TRUE(decoded);
  return decoded ? std::move(*decoded) : HandshakeMetadata{};
}

class RdmaSeamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = open_engine();
    peer_ = open_engine();
    ASSERT_TRUE(server_ && peer_);
  }

  // The peer's side of one handshake through the adapter: prepare, send,
  // complete. The server's answer.
  std::expected<std::vector<std::uint8_t>, Failure> handshake(HandshakeAdapter& adapter) {
    peer_->invalidate_connection("server");
    auto prepared = peer_->get_or_prepare("server");
    EXPECT_TRUE(prepared);
    auto& attempt = std::get<transfer::NeedsHandshake>(*prepared);
    auto answer = adapter.accept("peer", bytes_of(attempt.local()));
    if (answer) {
      EXPECT_TRUE(attempt.complete(decode(*answer)));
    } else {
      attempt.abort();
    }
    return answer;
  }

  std::shared_ptr<TransferEngine> server_;
  std::shared_ptr<TransferEngine> peer_;
};

TEST_F(RdmaSeamsTest, AcceptConnectsThePeerAndAnswersTheLocalMetadata) {
  HandshakeAdapter adapter(server_);
  TransferEngineAdapter counter(server_);
  EXPECT_EQ(adapter.local_meta_for("peer"), std::nullopt);

  auto first = handshake(adapter);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(decode(*first).nics.size(), 2u);
  EXPECT_EQ(adapter.local_meta_for("peer"), *first);
  EXPECT_EQ(counter.num_qps(), 2u);  // one peer on two NICs

  // A second handshake of the same peer replaces its connection.
  auto second = handshake(adapter);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_NE(*second, *first);
  EXPECT_EQ(adapter.local_meta_for("peer"), *second);
  EXPECT_EQ(counter.num_qps(), 2u);
}

TEST_F(RdmaSeamsTest, FailuresNameTheirStepAndLeaveNoAttemptBehind) {
  HandshakeAdapter adapter(server_);
  auto prepared = peer_->get_or_prepare("server");
  ASSERT_TRUE(prepared);
  auto& attempt = std::get<transfer::NeedsHandshake>(*prepared);
  HandshakeMetadata one_nic = attempt.local();
  one_nic.nics.pop_back();
  const std::vector<std::uint8_t> trailing = [&] {
    std::vector<std::uint8_t> bytes = bytes_of(attempt.local());
    bytes.push_back(0);
    return bytes;
  }();
  struct Row {
    const char* name;
    std::vector<std::uint8_t> meta;
    Failure::Step step;
    std::string text;
  };
  const Row rows[] = {
      {"undecodable", {0xff}, Failure::Step::kDecode, "invalid argument: invalid handshake metadata"},
      {"trailing bytes", trailing, Failure::Step::kDecode, "invalid argument: trailing bytes in handshake metadata"},
      {"one NIC of two", bytes_of(one_nic), Failure::Step::kComplete,
       "invalid argument: remote NIC count mismatch in handshake"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = adapter.accept("peer", row.meta);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().step, row.step);
    EXPECT_EQ(answer.error().text, row.text);
  }
  attempt.abort();
  // The failed completion was withdrawn: the peer connects afterwards.
  auto connected = handshake(adapter);
  EXPECT_TRUE(connected) << connected.error().text;
}

TEST_F(RdmaSeamsTest, RegistrationErrorsAreTheTransferErrorsText) {
  TransferEngineAdapter adapter(server_);
  constexpr std::size_t kBytes = 1 << 20;
  void* memory = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const auto base = reinterpret_cast<std::uint64_t>(memory);
  const std::array<core::PinnedAllocator::MemoryRegion, 1> regions = {{{base, kBytes}}};
  EXPECT_TRUE(adapter.register_memory(regions));
  const std::array<std::uint64_t, 1> bases = {base};
  EXPECT_TRUE(adapter.unregister_memory(bases));
  auto again = adapter.unregister_memory(bases);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), fmt::format("memory is not registered: ptr={:#x}", base));
  const std::array<core::PinnedAllocator::MemoryRegion, 1> empty = {{{base, 0}}};
  auto zero = adapter.register_memory(empty);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "invalid argument: len must be non-zero");
  ::munmap(memory, kBytes);
}

TEST(RdmaSeams, CreateEngineWrapsTheRealEngine) {
  const core::RdmaSeams seams = rdma_seams();
  const std::vector<std::string> unknown = {"emu_rdma0", "nope0"};
  auto refused = seams.create_engine(unknown, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "rdma device not found: nope0");

  auto made = seams.create_engine(kNics, 2);
  ASSERT_TRUE(made) << made.error();
  const core::RdmaTransport transport(*made, {});
  ASSERT_NE(transfer_engine_of(transport), nullptr);
  EXPECT_EQ(transfer_engine_of(transport)->nic_count(), 2u);
  EXPECT_EQ(transfer_engine_of(transport)->qps_per_peer(), 2u);

  core::NimboEngineSeams engine_seams;
  install_rdma_seams(engine_seams);
  auto transport_ref = std::make_shared<core::RdmaTransport>(*made, std::vector<std::uint64_t>{});
  EXPECT_NE(engine_seams.rdma_handshake(transport_ref), nullptr);
}

}  // namespace
}  // namespace nimbra::server::rdma
